// Records exchanged with the back end, as its commands reply them and its events carry them.
// Optional members are the ones the back end leaves out when it has no value.

export type Platform = 'MT4' | 'MT5';
export type ItemTier = 'free' | 'pro' | 'vip';
export type DeployType =
  | 'indicator'
  | 'expert'
  | 'script'
  | 'include'
  | 'library'
  | 'template'
  | 'profile'
  | 'preset'
  | 'sound'
  | 'other';

/** Display order of deploy types: expert first, preset before profile. */
export const deploy_type_order: readonly DeployType[] = [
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
];

// ---- settings ----------------------------------------------------------------------------------

export interface TerminalDataDirOverride {
  installPath: string;
  dataDir: string;
}

export interface DownloadSettings {
  maxConcurrent: number;
  retryTimes: number;
  verifySha256: boolean;
}

export interface AdvancedSettings {
  manifestEndpoint: string;
  logLevel: string;
  verifySignatures: boolean;
  /** Absent only in the page's own stand-in record, never in a reply. */
  backupRetentionDays?: number;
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
  download: DownloadSettings;
  advanced: AdvancedSettings;
}

/** A change of settings: top-level keys, each replaced whole. */
export type SettingsPatch = Partial<Settings>;

// ---- terminals ---------------------------------------------------------------------------------

export type DataDirSource =
  | 'manual_override'
  | 'portable_process'
  | 'portable_shortcut'
  | 'registry_hash'
  | 'app_data_origin'
  | 'computed_hash'
  | 'install_layout'
  | 'unresolved';

export type InstallStatus = 'ready' | 'data_dir_unresolved' | 'data_dir_missing' | 'data_dir_not_writable';

export type TerminalSource =
  | 'registry'
  | 'uninstall'
  | 'app_data'
  | 'shortcut'
  | 'program_files'
  | 'local_search'
  | 'custom';

export interface TerminalInfo {
  id: string;
  platform: Platform;
  installPath: string;
  /** Absent while the data folder is unresolved. */
  dataDir?: string;
  dataDirSource: DataDirSource;
  dataDirConfidence: number;
  installStatus: InstallStatus;
  installStatusDetail?: string;
  broker?: string;
  portable: boolean;
  lastLogin?: number;
  source: TerminalSource;
  isRunning: boolean;
}

export type CheckSeverity = 'ok' | 'info' | 'warn' | 'error';

export interface LogPatternAction {
  /** "open_dir", "repair_data_dir", "open_mql_files", "open_url", "instruction", ... */
  kind: string;
  target?: string;
  label?: string;
}

export interface DiagnosticCheck {
  id: string;
  severity: CheckSeverity;
  title: string;
  hint?: string;
  action?: LogPatternAction;
  detailsJson: unknown;
}

export interface DiagnosticReport {
  terminalId: string;
  severity: CheckSeverity;
  checks: DiagnosticCheck[];
  diagnosedAt: string;
}

export interface LogMatch {
  patternId: string;
  category: string;
  severity: string;
  hintZh: string;
  hintEn: string;
  action?: LogPatternAction;
  captures: string[];
  originalLine: string;
  lineNo: number;
  ts: string;
}

export interface TailLogsResult {
  terminalId: string;
  scannedFiles: string[];
  matches: LogMatch[];
  linesScanned: number;
  /** The scan stopped at its bound of matches, or cut a line it carries. */
  truncated: boolean;
  /** What was read: the last perFileLines lines of each file read, out of logFilesFound in the folder. */
  perFileLines: number;
  logFilesFound: number;
  /** The earliest and latest time of the lines read; empty when none has a time. */
  spanFrom: string;
  spanTo: string;
  /** Lines older than those read were left unread. */
  olderLinesUnread: boolean;
}

export interface LogPattern {
  id: string;
  pattern: string;
  category: string;
  severity: string;
  hintZh: string;
  hintEn: string;
  action?: LogPatternAction;
}

// ---- catalogue ---------------------------------------------------------------------------------

export interface I18nText {
  zh: string;
  en: string;
}

export interface IndicatorI18n {
  shortDescription: I18nText;
  longDescription: I18nText;
  changelogMd: I18nText;
}

export interface ChangelogEntry {
  version: string;
  versionCode: number;
  date: string;
  bodyMd: string;
  breaking: boolean;
}

export interface IndicatorPackage {
  url: string;
  sizeBytes: number;
  sha256: string;
  extractTo: string;
  minBuild?: number | null;
  deployTypes?: DeployType[];
}

export interface IndicatorPreset {
  id: string;
  indicatorId: string;
  nameZh: string;
  nameEn: string;
  descriptionMd: string;
  tags: string[];
  recommendedTimeframe: string;
  fileUrl: string;
  sha256: string;
  sizeBytes: number;
  filename: string;
  tier: ItemTier;
  rating: number | null;
  downloadCount?: number;
  updatedAt: string;
  i18n?: IndicatorI18n;
}

