// The signed-in user of the maker's account service, if any.
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import { failure_text, normalize_error } from '../lib/errors';
import type { UserProfile } from '../lib/types';

/** Failure codes that only mean that nobody is signed in. */
const SIGNED_OUT_CODES = new Set(['AUTH.UNAUTHORIZED', 'AUTH.TOKEN_EXPIRED']);

export interface AccountState {
  user: UserProfile | null;
  loading: boolean;
  error: string | null;
  loggedIn: boolean;
  /** Never rejects. */
  refresh: () => Promise<void>;
  /** Rejects with the command's failure. */
  login: (username: string, password: string) => Promise<void>;
  /** Always clears the user; rejects with the command's failure afterwards. */
  logout: () => Promise<void>;
}

export const useAccountStore = create<AccountState>()((set) => ({
  user: null,
  loading: false,
  error: null,
  loggedIn: false,

  refresh: async () => {
    set({ loading: true, error: null });
    try {
      const user = await CommandApi.ssoGetMe();
      set({ user, loggedIn: true, loading: false });
    } catch (e) {
      const signed_out = SIGNED_OUT_CODES.has(normalize_error(e).code);
      set({ user: null, loggedIn: false, loading: false, error: signed_out ? null : failure_text(e) });
    }
  },

  login: async (username, password) => {
    set({ loading: true, error: null });
    try {
      const reply = await CommandApi.ssoLogin(username, password);
      set({ user: reply.user, loggedIn: true, loading: false });
    } catch (e) {
      set({ loading: false, error: failure_text(e) });
      throw e;
    }
  },

  logout: async () => {
    try {
      await CommandApi.ssoLogout();
    } finally {
      set({ user: null, loggedIn: false });
    }
  },
}));
