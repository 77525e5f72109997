// The back end's settings as the page last saw them.
import { create } from 'zustand';

import { default_manifest_url } from '../lib/build';
import { CommandApi } from '../lib/commands';
import { failure_text, normalize_error, type CommandError } from '../lib/errors';
import type { Settings, SettingsPatch } from '../lib/types';
import { toast_failure } from './toasts';

/** What the page works with while the back end cannot answer. */
export const fallback_settings: Settings = {
  version: 1,
  language: 'zh-CN',
  theme: 'system',
  autoStart: false,
  minimizeToTray: true,
  autoUpdateIndicators: false,
  telemetryEnabled: true,
  sidebarCollapsed: false,
  customTerminalPaths: [],
  terminalDataDirOverrides: [],
  favoriteToolIds: [],
  download: { maxConcurrent: 3, retryTimes: 3, verifySha256: true },
  advanced: { manifestEndpoint: default_manifest_url, logLevel: 'info', verifySignatures: true },
};

/** The result of a save: the settings now in the store, and whether settings.json took the change. */
export type SaveOutcome =
  | { saved: true; settings: Settings }
  | { saved: false; settings: Settings; error: CommandError };

export interface SettingsState {
  settings: Settings | null;
  loading: boolean;
  error: string | null;
  /** Never rejects; a failure leaves fallback_settings and the failure text. */
  load: () => Promise<void>;
  /**
   * Saves a change and resolves with the resulting settings; never rejects. A failed save keeps the
   * change in the store, records the failure text and shows an error toast.
   */
  update: (patch: SettingsPatch) => Promise<Settings>;
  /** update, telling the caller whether the change was saved (show "saved" only then). */
  save: (patch: SettingsPatch) => Promise<SaveOutcome>;
}

export const useSettingsStore = create<SettingsState>()((set, get) => ({
  settings: null,
  loading: false,
  error: null,

  load: async () => {
    set({ loading: true, error: null });
    try {
      const settings = await CommandApi.getSettings();
      set({ settings, loading: false });
    } catch (e) {
      set({ settings: fallback_settings, loading: false, error: failure_text(e) });
    }
  },

  update: async (patch) => (await get().save(patch)).settings,

  save: async (patch) => {
    try {
      const settings = await CommandApi.updateSettings(patch);
      set({ settings });
      return { saved: true, settings };
    } catch (e) {
      // The back end may hold the change in memory even though settings.json was not written; the
      // page keeps it too, but says plainly that it was not saved.
      const settings: Settings = { ...(get().settings ?? fallback_settings), ...patch };
      set({ settings, error: failure_text(e) });
      toast_failure(e);
      return { saved: false, settings, error: normalize_error(e) };
    }
  },
}));
