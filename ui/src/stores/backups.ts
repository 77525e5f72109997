// The backups every install and update leaves behind, with their count and size, while the backups
// screen shows them.
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import type { BackupEntry, BackupsSummary, KeptBackup } from '../lib/types';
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
   * The backups the last prune kept although old enough, by id, with the reason the back end gave (an
   * installed item puts back from it the files it replaced); shown on their rows until the screen is left.
   */
  kept: Record<string, KeptBackup>;
  /**
   * Deletes the backups older than the given days (0: all), reloads them, and resolves with the removed
   * ids and the backups of that age the back end kept, with its reasons.
   */
  prune: (olderThanDays: number) => Promise<{ removed: string[]; kept: KeptBackup[] }>;
  /** Forgets everything held: the screen starts afresh on every visit. */
  forget: () => void;
}

export const useBackupsStore = create<BackupsState>()((set, get, api) => ({
  backups: [],
  summary: null,
  loading: false,
  kept: {},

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
    const { deleted, kept } = await CommandApi.pruneBackups(olderThanDays);
    set({ kept: Object.fromEntries(kept.map((k) => [k.id, k])) });
    await get().reload();
    return { removed: deleted, kept };
  },

  forget: () => set(api.getInitialState(), true),
}));
