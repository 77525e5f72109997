// The catalogue, and whether the maker's service answered the last time the page asked.
import { create } from 'zustand';

import { CommandApi, type ManifestSince } from '../lib/commands';
import { failure_text } from '../lib/errors';
import {
  forget_kept_catalogue,
  has_catalogue_storage,
  keep_catalogue,
  read_kept_catalogue,
  type KeptCatalogue,
} from '../lib/kept_catalogue';
import type { IndicatorSummary, ListingItem, Manifest } from '../lib/types';

/** A load within this time of the last successful one is skipped unless forced. */
export const MANIFEST_THROTTLE_MS = 60_000;

/** Stands in for a reply of null. */
export const empty_manifest: Manifest = {
  manifestVersion: 1,
  generatedAt: '',
  etag: '',
  minClientVersion: '',
  indicators: [],
  tools: [],
  mt4Installers: [],
  announcements: [],
  shelves: [],
};

function is_mock_item(item: IndicatorSummary): boolean {
  const id = String(item.id ?? '').toLowerCase();
  const slug = String(item.slug ?? '').toLowerCase();
  const packages = (JSON.stringify(item.packages === undefined ? {} : item.packages) ?? '').toLowerCase();
  return (
    id.startsWith('mock-') ||
    slug.startsWith('mock-') ||
    id.includes('mock-kelvra') ||
    slug.includes('mock-kelvra') ||
    packages.includes('/mock/')
  );
}

/** The manifest without the service's test items; every other field is kept. */
export function drop_mock_items(manifest: Manifest): Manifest {
  const indicators = Array.isArray(manifest.indicators) ? manifest.indicators : [];
  return { ...manifest, indicators: indicators.filter((item) => !is_mock_item(item)) };
}

/** A reply to a call that named a digest; a bare catalogue comes from a back end that keeps none. */
function is_since_reply(reply: unknown): reply is ManifestSince {
  if (reply === null || typeof reply !== 'object') return false;
  const r = reply as Record<string, unknown>;
  return typeof r.unchanged === 'boolean' && typeof r.digest === 'string' && (r.unchanged || 'manifest' in r);
}

export interface ManifestState {
  manifest: Manifest | null;
  /**
   * The catalogue's items as the store's listings, the install matrix and the palette draw them: the
   * items of `manifest`, or for a catalogue taken from the copy kept in the browser, that copy's listing,
   * drawn from while its whole is still being read (`manifest` is null meanwhile) and kept once it has
   * been, so that nothing drawn from it is drawn again. null when there are none yet.
   */
  listing: readonly ListingItem[] | null;
  /**
   * The back end's digest of the catalogue held, sent with every load so that an unchanged catalogue
   * is not sent again; '' before the first reply, null once the back end has answered without one.
   */
  digest: string | null;
  /**
   * The back end is being asked for the catalogue; false once it has answered, also while the whole of
   * a kept catalogue is still being read after its listing.
   */
  loading: boolean;
  error: string | null;
  /** Start time of the last successful load (milliseconds since 1970); 0 before the first. */
  lastFetchAt: number;
  /** null until the first load ends. */
  online: boolean | null;
  offlineReason: string | null;
  /**
   * Never rejects; skipped within a minute of the last successful load unless forced. One that is not
   * forced joins a load still running (the screens of a page load each ask for the catalogue).
   */
  load: (force?: boolean) => Promise<void>;
  /**
   * The back end announced a new catalogue: asks for it, naming the one held (answered "unchanged" in a
   * few bytes when the page has it already), also within a minute of the last load. A load running
   * meanwhile may have been answered before the change, so the request is made once it has ended; any
   * number of announcements while it runs make that one request. Never rejects.
   */
  reloadAnnounced: () => Promise<void>;
}

let running: Promise<void> | null = null;
// The request due after the load running, for catalogues announced while it runs.
let announced: Promise<void> | null = null;

/** The state fields for holding `manifest`. */
const holding = (manifest: Manifest) => ({ manifest, listing: manifest.indicators });

