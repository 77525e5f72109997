// The catalogue kept in the browser's storage across page loads, through the manifest store and a back
// end that names its catalogues by digest; the storage is an in-memory IndexedDB.
import { IDBFactory, IDBObjectStore } from 'fake-indexeddb';
import { createStore, setMany } from 'idb-keyval';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  KEPT_READ_LIMIT_MS,
  PART_ITEMS,
  keep_catalogue,
  read_kept_catalogue,
  reset_kept_catalogue_for_tests,
} from '../lib/kept_catalogue';
import type { IndicatorSummary, Manifest } from '../lib/types';
import { deferred, install_fake_shell, type FakeShell } from '../test/fake_shell';
import { empty_manifest, useManifestStore } from './manifest';

let shell: FakeShell;
const current = { manifest: empty_manifest, digest: '' };

const catalogue = (...ids: string[]): Manifest => ({
  ...empty_manifest,
  indicators: ids.map(
    (id) => ({ id, slug: id, nameZh: `名 ${id}`, packages: {}, descriptionMd: `# ${id}` }) as IndicatorSummary,
  ),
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

/** The ids of the kept catalogue's whole and of its listing. */
async function kept_ids() {
  const kept = await read_kept_catalogue();
  return {
    whole: (await kept?.read_whole())?.indicators.map((i) => i.id),
    listing: (await kept?.listing)?.map((i) => i.id),
  };
}

/** Writes records into the kept catalogue's storage as they stand. */
const write_records = (records: Record<string, unknown>) =>
  setMany(Object.entries(records), createStore('kelvra-catalogue', 'kept'));

const head = (over: Record<string, unknown> = {}) => ({
  format: 2,
  digest: 'd1',
  parts: 1,
  head: { ...empty_manifest, indicators: undefined },
  ...over,
});
const items_record = (digest: string, ...ids: string[]) => ({ digest, items: catalogue(...ids).indicators });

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

  it('takes a catalogue announced while the kept one is confirmed, and keeps that one instead', async () => {
    await useManifestStore.getState().load();
    await vi.waitFor(async () => expect(await kept_digest()).toBe('d1'));

    page_load();
    // The back end confirms the kept catalogue, then another arrives and is announced before that answer.
    const confirmed = deferred<unknown>();
    const answer = shell.calls.length;
    shell.answer('zrv_get_manifest', () =>
      shell.calls.length === answer + 1 ? confirmed.promise : { unchanged: false, digest: 'd2', manifest: catalogue('a') },
    );
    const loading = useManifestStore.getState().load();
    const announced = useManifestStore.getState().reloadAnnounced();
    confirmed.resolve({ unchanged: true, digest: 'd1' });
    await loading;
    await announced;
    expect(named()).toEqual(['', 'd1', 'd1']);
    expect(ids()).toEqual(['a']);
    expect(useManifestStore.getState().listing?.map((i) => i.id)).toEqual(['a']);
    await vi.waitFor(async () => expect(await kept_ids()).toEqual({ whole: ['a'], listing: ['a'] }));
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

  const listing_x = items_record('d1', 'x');
  // The digests the page names: '' alone when the head is not read, else the kept one ('d1', which the
  // back end names as current) and then '' for the whole catalogue.
  it.each([
    ['not a record', { catalogue: 'garbage' }, ['']],
    ['no digest', { catalogue: head({ digest: '' }), listing: items_record(''), 'part:0': items_record('') }, ['']],
    ['another format', { catalogue: head({ format: 99 }), listing: listing_x, 'part:0': listing_x }, ['']],
    // A page of an earlier version kept the whole catalogue in one record.
    ['the one-record form', { catalogue: { format: 1, digest: 'd1', manifest: catalogue('x') } }, ['']],
    ['no part count', { catalogue: head({ parts: -1 }), listing: listing_x }, ['']],
    ['a part missing', { catalogue: head({ parts: 2 }), listing: listing_x, 'part:0': listing_x }, ['d1', '']],
    ['a part of another catalogue', { catalogue: head(), listing: listing_x, 'part:0': items_record('d0', 'x') }, ['d1', '']],
    ['no listing', { catalogue: head(), 'part:0': listing_x }, ['d1', '']],
  ])('sets a damaged or older kept catalogue aside and asks for the whole one (%s)', async (_, records, asked) => {
    await write_records(records);
    await useManifestStore.getState().load();
    expect(named()).toEqual(asked);
    expect(ids()).toEqual(['a', 'b']);
    expect(useManifestStore.getState().listing).toBe(useManifestStore.getState().manifest?.indicators);
    // Replaced by the catalogue received.
    await vi.waitFor(async () => expect(await kept_ids()).toEqual({ whole: ['a', 'b'], listing: ['a', 'b'] }));
  });

  it('draws the listing from the kept catalogue before its whole has been read, then holds the whole', async () => {
    current.manifest = catalogue(...Array.from({ length: 2 * PART_ITEMS + 5 }, (_, i) => `i${i}`));
    await useManifestStore.getState().load();
    await vi.waitFor(async () => expect(await kept_digest()).toBe('d1'));

    page_load();
    const seen: string[] = [];
    const stop = useManifestStore.subscribe((s) => {
      const step = `${s.listing?.length ?? 0} listed, ${s.manifest ? 'whole' : 'no whole'}`;
      if (seen.at(-1) !== step) seen.push(step);
    });
    await useManifestStore.getState().load();
    stop();
    expect(seen).toEqual(['0 listed, no whole', '2005 listed, no whole', '2005 listed, whole']);
    expect(named()).toEqual(['', 'd1']);
    const state = useManifestStore.getState();
    expect(state.manifest?.indicators).toEqual(current.manifest.indicators);
    expect(state).toMatchObject({ digest: 'd1', online: true, loading: false });
    // The listing stays as it was drawn: in catalogue order, with the fields a listing draws and not the
    // description.
    expect(state.listing?.map((i) => i.id)).toEqual(current.manifest.indicators.map((i) => i.id));
    expect(state.listing?.[7]).toEqual({ id: 'i7', slug: 'i7', nameZh: '名 i7', packages: {} });
  });

  it('never shows a kept catalogue the back end has not confirmed', async () => {
    await keep_catalogue('d0', catalogue('old'));
    shell.answer('zrv_get_manifest', () => {
      throw { code: 'NETWORK', message: 'offline' };
    });
    await useManifestStore.getState().load();
    expect(useManifestStore.getState()).toMatchObject({ manifest: null, listing: null, online: false });
  });
});
