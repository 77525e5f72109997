// The program's own update: check, download, install, and the dialog that offers it.
import i18next from 'i18next';
import { toast } from 'sonner';
import { create } from 'zustand';

import { CommandApi } from '../lib/commands';
import { failure_text, normalize_error } from '../lib/errors';
import { EventApi } from '../lib/events';
import type { DownloadProgress, SelfUpdateDownload, SelfUpdateInfo } from '../lib/types';
import { toast_failure } from './toasts';

/** The automatic check waits this long after start-up. */
export const STARTUP_CHECK_DELAY_MS = 5_000;
/** sessionStorage: the version whose dialog the user dismissed. */
export const SNOOZED_VERSION_KEY = 'zarvio.self_update.snoozed_version';
export const SELF_UPDATE_JOB_PREFIX = 'self-update-';

export type SelfUpdateStatus =
  | 'idle'
  | 'checking'
  | 'available'
  | 'no-update'
  | 'error'
  | 'downloading'
  | 'downloaded'
  | 'installing';

export interface CheckOptions {
  /** Asked for by the user: failures and "no update" are reported. Default false. */
  manual?: boolean;
  /** Open the dialog when a version is found. Default: manual. */
  openDialog?: boolean;
}

export interface SelfUpdateState {
  status: SelfUpdateStatus;
  info: SelfUpdateInfo | null;
  downloaded: SelfUpdateDownload | null;
  progress: DownloadProgress | null;
  lastCheckedAt: number | null;
  lastError: string | null;
  dialogOpen: boolean;
  startupStarted: boolean;
  checkingPromise: Promise<SelfUpdateInfo | null> | null;
  startStartupCheck: () => void;
  /** Joins a running check; resolves with the reply, or null on failure. */
  check: (options?: CheckOptions) => Promise<SelfUpdateInfo | null>;
  openDialog: () => void;
  dismissDialog: () => void;
  setDialogOpen: (open: boolean) => void;
  download: () => Promise<void>;
  install: () => Promise<void>;
}

function session_storage(): Storage | undefined {
  try {
    return globalThis.sessionStorage ?? undefined;
  } catch {
    return undefined;
  }
}

function snoozed_version(): string | null {
  try {
    return session_storage()?.getItem(SNOOZED_VERSION_KEY) ?? null;
  } catch {
    return null;
  }
}

/** Whether a found version opens the dialog by itself: always when asked for, else unless snoozed. */
export function should_auto_open(version: string | null | undefined, manual: boolean): boolean {
  if (!version) return false;
  if (manual) return true;
  return version !== snoozed_version();
}

const busy = (status: SelfUpdateStatus) => status === 'downloading' || status === 'installing';