export interface IndicatorSummary {
  id: string;
  slug: string;
  nameZh: string;
  nameEn: string;
  version: string;
  versionCode: number;
  platforms: Platform[];
  category: string;
  tier: ItemTier;
  /** null when the catalogue's number is not finite. */
  rating: number | null;
  downloadCount?: number;
  publishDate: string;
  author: string;
  thumbnailUrl: string;
  descriptionMd: string;
  pageUrl: string;
  tags: string[];
  /** The catalogue's raw value: normally an object keyed "MT4" / "MT5". */
  packages: Partial<Record<Platform, IndicatorPackage>> | null;
  deployTypes: DeployType[];
  changelog: ChangelogEntry[];
  i18n?: IndicatorI18n;
  presets: IndicatorPreset[];
}

/** The fields of a catalogue item that the store's listings and the install matrix draw and act on. */
export const LISTING_FIELDS = [
  'id',
  'slug',
  'nameZh',
  'nameEn',
  'version',
  'versionCode',
  'platforms',
  'category',
  'tier',
  'rating',
  'downloadCount',
  'publishDate',
  'author',
  'thumbnailUrl',
  'tags',
  'packages',
  'deployTypes',
] as const satisfies readonly (keyof IndicatorSummary)[];

/** A catalogue item as the listings need it: a whole IndicatorSummary is one too. */
export type ListingItem = Pick<IndicatorSummary, (typeof LISTING_FIELDS)[number]>;

export type ToolType = 'builtin' | 'external_url';

export interface ToolEntry {
  id: string;
  nameZh: string;
  nameEn: string;
  type: ToolType;
  url?: string;
  command?: string;
  iconUrl: string;
  authRequired: boolean;
  injectSso: boolean;
  openWith: string;
}

export interface InstallerEntry {
  platform: Platform;
  name: string;
  url: string;
  sizeBytes: number;
  sha256?: string;
  vendor: string;
  language: string;
  silentInstallArgs: string;
}

export interface Announcement {
  id: string;
  title: string;
  bodyMd: string;
  /** "success", "warning", "danger", "error" or a plain notice. */
  level: string;
  startsAt: string;
  expiresAt: string;
}

export interface IndicatorShelf {
  id: string;
  title: I18nText;
  description: I18nText;
  indicatorIds: string[];
  iconHint: string;
  sortOrder: number;
  visibleToTier?: ItemTier;
}

export interface Manifest {
  manifestVersion: number;
  generatedAt: string;
  etag: string;
  minClientVersion: string;
  indicators: IndicatorSummary[];
  tools: ToolEntry[];
  mt4Installers: InstallerEntry[];
  announcements: Announcement[];
  shelves: IndicatorShelf[];
}

// ---- store, library, backups -------------------------------------------------------------------

export interface InstallResult {
  libraryItemId: string;
  indicatorId: string;
  version: string;
  terminalId: string;
  /** Number of files deployed. */
  deployedFiles: number;
  sizeBytes: number;
  durationMs: number;
  /** An update's: the files the user had edited, whose version its backup keeps. */
  keptEdits?: KeptEdits;
  /** The package's entries left out because Windows cannot hold their names, as the package names them. */
  skippedEntries?: string[];
  /** An update's: files the user had edited that the new version no longer has; they stay in the terminal. */
  keptInTerminal?: string[];
}

export interface UpdateInfo {
  indicatorId: string;
  terminalId: string;
  currentVersion: string;
  latestVersion: string;
  sizeBytes: number;
}

export interface LibraryItem {
  id: string;
  indicatorId: string;
  version: string;
  versionCode: number;
  terminalId: string;
  deployPath: string;
  deployedFiles: string[];
  installedAt: string;
  sizeBytes: number;
  sha256Zip: string;
  deployTypes: DeployType[];
  /** Deployed files that were the user's before the item came and that it kept in place. */
  keptFiles: string[];
  /** Files the item replaced when it first wrote them; their earlier version goes back when it goes. */
  replacedFiles: ReplacedFile[];
  /** The content of each file the item wrote; absent in records written before contents were kept. */
  fileSums?: DeployedFileSum[];
}

export interface DeployedFileSum {
  path: string;
  sizeBytes: number;
  sha256: string;
}

export interface ReplacedFile {
  path: string;
  backupId: string;
  previousOwner: string;
}

/** The user's edits an uninstall kept: copies in a backup folder of their own. */
export interface KeptEdits {
  backupId: string;
  files: string[];
}

export interface VerifyResult {
  itemId: string;
  totalFiles: number;
  missingFiles: string[];
  ok: boolean;
  /** Files whose content is not what was installed (emptied, edited); absent when the record keeps no contents. */
  changedFiles?: string[];
}

export type ConflictKind = 'PLATFORM_MISMATCH' | 'DUPLICATE_INSTALL' | 'CROSS_ID_FILENAME';

export interface InstallConflict {
  kind: ConflictKind;
  severity: 'error' | 'info' | 'warn';
  otherIndicatorId?: string;
  conflictingFiles?: string[];
  i18nKey: string;
  installedVersion?: string;
  incomingVersion: string;
}

