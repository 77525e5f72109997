// One method per back-end command. Screens and stores call these; nobody else spells a command name.
// A parameter left undefined is left out of the argument object, so the back end's default applies.
import { invoke_command as invoke } from './ipc';
import type * as T from './types';

/** zrv_get_manifest's reply to a call that names the catalogue the page holds by its digest. */
export type ManifestSince =
  | { unchanged: true; digest: string }
  | { unchanged: false; digest: string; manifest: T.Manifest };

export const CommandApi = {
  listTerminals: () => invoke<T.TerminalInfo[]>('zrv_list_terminals', {}),
  addCustomTerminal: (path: string) => invoke<T.TerminalInfo[]>('zrv_add_custom_terminal', { path }),
  removeCustomTerminal: (terminalId: string) =>
    invoke<T.TerminalInfo[]>('zrv_remove_custom_terminal', { terminalId }),
  setTerminalDataDir: (terminalId: string, dataDir: string) =>
    invoke<T.TerminalInfo[]>('zrv_set_terminal_data_dir', { terminalId, dataDir }),
  clearTerminalDataDir: (terminalId: string) =>
    invoke<T.TerminalInfo[]>('zrv_clear_terminal_data_dir', { terminalId }),
  openTerminal: (terminalId: string) => invoke<null>('zrv_open_terminal', { terminalId }),
  openTerminalDataDir: (terminalId: string) => invoke<null>('zrv_open_terminal_data_dir', { terminalId }),
  installMetaQuotesTerminal: (platform: T.Platform, silent = false) =>
    invoke<number>('zrv_install_metaquotes_terminal', { platform, silent }),
  diagnoseTerminal: (terminalId: string) => invoke<T.DiagnosticReport>('zrv_diagnose_terminal', { terminalId }),
  diagnoseAllTerminals: () => invoke<T.DiagnosticReport[]>('zrv_diagnose_all_terminals', {}),
  tailTerminalLogs: (terminalId: string, maxFiles?: number, perFileLines?: number) =>
    invoke<T.TailLogsResult>('zrv_tail_terminal_logs', { terminalId, maxFiles, perFileLines }),
  listLogPatterns: () => invoke<T.LogPattern[]>('zrv_list_log_patterns', {}),
  checkInstallConflicts: (indicatorId: string, targetTerminalId: string) =>
    invoke<T.ConflictReport>('zrv_check_install_conflicts', { indicatorId, targetTerminalId }),
  /** With knownDigest (the digest of the catalogue held; '' for none) the reply is a ManifestSince. */
  getManifest: (forceRefresh = false, knownDigest?: string) =>
    invoke<T.Manifest | ManifestSince>('zrv_get_manifest', { forceRefresh, knownDigest }),
  getIndicatorDetail: (indicatorId: string) =>
    invoke<T.IndicatorSummary>('zrv_get_indicator_detail', { indicatorId }),
  installIndicator: (indicatorId: string, targetTerminalId: string) =>
    invoke<T.InstallResult>('zrv_install_indicator', { indicatorId, targetTerminalId }),
  uninstallIndicator: (indicatorId: string, targetTerminalId: string) =>
    invoke<T.KeptEdits | null>('zrv_uninstall_indicator', { indicatorId, targetTerminalId }),
  updateIndicator: (indicatorId: string, targetTerminalId: string) =>
    invoke<T.InstallResult>('zrv_update_indicator', { indicatorId, targetTerminalId }),
  checkUpdates: () => invoke<T.UpdateInfo[]>('zrv_check_updates', {}),
  listLibrary: (terminalId?: string) => invoke<T.LibraryItem[]>('zrv_list_library', { terminalId }),
  verifyLibraryItem: (itemId: string) => invoke<T.VerifyResult>('zrv_verify_library_item', { itemId }),
  listBackups: () => invoke<T.BackupEntry[]>('zrv_list_backups', {}),
  getBackupsSummary: () => invoke<T.BackupsSummary>('zrv_get_backups_summary', {}),
  rollbackToBackup: (backupId: string) => invoke<T.BackupEntry>('zrv_rollback_to_backup', { backupId }),
  pruneBackups: (olderThanDays: number) => invoke<T.PruneResult>('zrv_prune_backups', { olderThanDays }),
  deleteBackup: (backupId: string) => invoke<null>('zrv_delete_backup', { backupId }),
  calcPositionSize: (input: T.PositionInput) => invoke<T.PositionResult>('zrv_calc_position_size', { input }),
  calcPipValue: (input: T.PipValueInput) => invoke<T.PipValueResult>('zrv_calc_pip_value', { input }),
  calcMargin: (input: T.MarginInput) => invoke<T.MarginResult>('zrv_calc_margin', { input }),
  calcProfitLoss: (input: T.PnlInput) => invoke<T.PnlResult>('zrv_calc_profit_loss', { input }),
  openWebUrl: (url: string, withSso = false) => invoke<null>('zrv_open_web_url', { url, withSso }),
  ssoLogin: (username: string, password: string) =>
    invoke<T.LoginResult>('zrv_sso_login', { username, password }),
  ssoLogout: () => invoke<null>('zrv_sso_logout', {}),
  ssoRefresh: () => invoke<number>('zrv_sso_refresh', {}),
  ssoGetMe: () => invoke<T.UserProfile>('zrv_sso_get_me', {}),
  ssoGetOrders: () => invoke<T.Order[]>('zrv_sso_get_orders', {}),
  getSettings: () => invoke<T.Settings>('zrv_get_settings', {}),
  updateSettings: (patch: T.SettingsPatch) => invoke<T.Settings>('zrv_update_settings', { patch }),
  checkSelfUpdate: () => invoke<T.SelfUpdateInfo>('zrv_check_self_update', {}),
  getLogs: (lines = 200) => invoke<T.AppLogLine[]>('zrv_get_logs', { lines }),
  openPath: (path: string) => invoke<null>('zrv_open_path', { path }),
  ping: () => invoke<T.PingInfo>('zrv_ping', {}),
  recordTelemetryEvent: (kind: string, data: Record<string, unknown> = {}) =>
    invoke<null>('zrv_record_telemetry_event', { kind, data }),
  downloadSelfUpdate: () => invoke<T.SelfUpdateDownload>('zrv_download_self_update', {}),
  installSelfUpdate: (installerPath: string) => invoke<null>('zrv_install_self_update', { installerPath }),
  setAutostart: (enable: boolean) => invoke<boolean>('zrv_set_autostart', { enable }),
  getAutostart: () => invoke<boolean>('zrv_get_autostart', {}),
  showWindow: () => invoke<null>('zrv_show_window', {}),
  hideWindow: () => invoke<null>('zrv_hide_window', {}),
  quitApp: () => invoke<null>('zrv_quit_app', {}),
  sendTestNotification: (title: string, body: string) =>
    invoke<null>('zrv_send_test_notification', { title, body }),
};

export type CommandApiType = typeof CommandApi;
