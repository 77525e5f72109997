// Records exchanged with the back end. Records that no screen reads yet are kept open; their fields
// are typed as the screens that read them land.
export type Platform = 'MT4' | 'MT5';
export type Json = Record<string, unknown>;

export interface PingInfo {
  name: string;
  version: string;
  ts: string;
  os: string;
  arch: string;
}

export interface TerminalDataDirOverride {
  installPath: string;
  dataDir: string;
}

export interface Settings {
  version: number;
  language: string;
  theme: string;
  autoStart: boolean;
  minimizeToTray: boolean;
  autoUpdateIndicators: boolean;
  telemetryEnabled: boolean;
  sidebarCollapsed: boolean;
  customTerminalPaths: string[];
  terminalDataDirOverrides: TerminalDataDirOverride[];
  favoriteToolIds: string[];
  download: { maxConcurrent: number; retryTimes: number; verifySha256: boolean };
  advanced: {
    manifestEndpoint: string;
    logLevel: string;
    verifySignatures: boolean;
    backupRetentionDays: number;
  };
}

export type TerminalInfo = Json;
export type DiagnosticReport = Json;
export type TailLogsResult = Json;
export type LogPattern = Json;
export type ConflictReport = Json;
export type Manifest = Json;
export type IndicatorSummary = Json;
export type InstallResult = Json;
export type UpdateInfo = Json;
export type LibraryItem = Json;
export type VerifyResult = Json;
export type BackupEntry = Json;
export type BackupsSummary = Json;
export type PositionInput = Json;
export type PositionResult = Json;
export type PipValueInput = Json;
export type PipValueResult = Json;
export type MarginInput = Json;
export type MarginResult = Json;
export type PnlInput = Json;
export type PnlResult = Json;
export type LoginResult = Json;
export type UserProfile = Json;
export type Order = Json;
export type SelfUpdateInfo = Json;
export type SelfUpdateDownload = Json;
export type AppLogLine = Json;

export interface DownloadProgress {
  jobId: string;
  [key: string]: unknown;
}
export type ManifestUpdatedEvent = Json;
export type InstallDoneEvent = Json;
export type InstallStageEvent = Json;
export interface ToastEvent {
  level?: string;
  message?: string;
}

/** Display order of deploy types. */
export const deploy_type_order = [
  'expert',
  'indicator',
  'script',
  'include',
  'library',
  'template',
  'preset',
  'profile',
  'sound',
  'other',
] as const;
