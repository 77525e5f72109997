// The five back-end events the page listens to.
import { listen, type EventHandler, type Unlisten } from './ipc';
import type * as T from './types';

export const EVENTS = {
  downloadProgress: 'zarvio://download/progress',
  manifestUpdated: 'zarvio://manifest/updated',
  installDone: 'zarvio://install/done',
  installStage: 'zarvio://install/stage',
  toast: 'zarvio://toast',
} as const;

export const EventApi = {
  onDownloadProgress: (h: EventHandler<T.DownloadProgress>): Promise<Unlisten> =>
    listen(EVENTS.downloadProgress, h),
  onManifestUpdated: (h: EventHandler<T.ManifestUpdatedEvent>): Promise<Unlisten> =>
    listen(EVENTS.manifestUpdated, h),
  onInstallDone: (h: EventHandler<T.InstallDoneEvent>): Promise<Unlisten> => listen(EVENTS.installDone, h),
  onInstallStage: (h: EventHandler<T.InstallStageEvent>): Promise<Unlisten> =>
    listen(EVENTS.installStage, h),
  onToast: (h: EventHandler<T.ToastEvent>): Promise<Unlisten> => listen(EVENTS.toast, h),
};
