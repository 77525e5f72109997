// The back end's answers that the frame shows: ping, settings and the last events.
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import { normalize_error, type CommandError } from '../lib/errors';
import { EVENTS, EventApi } from '../lib/events';
import type { PingInfo, Settings } from '../lib/types';

export interface ReceivedEvent {
  name: string;
  payload: unknown;
  at: number;
}

interface BackendState {
  ping: PingInfo | null;
  pingError: CommandError | null;
  settings: Settings | null;
  settingsError: CommandError | null;
  loading: boolean;
  events: ReceivedEvent[];
  load: () => Promise<void>;
  pushEvent: (name: string, payload: unknown) => void;
}

export const useBackendStore = create<BackendState>((set, get) => ({
  ping: null,
  pingError: null,
  settings: null,
  settingsError: null,
  loading: false,
  events: [],
  // Never rejects: failures are recorded in the store.
  load: async () => {
    set({ loading: true });
    const [ping, settings] = await Promise.allSettled([CommandApi.ping(), CommandApi.getSettings()]);
    set({
      loading: false,
      ping: ping.status === 'fulfilled' ? ping.value : null,
      pingError: ping.status === 'rejected' ? normalize_error(ping.reason) : null,
      settings: settings.status === 'fulfilled' ? settings.value : null,
      settingsError: settings.status === 'rejected' ? normalize_error(settings.reason) : null,
    });
  },
  pushEvent: (name, payload) => set({ events: [{ name, payload, at: Date.now() }, ...get().events].slice(0, 20) }),
}));

/** Listens to the five back-end events for the life of the page. */
let listening = false;
export async function start_event_listeners(onToast: (level: string, message: string) => void): Promise<void> {
  if (listening) return;
  listening = true;
  const push = useBackendStore.getState().pushEvent;
  const results = await Promise.allSettled([
    EventApi.onDownloadProgress((p) => push(EVENTS.downloadProgress, p)),
    EventApi.onInstallStage((p) => push(EVENTS.installStage, p)),
    EventApi.onInstallDone((p) => push(EVENTS.installDone, p)),
    EventApi.onManifestUpdated((p) => push(EVENTS.manifestUpdated, p)),
    EventApi.onToast((p) => {
      push(EVENTS.toast, p);
      onToast(String(p?.level ?? ''), String(p?.message ?? ''));
    }),
  ]);
  for (const r of results) if (r.status === 'rejected') console.warn('[ZRV] listen failed:', r.reason);
  document.documentElement.dataset.zrvEvents = 'ready';
}
