// The catalogue, and whether the maker's service answered the last time the page asked.
import { create } from 'zustand';

import { CommandApi, type ManifestSince } from '../lib/commands';
import { failure_text } from '../lib/errors';
import type { IndicatorSummary, Manifest } from '../lib/types';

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
   * The back end's digest of the catalogue held, sent with every load so that an unchanged catalogue
   * is not sent again; '' before the first reply, null once the back end has answered without one.
   */
  digest: string | null;
  loading: boolean;
  error: string | null;
  /** Start time of the last successful load (milliseconds since 1970); 0 before the first. */
  lastFetchAt: number;
  /** null until the first load ends. */
  online: boolean | null;
  offlineReason: string | null;
  /** Never rejects; skipped within a minute of the last successful load unless forced. */
  load: (force?: boolean) => Promise<void>;
}

export const useManifestStore = create<ManifestState>()((set, get) => ({
  manifest: null,
  digest: '',
  loading: false,
  error: null,
  lastFetchAt: 0,
  online: null,
  offlineReason: null,

  load: async (force = false) => {
    const now = Date.now();
    const { manifest, lastFetchAt, digest } = get();
    if (!force && manifest && now - lastFetchAt < MANIFEST_THROTTLE_MS) return;
    set({ loading: true, error: null });
    try {
      // Only a catalogue held can be named: without one, '' asks for the whole catalogue.
      const known = digest === null ? undefined : manifest ? digest : '';
      const reply = await CommandApi.getManifest(force, known);
      const done = { loading: false, lastFetchAt: now, online: true, offlineReason: null };
      if (!is_since_reply(reply)) {
        // A back end that answers a named digest with the bare catalogue keeps none: stop naming one.
        set({
          ...done,
          manifest: reply === null || reply === undefined ? empty_manifest : drop_mock_items(reply),
          digest: null,
        });
      } else if (reply.unchanged) {
        // The same catalogue: the store keeps its object, so nothing that reads it renders again.
        set({ ...done, digest: reply.digest });
      } else {
        const next = reply.manifest === null || reply.manifest === undefined ? empty_manifest : drop_mock_items(reply.manifest);
        set({ ...done, manifest: next, digest: reply.digest });
      }
    } catch (e) {
      const text = failure_text(e);
      set({ loading: false, error: text, offlineReason: text, online: false });
    }
  },
}));
