// The page's start-up: fill the stores, wire the back end's events into them, and turn every
// unhandled failure into a toast.
import { normalize_error } from '../lib/errors';
import { EventApi } from '../lib/events';
import type { Unlisten } from '../lib/ipc';
import { useAccountStore } from './account';
import { useDownloadProgressStore } from './download_progress';
import { useLibraryStore } from './library';
import { useManifestStore } from './manifest';
import { SELF_UPDATE_JOB_PREFIX, subscribe_self_update_progress, useSelfUpdateStore } from './self_update';
import { useSettingsStore } from './settings';
import { useTerminalsStore } from './terminals';
import { toast_event, toast_failure } from './toasts';

let startup_loads: Promise<void> | null = null;
let mark_loads_settled: () => void = () => undefined;
let loads_settled = new Promise<void>((resolve) => (mark_loads_settled = resolve));

// The five loads leave in this order, without waiting for each other, and run side by side in the
// back end; each store ends its own load, and no failure stops the others.
function start_loads(): Promise<void> {
  return Promise.allSettled([
    useSettingsStore.getState().load(),
    useTerminalsStore.getState().scan(),
    useManifestStore.getState().load(),
    useLibraryStore.getState().load(),
    useAccountStore.getState().refresh(),
  ]).then(() => mark_loads_settled());
}

/**
 * Settles once the start-up loads have all settled (also when they start only after this call), or
 * after `at_most_ms` at the latest: work that can wait, such as fetching other screens' scripts,
 * stays out of the way of the replies and of the renders they bring.
 */
export function startup_loads_settled(at_most_ms: number): Promise<void> {
  return new Promise<void>((done) => {
    const timer = setTimeout(done, at_most_ms);
    void loads_settled.then(() => {
      clearTimeout(timer);
      done();
    });
  });
}

function listen_to_back_end(): Array<Promise<Unlisten>> {
  return [
    EventApi.onDownloadProgress((p) => {
      if (!p.jobId.startsWith(SELF_UPDATE_JOB_PREFIX)) useDownloadProgressStore.getState().record(p);
    }),
    EventApi.onInstallStage((p) => useDownloadProgressStore.getState().recordStage(p.stage, p.jobId, p.indicatorId)),
    EventApi.onManifestUpdated(() => void useManifestStore.getState().reloadAnnounced()),
    EventApi.onInstallDone(() => void useLibraryStore.getState().load()),
    EventApi.onToast((p) => toast_event(p)),
  ];
}

function on_unhandled_rejection(event: PromiseRejectionEvent): void {
  const f = normalize_error(event.reason);
  // Nobody signed in is not worth a message.
  if (f.code.startsWith('AUTH.')) return;
  toast_failure(f);
}

/**
 * Starts the page: the stores are filled once per page, however often this runs, the loads leaving
 * once `ready` settles (at once without it); the events are listened to at once. The events and the
 * rejection toasts last until the returned operation is called.
 */
export function start_app_bootstrap(ready?: Promise<void>): () => void {
  let stopped = false;
  void subscribe_self_update_progress();
  startup_loads ??= ready ? ready.then(start_loads) : start_loads();
  void startup_loads.then(() => {
    if (!stopped) useSelfUpdateStore.getState().startStartupCheck();
  });

  const registrations = listen_to_back_end();
  for (const r of registrations) r.catch((e) => console.warn('[ZRV] listen failed:', e));
  globalThis.window?.addEventListener('unhandledrejection', on_unhandled_rejection);

  return () => {
    if (stopped) return;
    stopped = true;
    for (const r of registrations) {
      r.then(
        (unlisten) => unlisten(),
        () => {},
      );
    }
    globalThis.window?.removeEventListener('unhandledrejection', on_unhandled_rejection);
  };
}

/** Lets the next start-up load the stores again (tests). */
export function reset_bootstrap_for_tests(): void {
  startup_loads = null;
  loads_settled = new Promise<void>((resolve) => (mark_loads_settled = resolve));
}
