// The choices and texts of installing one catalogue item into one terminal.
import type { IndicatorSummary, InstallResult, LibraryItem, Platform, TerminalInfo } from '../lib/types';
import type { JobProgress } from '../stores/download_progress';
import { install_platforms, package_map } from './rules';

const DATA_DIR_HINT =
  '目标数据目录不可写或可能识别错误。请先到 MT4终端 页面修复数据目录；只有确认是真正的 /portable 终端时，才考虑管理员权限。';

const HINTS: Record<string, string> = {
  'DEPLOY.DATA_DIR_UNRESOLVED':
    '没有可靠识别到这个终端的真实数据目录。请到 MT4终端 页面使用“修复数据目录”，不要直接以管理员身份安装到 Program Files。',
  'DEPLOY.DATA_DIR_NOT_WRITABLE': DATA_DIR_HINT,
  'DEPLOY.PERMISSION_DENIED': DATA_DIR_HINT,
  'DEPLOY.MT4_RUNNING': '请先关闭对应 MT4/MT5 终端，再回来重新安装。这样可以避免文件被终端占用。',
  'DEPLOY.TERMINAL_NOT_FOUND': '没有找到刚才选择的终端，请到 MT4终端 页面重新检测或手动添加 terminal.exe。',
  'STORE.SHA256_MISMATCH': '下载包校验没有通过，通常是网络中断或缓存异常导致。请刷新后重试。',
};

/** What the user should do about a failed install, by the failure's code. */
export function error_hint(code: string | undefined, message: string, platform: string): string {
  if (code === 'STORE.PACKAGE_NOT_FOR_PLATFORM') {
    return `这款工具暂时没有 ${platform || '当前平台'} 安装包，请切换另一个平台版本。`;
  }
  return (code && HINTS[code]) || message;
}

/** The folder of the terminal's data folder that the item's main content lands in. */
export function install_folder_label(item: Pick<IndicatorSummary, 'deployTypes' | 'packages'>, platform: string) {
  const types = new Set<string>(item.deployTypes ?? []);
  for (const pkg of Object.values(package_map(item.packages))) {
    for (const t of Array.isArray(pkg?.deployTypes) ? (pkg.deployTypes as string[]) : []) types.add(t);
  }
  const root = platform === 'MT5' ? 'MQL5' : 'MQL4';
  const sub = [
    ['expert', 'Experts'],
    ['script', 'Scripts'],
    ['indicator', 'Indicators'],
    ['preset', 'Presets'],
  ].find(([type]) => types.has(type));
  return sub ? `${root}/${sub[1]}` : root;
}

/** The folder holding an installed item's first file, written with the deploy path's separator. */
export function installed_files_path(item: Pick<LibraryItem, 'deployPath' | 'deployedFiles'> | null | undefined) {
  if (!item || !item.deployPath) return null;
  const first = item.deployedFiles?.[0];
  if (first === undefined) return item.deployPath;
  const parts = first.split(/[\\/]+/).filter((p) => p !== '');
  parts.pop();
  if (parts.length === 0) return item.deployPath;
  const sep = item.deployPath.includes('\\') ? '\\' : '/';
  return `${item.deployPath.replace(/[\\/]+$/, '')}${sep}${parts.join(sep)}`;
}

export interface InstallChoice {
  platforms: Platform[];
  /** Detected terminals per offered platform, 0 included. */
  counts: Record<string, number>;
  shown: TerminalInfo[];
  target: TerminalInfo | null;
  blocked: boolean;
  noTerminal: boolean;
  allBlocked: boolean;
}

const ready = (t: TerminalInfo) => t.installStatus === 'ready';

export function install_choice(
  item: Pick<IndicatorSummary, 'platforms' | 'packages'>,
  terminals: readonly TerminalInfo[],
  platform: string,
  chosenTerminalId: string,
): InstallChoice {
  const platforms = install_platforms(item);
  const candidates = terminals.filter((t) => platforms.includes(t.platform));
  const counts = Object.fromEntries(platforms.map((p) => [p, candidates.filter((t) => t.platform === p).length]));
  const shown = platform ? candidates.filter((t) => t.platform === platform) : candidates;
  const targetId = chosenTerminalId || shown.find(ready)?.id || '';
  const target = shown.find((t) => t.id === targetId) ?? null;
  return {
    platforms,
    counts,
    shown,
    target,
    blocked: target !== null && !ready(target),
    noTerminal: shown.length === 0,
    allBlocked: shown.length > 0 && !shown.some(ready),
  };
}

/** The job of this install: the latest unfinished one of the item that began after the start. */
export function live_job(jobs: Iterable<JobProgress>, startedAt: number, indicatorId: string): JobProgress | null {
  let best: JobProgress | null = null;
  for (const job of jobs) {
    if (job.updatedAt < startedAt || job.done) continue;
    if (job.indicatorId && job.indicatorId !== indicatorId) continue;
    if (!best || job.updatedAt >= best.updatedAt) best = job;
  }
  return best;
}

/** The library entry an install created: by its id, else by the item, terminal and version it installed. */
export function installed_item(
  items: readonly LibraryItem[],
  r: Pick<InstallResult, 'libraryItemId' | 'indicatorId' | 'terminalId' | 'version'>,
): LibraryItem | undefined {
  return (
    items.find((i) => i.id === r.libraryItemId) ??
    items.find((i) => i.indicatorId === r.indicatorId && i.terminalId === r.terminalId && i.version === r.version)
  );
}
