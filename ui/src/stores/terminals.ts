// The MetaTrader terminals found on this computer.
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import { failure_text } from '../lib/errors';
import type { TerminalInfo } from '../lib/types';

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
  setDataDir: (terminalId: string, dataDir: string) => Promise<void>;
  clearDataDir: (terminalId: string) => Promise<void>;
}

export const useTerminalsStore = create<TerminalsState>()((set) => {
  const replace = async (call: Promise<TerminalInfo[]>) => {
    const terminals = await call;
    set({ terminals, lastScanAt: Date.now() });
  };
  return {
    terminals: [],
    loading: false,
    error: null,
    lastScanAt: 0,

    scan: async () => {
      set({ loading: true, error: null });
      try {
        const terminals = await CommandApi.listTerminals();
        set({ terminals, loading: false, lastScanAt: Date.now() });
      } catch (e) {
        set({ loading: false, error: failure_text(e) });
      }
    },
    addCustom: (path) => replace(CommandApi.addCustomTerminal(path)),
    removeCustom: (terminalId) => replace(CommandApi.removeCustomTerminal(terminalId)),
    setDataDir: (terminalId, dataDir) => replace(CommandApi.setTerminalDataDir(terminalId, dataDir)),
    clearDataDir: (terminalId) => replace(CommandApi.clearTerminalDataDir(terminalId)),
  };
});