export const useManifestStore = create<ManifestState>()((set, get) => {
  // `for_announcement`: a new catalogue was announced after the one held was asked for, so it is asked
  // for however recent the last load was.
  async function load_once(force: boolean, for_announcement = false): Promise<void> {
    const now = Date.now();
    const { manifest, lastFetchAt, digest } = get();
    if (!force && !for_announcement && manifest && now - lastFetchAt < MANIFEST_THROTTLE_MS) return;
    set({ loading: true, error: null });
    try {
      // Only a catalogue held can be named: without one the page offers the one it kept from an earlier
      // page load, else '' asks for the whole catalogue.
      const kept = digest === '' && !manifest && has_catalogue_storage() ? await read_kept_catalogue() : null;
      const known = digest === null ? undefined : manifest ? digest : (kept?.digest ?? '');
      const reply = await CommandApi.getManifest(force, known);
      const done = { loading: false, lastFetchAt: now, online: true, offlineReason: null };
      if (!is_since_reply(reply)) {
        // A back end that answers a named digest with the bare catalogue keeps none: stop naming one.
        set({
          ...done,
          ...holding(reply === null || reply === undefined ? empty_manifest : drop_mock_items(reply)),
          digest: null,
        });
        if (kept) void forget_kept_catalogue();
      } else if (reply.unchanged) {
        // The same catalogue: the store keeps its object, so nothing that reads it renders again. Held
        // nothing yet, the one named was the kept one.
        const held = get().manifest;
        if (held) set({ ...done, manifest: held, digest: reply.digest });
        else if (kept?.digest === reply.digest && (await take_kept(kept, done))) return;
        else if (get().manifest) return; // a newer catalogue came while the kept one was read
        else {
          // An answer for a catalogue the page does not hold: ask for the whole one.
          set({ ...done, digest: '' });
          const whole = await CommandApi.getManifest(false, '');
          if (is_since_reply(whole) && !whole.unchanged) accept_new(now, whole.digest, whole.manifest);
          else throw new Error('zrv_get_manifest did not send the catalogue');
        }
      } else {
        accept_new(now, reply.digest, reply.manifest);
      }
    } catch (e) {
      const text = failure_text(e);
      set({ loading: false, error: text, offlineReason: text, online: false });
    }
  }

  // The kept catalogue that the back end has named as its current one: its listing is drawn as soon as
  // it has been read, and the whole catalogue is read once the page is idle after that (each part takes
  // the page's thread for a moment: the listing's own last steps, such as its count for screen readers,
  // come first). False when either cannot be read or a newer catalogue has come meanwhile.
  async function take_kept(kept: KeptCatalogue, done: Partial<ManifestState>): Promise<boolean> {
    const listing = await kept.listing;
    if (!listing || get().manifest) return false;
    set({ ...done, listing });
    await new Promise<void>((idle) => when_idle(idle, 1000));
    const whole = await kept.read_whole();
    if (!whole || get().listing !== listing) return false;
    set({ ...done, manifest: whole, digest: kept.digest });
    return true;
  }

  // A catalogue new to the page: held, and kept for the next page load once the page is idle (storing it
  // takes the page's thread for a while).
  function accept_new(now: number, digest: string, received: Manifest | null | undefined) {
    const next = received === null || received === undefined ? empty_manifest : drop_mock_items(received);
    set({ loading: false, lastFetchAt: now, online: true, offlineReason: null, ...holding(next), digest });
    when_idle(() => {
      // Only the catalogue still held is kept: a newer one may have come meanwhile.
      if (get().manifest === next) void keep_catalogue(digest, next);
    });
  }

  // The load now running, which later loads that are not forced join.
  function start(load: Promise<void>): Promise<void> {
    const run = load.finally(() => {
      if (running === run) running = null;
    });
    running = run;
    return run;
  }

  return {
    manifest: null,
    listing: null,
    digest: '',
    loading: false,
    error: null,
    lastFetchAt: 0,
    online: null,
    offlineReason: null,

    load: (force = false) => {
      if (!force && running) return running;
      return start(load_once(force));
    },

    reloadAnnounced: () => {
      announced ??= (running ?? Promise.resolve()).then(() => {
        announced = null;
        return start(load_once(false, true));
      });
      return announced;
    },
  };
});

/** Runs `fn` once the page is idle (at most `at_most_ms` later), or soon where that cannot be told. */
function when_idle(fn: () => void, at_most_ms = 5000): void {
  const w = typeof window === 'undefined' ? undefined : (window as Partial<Window>);
  if (typeof w?.requestIdleCallback === 'function') w.requestIdleCallback(fn, { timeout: at_most_ms });
  else setTimeout(fn, 0);
}
