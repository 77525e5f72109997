// The backups every install and update leaves behind, with their count and size, while the backups
// screen shows them.
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import type { BackupEntry, BackupsSummary } from '../lib/types';
import { useLibraryStore } from './library';
import { toast_failure_named } from './toasts';

export interface BackupsState {
  /** Newest first, as the back end lists them. */
  backups: BackupEntry[];
  summary: BackupsSummary | null;
  loading: boolean;
  /** The list and the summary together; a failure shows a toast and keeps both. Never rejects. */
  reload: () => Promise<void>;
  /**
   * Rolls a backup back, then reloads the library, the updates and the backups side by side. Rejects
   * with the command's failure, after reloading the backups (the failure may have found it damaged).
   */
  rollback: (backupId: string) => Promise<void>;
  /** Deletes one backup (a damaged one) and reloads them; rejects with the command's failure. */
  delete: (backupId: string) => Promise<void>;
  /**
   * Deletes the backups older than the given days (0: all), reloads them, and resolves with the removed
   * ids and how many of that age are still there: the back end keeps those an installed item needs to
   * put back the files it replaced.
   */
  prune: (olderThanDays: number) => Promise<{ removed: string[]; kept: number }>;
  /** Forgets everything held: the screen starts afresh on every visit. */
  forget: () => void;
}

export const useBackupsStore = create<BackupsState>()((set, get, api) => ({
  backups: [],
  summary: null,
  loading: false,

  reload: async () => {
    set({ loading: true });
    try {
      const [backups, summary] = await Promise.all([CommandApi.listBackups(), CommandApi.getBackupsSummary()]);
      set({ backups, summary });
    } catch (e) {
      toast_failure_named(e);
    } finally {
      set({ loading: false });
    }
  },

  rollback: async (backupId) => {
    try {
      await CommandApi.rollbackToBackup(backupId);
    } catch (e) {
      await get().reload();
      throw e;
    }
    await Promise.all([useLibraryStore.getState().reload(), get().reload()]);
  },

  delete: async (backupId) => {
    await CommandApi.deleteBackup(backupId);
    await get().reload();
  },

  prune: async (olderThanDays) => {
    const limit = Date.now() - olderThanDays * 86_400_000;
    const removed = await CommandApi.pruneBackups(olderThanDays);
    await get().reload();
    // A time the page cannot read counts as old, as it does for the back end.
    const kept = get().backups.filter((b) => !(Date.parse(b.createdAt) > limit)).length;
    return { removed, kept };
  },

  forget: () => set(api.getInitialState(), true),
}));
