// The items installed on every terminal, and the updates the catalogue offers for them.
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import { failure_text } from '../lib/errors';
import type { LibraryItem, UpdateInfo } from '../lib/types';

export interface LibraryState {
  items: LibraryItem[];
  updates: UpdateInfo[];
  loading: boolean;
  error: string | null;
  /** Never rejects. */
  load: () => Promise<void>;
  /** Never rejects; a failure leaves the updates as they were. */
  checkUpdates: () => Promise<void>;
}

export const useLibraryStore = create<LibraryState>()((set) => ({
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
}));
