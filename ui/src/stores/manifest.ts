// The catalogue, and whether the maker's service answered the last time the page asked.
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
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

export interface ManifestState {
  manifest: Manifest | null;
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
  loading: false,
  error: null,
  lastFetchAt: 0,
  online: null,
  offlineReason: null,

  load: async (force = false) => {
    const now = Date.now();
    const { manifest, lastFetchAt } = get();
    if (!force && manifest && now - lastFetchAt < MANIFEST_THROTTLE_MS) return;
    set({ loading: true, error: null });
    try {
      const reply = await CommandApi.getManifest(force);
      set({
        manifest: reply === null || reply === undefined ? empty_manifest : drop_mock_items(reply),
        loading: false,
        lastFetchAt: now,
        online: true,
        offlineReason: null,
      });
    } catch (e) {
      const text = failure_text(e);
      set({ loading: false, error: text, offlineReason: text, online: false });
    }
  },
}));
