// The MetaTrader terminals found on this computer.
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import { failure_text } from '../lib/errors';
import type { Platform, TerminalInfo } from '../lib/types';

export interface TerminalsState {
  terminals: TerminalInfo[];
  loading: boolean;
  error: string | null;
  /** Milliseconds since 1970 of the last list received; 0 before the first. */
  lastScanAt: number;
  /** Never rejects; a failure keeps the old list. */
  scan: () => Promise<void>;
  /** The editing operations reject with the command's failure and then change nothing. */
  addCustom: (path: string) => Promise<void>;
  removeCustom: (terminalId: string) => Promise<void>;
  /** A data-folder change takes the returned list and then starts a scan, without waiting for it. */
  setDataDir: (terminalId: string, dataDir: string) => Promise<void>;
  clearDataDir: (terminalId: string) => Promise<void>;
  /**
   * The platform whose setup program runs, or null. It lives here rather than in the screen, so that
   * leaving the terminals screen and coming back still shows it and still refuses a second setup.
   */
  installing: Platform | null;
  /**
   * Starts a terminal, then looks again for the terminals a few times over some seconds, until the
   * started one shows as running, so that its card does not say "not running" until the next scan.
   * Rejects with the command's failure.
   */
  launch: (terminalId: string) => Promise<void>;
  /**
   * Runs the vendor's setup program of a platform after `confirm` agrees, and resolves with its exit
   * code; after a clean exit (0) the new terminal is looked for at once, without waiting for the scan.
   * Resolves with null, asking nothing, while another setup runs or waits for its confirmation, and
   * with null when `confirm` declines. `started` is called once the setup is under way. Rejects with
   * the command's failure.
   */
  installTerminal: (
    platform: Platform,
    steps?: { confirm?: () => Promise<boolean>; started?: () => void },
  ) => Promise<number | null>;
}

/** The waits before each look for a started terminal (a terminal takes a moment to start). */
export const LAUNCH_RESCAN_WAITS_MS = [1000, 2000, 4000];

export const useTerminalsStore = create<TerminalsState>()((set, get) => {
  // Taken before the confirmation is asked, so a second press while the box is up is refused too.
  let installClaimed = false;
  // The newest list asked for: a scan's reply that a newer scan or a returned list has overtaken is
  // dropped, so screens that each scan on a visit see one list land, not two one after the other.
  let newest = 0;
  const replace = async (call: Promise<TerminalInfo[]>) => {
    const terminals = await call;
    newest += 1;
    set({ terminals, loading: false, lastScanAt: Date.now() });
  };
  const replace_and_rescan = async (call: Promise<TerminalInfo[]>) => {
    await replace(call);
    void get().scan();
  };
  return {
    terminals: [],
    loading: false,
    error: null,
    lastScanAt: 0,
    installing: null,

    scan: async () => {
      const mine = ++newest;
      set({ loading: true, error: null });
      try {
        const terminals = await CommandApi.listTerminals();
        if (mine === newest) set({ terminals, loading: false, lastScanAt: Date.now() });
      } catch (e) {
        if (mine === newest) set({ loading: false, error: failure_text(e) });
      }
    },
    addCustom: (path) => replace(CommandApi.addCustomTerminal(path)),
    removeCustom: (terminalId) => replace(CommandApi.removeCustomTerminal(terminalId)),
    setDataDir: (terminalId, dataDir) => replace_and_rescan(CommandApi.setTerminalDataDir(terminalId, dataDir)),
    clearDataDir: (terminalId) => replace_and_rescan(CommandApi.clearTerminalDataDir(terminalId)),
    launch: async (terminalId) => {
      await CommandApi.openTerminal(terminalId);
      void (async () => {
        for (const wait of LAUNCH_RESCAN_WAITS_MS) {
          await new Promise((done) => setTimeout(done, wait));
          await get().scan();
          if (get().terminals.find((t) => t.id === terminalId)?.isRunning) return;
        }
      })();
    },
    installTerminal: async (platform, { confirm, started } = {}) => {
      if (installClaimed) return null;
      installClaimed = true;
      try {
        if (confirm && !(await confirm())) return null;
        set({ installing: platform });
        started?.();
        const code = await CommandApi.installMetaQuotesTerminal(platform, false);
        if (code === 0) void get().scan();
        return code;
      } finally {
        installClaimed = false;
        set({ installing: null });
      }
    },
  };
});