export interface ConflictReport {
  indicatorId: string;
  targetTerminalId: string;
  conflicts: InstallConflict[];
}

export interface BackupEntry {
  id: string;
  indicatorId: string;
  terminalId: string;
  previousVersion: string;
  previousVersionCode: number;
  deployedVersion: string;
  deployedVersionCode: number;
  createdAt: string;
  sizeBytes: number;
  deployPath: string;
  files: string[];
  hasMetadata: boolean;
  /** The copies the backup must hold; absent in metadata written before the list was kept. */
  copies?: BackupCopy[];
  /** Listing only: copies are missing or cut short, so the backup cannot be rolled back to. */
  damaged?: boolean;
  /** The library record before the deployment: the roll-back's own, never sent to the page. */
  previousItem?: LibraryItem;
}

export interface BackupCopy {
  path: string;
  sizeBytes: number;
}

export interface BackupsSummary {
  totalCount: number;
  totalSizeBytes: number;
}

/**
 * A backup old enough for a prune that the prune kept, and why: "installed-item" (the item puts back,
 * when it is uninstalled, the earlier versions of the files it replaced from it) or "unfinished-change" (a
 * change of that item not finished yet needs it).
 */
export interface KeptBackup {
  id: string;
  reason: 'installed-item' | 'unfinished-change';
  indicatorId: string;
  terminalId: string;
}

/** The reply of a prune: the ids it deleted and the backups of that age it kept, newest first. */
export interface PruneResult {
  deleted: string[];
  kept: KeptBackup[];
}

// ---- calculators -------------------------------------------------------------------------------
// Results are null where the arithmetic gave no finite number.

export interface PositionInput {
  accountBalance: number;
  riskPct: number;
  slPips: number;
  pipValuePerLot: number;
}

export interface PositionResult {
  lotSize: number | null;
  riskAmount: number | null;
  slAmount: number | null;
}

export interface PipValueInput {
  symbol: string;
  lotSize: number;
  contractSize: number;
  quoteRateToDeposit: number;
  digits: number;
}

export interface PipValueResult {
  symbol: string;
  pipValuePerLot: number | null;
  pipValueTotal: number | null;
}

export interface MarginInput {
  symbol: string;
  lotSize: number;
  contractSize: number;
  leverage: number;
  price: number;
  rateToDeposit: number;
}

export interface MarginResult {
  symbol: string;
  margin: number | null;
  notional: number | null;
}

export interface PnlInput {
  symbol: string;
  lotSize: number;
  contractSize: number;
  entry: number;
  exit: number;
  side: string;
  pipValuePerLot: number;
  digits: number;
}

export interface PnlResult {
  symbol: string;
  pips: number | null;
  pnl: number | null;
}

// ---- account -----------------------------------------------------------------------------------

export interface UserProfile {
  id: number;
  username: string;
  email: string;
  nickname: string;
  avatarUrl: string;
  roles: string[];
  vip: boolean;
  vipExpiresAt?: string;
}

export interface LoginResult {
  user: UserProfile;
  expiresIn: number;
}

export interface Order {
  orderId: string;
  productName: string;
  productCode: string;
  amount: number;
  currency: string;
  status: string;
  createdAt: string;
}

// ---- self-update and system --------------------------------------------------------------------

export interface SelfUpdateInfo {
  hasUpdate: boolean;
  pubDate?: string;
  sizeBytes?: number;
  notesMd?: string;
  latestVersion?: string;
  url?: string;
  sha256?: string;
}

export interface SelfUpdateDownload {
  jobId: string;
  latestVersion: string;
  installerPath: string;
  sizeBytes: number;
  sha256?: string;
}

export interface AppLogLine {
  ts: string;
  level: string;
  message: string;
}

export interface PingInfo {
  name: string;
  version: string;
  ts: string;
  os: string;
  arch: string;
}

// ---- events ------------------------------------------------------------------------------------

export interface DownloadProgress {
  jobId: string;
  /** 0-100; null when not finite. */
  percent: number | null;
  bytesDone: number;
  bytesTotal: number;
  /** KiB per second; null when not finite. */
  speedKbps: number | null;
  etaSec: number;
}

export type InstallStage = 'downloading' | 'verifying' | 'extracting' | 'waiting' | 'deploying' | 'done';

export interface InstallStageEvent {
  jobId: string;
  indicatorId: string;
  stage: InstallStage;
}

export interface InstallDoneEvent {
  indicatorId: string;
  terminalId: string;
  version: string;
  durationMs: number;
}

export interface ManifestUpdatedEvent {
  etag: string;
}

export interface ToastEvent {
  /** A notice the back end repeats: shown once per page session. */
  id?: string;
  level: string;
  message: string;
  /** A text of the page's dictionaries to show instead of the message, with its placeholders. */
  key?: string;
  params?: Record<string, string | number>;
  /** Stays until the user closes it. */
  sticky?: boolean;
}