export const useSelfUpdateStore = create<SelfUpdateState>()((set, get) => ({
  status: 'idle',
  info: null,
  downloaded: null,
  progress: null,
  lastCheckedAt: null,
  lastError: null,
  dialogOpen: false,
  startupStarted: false,
  checkingPromise: null,

  startStartupCheck: () => {
    if (get().startupStarted) return;
    set({ startupStarted: true });
    // A check the user made meanwhile stands for it: another would put back what that check, and a
    // download that failed after it, showed.
    setTimeout(() => {
      if (get().lastCheckedAt === null) void get().check({ manual: false, openDialog: true });
    }, STARTUP_CHECK_DELAY_MS);
  },

  check: (options = {}) => {
    const running = get().checkingPromise;
    if (running) return running;
    const manual = options.manual ?? false;
    const open_dialog = options.openDialog ?? manual;
    // A download or an installation under way keeps its state: a check only learns what is offered.
    if (!busy(get().status)) set({ status: 'checking', lastError: null });
    const run = (async (): Promise<SelfUpdateInfo | null> => {
      try {
        const info = await CommandApi.checkSelfUpdate();
        const version = info.latestVersion ?? '';
        const found = info.hasUpdate === true && version !== '';
        const now = get();
        // The version found may be the one already downloaded: it stays ready to install.
        const keep = found && now.downloaded?.latestVersion === version;
        if (busy(now.status)) {
          set({ info, lastCheckedAt: Date.now() });
          return info;
        }
        set({
          status: keep ? 'downloaded' : found ? 'available' : 'no-update',
          info,
          downloaded: keep ? get().downloaded : null,
          progress: keep ? get().progress : null,
          lastCheckedAt: Date.now(),
          lastError: null,
        });
        if (found && open_dialog && should_auto_open(version, manual)) set({ dialogOpen: true });
        if (!found && manual) toast.success(i18next.t('self_update.no_update'));
        return info;
      } catch (e) {
        const f = normalize_error(e);
        if (busy(get().status)) return null;
        set({ status: 'error', lastError: f.message, lastCheckedAt: Date.now() });
        if (manual) toast_failure(f);
        return null;
      } finally {
        set({ checkingPromise: null });
      }
    })();
    set({ checkingPromise: run });
    return run;
  },

  openDialog: () => {
    const { info, status } = get();
    if (info?.hasUpdate === true || busy(status) || status === 'downloaded') set({ dialogOpen: true });
  },

  dismissDialog: () => {
    const version = get().info?.latestVersion;
    if (version) {
      try {
        session_storage()?.setItem(SNOOZED_VERSION_KEY, version);
      } catch {
        /* storage not writable: the dialog may come back at the next automatic check */
      }
    }
    set({ dialogOpen: false });
  },

  setDialogOpen: (open) => {
    if (!open && busy(get().status)) return;
    set({ dialogOpen: open });
  },

  download: async () => {
    const { status, info } = get();
    if (busy(status) || info?.hasUpdate !== true) return;
    set({
      status: 'downloading',
      dialogOpen: true,
      downloaded: null,
      lastError: null,
      progress: {
        jobId: `${SELF_UPDATE_JOB_PREFIX}pending`,
        percent: 0,
        bytesDone: 0,
        bytesTotal: info.sizeBytes ?? 0,
        speedKbps: 0,
        etaSec: 0,
      },
    });
    try {
      const downloaded = await CommandApi.downloadSelfUpdate();
      const total = get().progress?.bytesTotal || downloaded.sizeBytes;
      set({
        status: 'downloaded',
        downloaded,
        progress: {
          jobId: downloaded.jobId,
          percent: 100,
          bytesDone: downloaded.sizeBytes,
          bytesTotal: total,
          speedKbps: 0,
          etaSec: 0,
        },
      });
      toast.success(i18next.t('self_update.download_done'));
    } catch (e) {
      // No progress is left behind: the dialog and the settings show the failure instead.
      set({ status: 'available', progress: null, lastError: failure_text(e) });
      toast_failure(e);
    }
  },

  install: async () => {
    const { status, downloaded } = get();
    if (status === 'installing' || !downloaded?.installerPath) return;
    set({ status: 'installing', lastError: null });
    try {
      // On success the program ends here.
      await CommandApi.installSelfUpdate(downloaded.installerPath);
    } catch (e) {
      set({ status: 'downloaded', lastError: failure_text(e) });
      toast_failure(e);
    }
  },
}));

let progress_subscribed = false;

/** Routes the self-update's progress events into the store; once per page. */
export async function subscribe_self_update_progress(): Promise<void> {
  if (progress_subscribed) return;
  progress_subscribed = true;
  try {
    await EventApi.onDownloadProgress((p) => {
      if (typeof p?.jobId === 'string' && p.jobId.startsWith(SELF_UPDATE_JOB_PREFIX)) {
        useSelfUpdateStore.setState({ progress: p });
      }
    });
  } catch (e) {
    progress_subscribed = false;
    console.warn('[ZRV] self-update progress not available:', e);
  }
}

/** Forgets the progress subscription (tests). */
export function reset_self_update_subscription_for_tests(): void {
  progress_subscribed = false;
}
