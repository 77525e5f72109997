import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { IndicatorSummary, Manifest } from '../lib/types';
import { deferred, flush, install_fake_shell, type FakeShell } from '../test/fake_shell';
import { empty_manifest, useManifestStore } from './manifest';

const T0 = Date.UTC(2025, 0, 1);
let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(T0);
  shell = install_fake_shell();
  useManifestStore.setState(useManifestStore.getInitialState(), true);
});
afterEach(() => vi.useRealTimers());

const catalogue = (...ids: string[]): Manifest => ({
  ...empty_manifest,
  indicators: ids.map((id) => ({ id, slug: id, packages: {} }) as IndicatorSummary),
});

// A back end that names its catalogues by digest, as zrv_get_manifest does for a caller that sends one.
function digest_back_end(current: { manifest: Manifest; digest: string }) {
  shell.answer('zrv_get_manifest', (args) => {
    if (typeof args.knownDigest !== 'string') return current.manifest;
    if (args.knownDigest === current.digest) return { unchanged: true, digest: current.digest };
    return { unchanged: false, digest: current.digest, manifest: current.manifest };
  });
}

describe('ManifestStore digest', () => {
  it('names the catalogue it holds and keeps the same object while the back end says unchanged', async () => {
    const current = { manifest: catalogue('a', 'mock-x'), digest: 'd1' };
    digest_back_end(current);
    const { load } = useManifestStore.getState();

    await load();
    expect(shell.calls.at(-1)?.args).toEqual({ forceRefresh: false, knownDigest: '' });
    const first = useManifestStore.getState().manifest;
    expect(first?.indicators.map((i) => i.id)).toEqual(['a']); // test items dropped from a full reply too
    expect(useManifestStore.getState().digest).toBe('d1');

    vi.setSystemTime(T0 + 1000);
    await load(true);
    expect(shell.calls.at(-1)?.args).toEqual({ forceRefresh: true, knownDigest: 'd1' });
    expect(useManifestStore.getState().manifest).toBe(first);
    expect(useManifestStore.getState()).toMatchObject({ lastFetchAt: T0 + 1000, online: true, loading: false });

    current.manifest = catalogue('a', 'b');
    current.digest = 'd2';
    await load(true);
    expect(shell.calls.at(-1)?.args).toEqual({ forceRefresh: true, knownDigest: 'd1' });
    expect(useManifestStore.getState().manifest?.indicators.map((i) => i.id)).toEqual(['a', 'b']);
    expect(useManifestStore.getState().digest).toBe('d2');
  });

  it('stops naming a digest to a back end that answers with the bare catalogue', async () => {
    shell.answer('zrv_get_manifest', () => catalogue('a'));
    const { load } = useManifestStore.getState();
    await load();
    await load(true);
    expect(shell.calls.map((c) => c.args)).toEqual([{ forceRefresh: false, knownDigest: '' }, { forceRefresh: true }]);
    expect(useManifestStore.getState().manifest?.indicators.map((i) => i.id)).toEqual(['a']);

    shell.answer('zrv_get_manifest', () => null);
    await load(true);
    expect(useManifestStore.getState().manifest).toEqual(empty_manifest);
  });

  it('joins a load still running instead of asking again; a forced one asks anyway', async () => {
    digest_back_end({ manifest: catalogue('a'), digest: 'd1' });
    const { load } = useManifestStore.getState();
    await Promise.all([load(), load()]);
    expect(shell.count('zrv_get_manifest')).toBe(1);
    await Promise.all([load(true), load(true)]);
    expect(shell.count('zrv_get_manifest')).toBe(3);
  });

  it('asks for the whole catalogue when told "unchanged" about one it does not hold', async () => {
    let first = true;
    shell.answer('zrv_get_manifest', () => {
      if (!first) return { unchanged: false, digest: 'd1', manifest: catalogue('a') };
      first = false;
      return { unchanged: true, digest: 'd1' };
    });
    await useManifestStore.getState().load();
    expect(shell.calls.map((c) => c.args.knownDigest)).toEqual(['', '']);
    expect(useManifestStore.getState()).toMatchObject({ digest: 'd1', online: true });
    expect(useManifestStore.getState().manifest?.indicators.map((i) => i.id)).toEqual(['a']);
  });
});

describe('ManifestStore announced catalogue', () => {
  const ids = () => useManifestStore.getState().manifest?.indicators.map((i) => i.id);

  it('asks once more after a load that was running when a new catalogue was announced', async () => {
    const current = { manifest: catalogue('a', 'withdrawn'), digest: 'd1' };
    // The first answer is made from the old catalogue but arrives after the announcement.
    const first = deferred<unknown>();
    shell.answer('zrv_get_manifest', () => first.promise);
    const { load, reloadAnnounced } = useManifestStore.getState();
    const loading = load();
    await flush();
    current.manifest = catalogue('a');
    current.digest = 'd2';
    digest_back_end(current);
    const announced = [reloadAnnounced(), reloadAnnounced()];
    void load(); // a screen's load joins the one running
    await flush();
    expect(shell.count('zrv_get_manifest')).toBe(1);

    first.resolve({ unchanged: false, digest: 'd1', manifest: catalogue('a', 'withdrawn') });
    await loading;
    await Promise.all(announced);
    expect(shell.calls.map((c) => c.args.knownDigest)).toEqual(['', 'd1']);
    expect(ids()).toEqual(['a']);
    expect(useManifestStore.getState()).toMatchObject({ digest: 'd2', online: true, loading: false });
  });

  it('asks within a minute of the last load, naming the catalogue held, which stays while unchanged', async () => {
    const current = { manifest: catalogue('a'), digest: 'd1' };
    digest_back_end(current);
    const { load, reloadAnnounced } = useManifestStore.getState();
    await load();
    const held = useManifestStore.getState().manifest;
    vi.setSystemTime(T0 + 1_000);
    await load(); // a screen's load within the minute: nothing asked
    await reloadAnnounced();
    expect(shell.calls.map((c) => c.args)).toEqual([
      { forceRefresh: false, knownDigest: '' },
      { forceRefresh: false, knownDigest: 'd1' },
    ]);
    expect(useManifestStore.getState().manifest).toBe(held);

    current.manifest = catalogue('b');
    current.digest = 'd2';
    await reloadAnnounced();
    expect(ids()).toEqual(['b']);
    expect(useManifestStore.getState().lastFetchAt).toBe(T0 + 1_000);
  });
});
