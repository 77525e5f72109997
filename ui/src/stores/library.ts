// The items installed on every terminal, and the updates the catalogue offers for them.
import { useMemo } from 'react';
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import { failure_text } from '../lib/errors';
import type { InstallResult, KeptEdits, LibraryItem, UpdateInfo } from '../lib/types';
import { useManifestStore } from './manifest';
import { skip_test_of, unskipped_updates, useSkippedMap } from './skipped_updates';
import { useTerminalsStore } from './terminals';
import { toast_skipped_entries } from './toasts';

export interface LibraryState {
  items: LibraryItem[];
  updates: UpdateInfo[];
  loading: boolean;
  error: string | null;
  /** Never rejects. */
  load: () => Promise<void>;
  /** Never rejects; a failure leaves the updates as they were. */
  checkUpdates: () => Promise<void>;
  /** load and checkUpdates side by side; never rejects. */
  reload: () => Promise<void>;
  /**
   * The catalogue (forced), the terminals and the library reloaded side by side, then the updates
   * checked against all three; never rejects.
   */
  refresh: () => Promise<void>;
  /*
   * The changes below each call their command and then reload the library and check the updates
   * again, so no list keeps an item or an update that changed on disk. They reject with the command's
   * failure, and then reload nothing.
   */
  /**
   * Installs (or repairs, reinstalls) an item into a terminal; resolves with the command's result. An
   * install or update that left files of the package out says which, whatever screen started it.
   */
  install: (indicatorId: string, terminalId: string) => Promise<InstallResult>;
  update: (indicatorId: string, terminalId: string) => Promise<InstallResult>;
  /** The user's edits the uninstall kept a copy of, or null. */
  uninstall: (indicatorId: string, terminalId: string) => Promise<KeptEdits | null>;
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

  reload: async () => {
    await Promise.all([get().load(), get().checkUpdates()]);
  },

  refresh: async () => {
    await Promise.all([useManifestStore.getState().load(true), useTerminalsStore.getState().scan(), get().load()]);
    await get().checkUpdates();
  },

  install: async (indicatorId, terminalId) => {
    const result = await CommandApi.installIndicator(indicatorId, terminalId);
    toast_skipped_entries(result);
    await get().reload();
    return result;
  },

  update: async (indicatorId, terminalId) => {
    const result = await CommandApi.updateIndicator(indicatorId, terminalId);
    toast_skipped_entries(result);
    await get().reload();
    return result;
  },

  uninstall: async (indicatorId, terminalId) => {
    const kept = await CommandApi.uninstallIndicator(indicatorId, terminalId);
    await get().reload();
    return kept;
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
