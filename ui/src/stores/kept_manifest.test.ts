// The catalogue kept in the browser's storage across page loads, through the manifest store and a back
// end that names its catalogues by digest; the storage is an in-memory IndexedDB.
import { IDBFactory, IDBObjectStore } from 'fake-indexeddb';
import { createStore, get, set } from 'idb-keyval';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  KEPT_READ_LIMIT_MS,
  keep_catalogue,
  read_kept_catalogue,
  reset_kept_catalogue_for_tests,
} from '../lib/kept_catalogue';
import type { IndicatorSummary, Manifest } from '../lib/types';
import { install_fake_shell, type FakeShell } from '../test/fake_shell';
import { empty_manifest, useManifestStore } from './manifest';

let shell: FakeShell;
const current = { manifest: empty_manifest, digest: '' };

const catalogue = (...ids: string[]): Manifest => ({
  ...empty_manifest,
  indicators: ids.map((id) => ({ id, slug: id, packages: {} }) as IndicatorSummary),
});

beforeEach(() => {
  vi.stubGlobal('indexedDB', new IDBFactory());
  reset_kept_catalogue_for_tests();
  shell = install_fake_shell();
  shell.answer('zrv_get_manifest', (args) => {
    if (args.knownDigest === current.digest) return { unchanged: true, digest: current.digest };
    return { unchanged: false, digest: current.digest, manifest: current.manifest };
  });
  current.manifest = catalogue('a', 'b');
  current.digest = 'd1';
  page_load();
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

/** A new page: the store holds nothing, the browser's storage stays. */
function page_load() {
  useManifestStore.setState(useManifestStore.getInitialState(), true);
}

const ids = () => useManifestStore.getState().manifest?.indicators.map((i) => i.id);
const named = () => shell.calls.filter((c) => c.cmd === 'zrv_get_manifest').map((c) => c.args.knownDigest);

async function kept_digest(): Promise<string | undefined> {
  return (await read_kept_catalogue())?.digest;
}

describe('the catalogue kept across page loads', () => {
  it('is named after a page load and used while unchanged; a changed one replaces it', async () => {
    await useManifestStore.getState().load();
    expect(ids()).toEqual(['a', 'b']);
    await vi.waitFor(async () => expect(await kept_digest()).toBe('d1'));

    page_load();
    await useManifestStore.getState().load();
    expect(named()).toEqual(['', 'd1']);
    expect(ids()).toEqual(['a', 'b']);
    expect(useManifestStore.getState()).toMatchObject({ digest: 'd1', online: true, loading: false });

    // The back end's catalogue changed between page loads: the reply brings it, and it is kept instead.
    current.manifest = catalogue('c');
    current.digest = 'd2';
    page_load();
    await useManifestStore.getState().load();
    expect(named()).toEqual(['', 'd1', 'd1']);
    expect(ids()).toEqual(['c']);
    await vi.waitFor(async () => expect(await kept_digest()).toBe('d2'));
    page_load();
    await useManifestStore.getState().load();
    expect(named().at(-1)).toBe('d2');
    expect(ids()).toEqual(['c']);
  });

  it('asks for the whole catalogue when the storage cannot be opened', async () => {
    vi.stubGlobal('indexedDB', {
      open: () => {
        throw new DOMException('blocked', 'SecurityError');
      },
    });
    await useManifestStore.getState().load();
    page_load();
    await useManifestStore.getState().load();
    expect(named()).toEqual(['', '']);
    expect(ids()).toEqual(['a', 'b']);
  });

  it('asks for the whole catalogue when the storage does not answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      vi.stubGlobal('indexedDB', { open: () => ({}) }); // a request that never ends
      const done = useManifestStore.getState().load();
      await vi.advanceTimersByTimeAsync(KEPT_READ_LIMIT_MS);
      await done;
      expect(named()).toEqual(['']);
      expect(ids()).toEqual(['a', 'b']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps nothing, and forgets the older one, when the storage is full', async () => {
    expect(await keep_catalogue('d0', catalogue('old'))).toBe(true);
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(await keep_catalogue('d1', catalogue('a', 'b'))).toBe(false);
    expect(await read_kept_catalogue()).toBeNull();

    await useManifestStore.getState().load();
    await new Promise((r) => setTimeout(r, 20)); // the failing write has its turn
    expect(ids()).toEqual(['a', 'b']);
    page_load();
    await useManifestStore.getState().load();
    expect(named()).toEqual(['', '']);
  });

  it.each([
    ['not a record', 'garbage'],
    ['no digest', { format: 1, digest: '', manifest: catalogue('x') }],
    ['another format', { format: 99, digest: 'd1', manifest: catalogue('x') }],
    ['no item list', { format: 1, digest: 'd1', manifest: { ...catalogue('x'), indicators: 'x' } }],
    ['no catalogue', { format: 1, digest: 'd1', manifest: null }],
  ])('sets a damaged entry aside and asks for the whole catalogue (%s)', async (_, damaged) => {
    const store = createStore('kelvra-catalogue', 'kept');
    await set('catalogue', damaged, store);
    await useManifestStore.getState().load();
    expect(named()).toEqual(['']);
    expect(ids()).toEqual(['a', 'b']);
    // Replaced by the catalogue received.
    await vi.waitFor(async () =>
      expect(await get('catalogue', store)).toMatchObject({
        format: 1,
        digest: 'd1',
        manifest: { indicators: [{ id: 'a' }, { id: 'b' }] },
      }),
    );
  });

  it('never shows a kept catalogue the back end has not confirmed', async () => {
    await keep_catalogue('d0', catalogue('old'));
    shell.answer('zrv_get_manifest', () => {
      throw { code: 'NETWORK', message: 'offline' };
    });
    await useManifestStore.getState().load();
    expect(useManifestStore.getState()).toMatchObject({ manifest: null, online: false });
  });
});
