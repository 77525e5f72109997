// The items installed on every terminal, and the updates the catalogue offers for them.
import { useMemo } from 'react';
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import { failure_text } from '../lib/errors';
import type { LibraryItem, UpdateInfo } from '../lib/types';
import { useManifestStore } from './manifest';
import { skip_test_of, unskipped_updates, useSkippedMap } from './skipped_updates';

export interface LibraryState {
  items: LibraryItem[];
  updates: UpdateInfo[];
  loading: boolean;
  error: string | null;
  /** Never rejects. */
  load: () => Promise<void>;
  /** Never rejects; a failure leaves the updates as they were. */
  checkUpdates: () => Promise<void>;
  /**
   * Uninstalls an item from a terminal, then reloads the library and checks the updates again, so no
   * list keeps an update of something no longer installed. Rejects with the command's failure, and
   * then reloads nothing.
   */
  uninstall: (indicatorId: string, terminalId: string) => Promise<void>;
}

export const useLibraryStore = create<LibraryState>()((set, get) => ({
  items: [],
  updates: [],
  loading: false,
  error: null,

  load: async () => {
    set({ loading: true, error: null });
    try {
      const items = await CommandApi.listLibrary();
      set({ items, loading: false });
    } catch (e) {
      set({ loading: false, error: failure_text(e) });
    }
  },

  checkUpdates: async () => {
    try {
      set({ updates: await CommandApi.checkUpdates() });
    } catch (e) {
      set({ error: failure_text(e) });
    }
  },

  uninstall: async (indicatorId, terminalId) => {
    await CommandApi.uninstallIndicator(indicatorId, terminalId);
    await Promise.all([get().load(), get().checkUpdates()]);
  },
}));

/** The pending updates the user has not skipped; re-renders when they, the catalogue or a skip change. */
export function useUnskippedUpdates(): UpdateInfo[] {
  const updates = useLibraryStore((s) => s.updates);
  const manifest = useManifestStore((s) => s.manifest);
  const skipped = useSkippedMap();
  return useMemo(
    () => unskipped_updates(updates, manifest?.indicators ?? [], skip_test_of(skipped)),
    [updates, manifest, skipped],
  );
}
