// The rules of the screens that look after installed items: how the library is grouped, how a
// terminal is named, what a matrix cell shows, how backups fall into days and which pending update
// rows the update centre shows. Pure functions over the stores' records, so each can be tested alone.
import type { PlatformFilter } from '../catalog/listing';
import type { TranslationKey } from '../i18n';
import type {
  BackupEntry,
  IndicatorSummary,
  ListingItem,
  LibraryItem,
  TerminalInfo,
  UpdateInfo,
  VerifyResult,
} from '../lib/types';

/** The one key of an (item, terminal) pair in the lookup tables below. */
export const pair_key = (indicatorId: string, terminalId: string) => `${indicatorId}\u0000${terminalId}`;

export function index_by_pair<T extends { indicatorId: string; terminalId: string }>(
  records: readonly T[],
): Map<string, T> {
  const map = new Map<string, T>();
  for (const r of records) {
    const key = pair_key(r.indicatorId, r.terminalId);
    if (!map.has(key)) map.set(key, r);
  }
  return map;
}

export function index_by_id<T extends { id: string }>(records: readonly T[]): Map<string, T> {
  const map = new Map<string, T>();
  for (const r of records) if (!map.has(r.id)) map.set(r.id, r);
  return map;
}

// ---- names --------------------------------------------------------------------------------------

/** The catalogue item an installed id refers to: by id, else by slug. */
export function catalogue_item(
  indicatorId: string,
  items: readonly IndicatorSummary[],
): IndicatorSummary | undefined {
  return items.find((i) => i.id === indicatorId) ?? items.find((i) => i.slug === indicatorId);
}

/** The catalogue's Chinese name of an installed item (an item without one does not count), else its id. */
export function display_name(indicatorId: string, items: readonly IndicatorSummary[]): string {
  const named = items.filter((i) => Boolean(i.nameZh));
  return catalogue_item(indicatorId, named)?.nameZh ?? indicatorId;
}

export interface CatalogueLookup {
  item: (indicatorId: string) => IndicatorSummary | undefined;
  name: (indicatorId: string) => string;
}

/**
 * `catalogue_item` and `display_name` for many installed items at once: the catalogue is indexed once
 * by id and by slug (the first item of each wins, as a search in catalogue order finds it).
 */
export function catalogue_lookup(items: readonly IndicatorSummary[]): CatalogueLookup {
  const index = (list: readonly IndicatorSummary[]) => {
    const byId = new Map<string, IndicatorSummary>();
    const bySlug = new Map<string, IndicatorSummary>();
    for (const i of list) {
      if (!byId.has(i.id)) byId.set(i.id, i);
      if (!bySlug.has(i.slug)) bySlug.set(i.slug, i);
    }
    return (id: string) => byId.get(id) ?? bySlug.get(id);
  };
  const item = index(items);
  const named = index(items.filter((i) => Boolean(i.nameZh)));
  return { item, name: (id) => named(id)?.nameZh ?? id };
}

/** "MT5 · Broker", or the install path in place of a missing broker; the id of an unknown terminal. */
export function terminal_label(terminal: TerminalInfo | undefined, terminalId: string): string {
  if (!terminal) return terminalId;
  return `${terminal.platform} · ${terminal.broker || terminal.installPath}`;
}

/** The heading of a library group: "MT5 · Broker" ("—" without a broker), else the terminal id. */
export function terminal_heading(terminal: TerminalInfo | undefined, terminalId: string): string {
  if (!terminal) return terminalId;
  return `${terminal.platform} · ${terminal.broker || '—'}`;
}

/** A matrix column's name: the broker, else the install folder's own name, else the id. */
export function terminal_column_name(terminal: TerminalInfo): string {
  if (terminal.broker) return terminal.broker;
  const parts = terminal.installPath.split(/[\\/]/).filter((p) => p !== '');
  return parts[parts.length - 1] || terminal.id;
}

// ---- library ------------------------------------------------------------------------------------

export interface TerminalGroup {
  terminalId: string;
  items: LibraryItem[];
}

/** Items by terminal; groups in the order of their first item, items in library order. */
export function group_by_terminal(items: readonly LibraryItem[]): TerminalGroup[] {
  const groups = new Map<string, TerminalGroup>();
  for (const item of items) {
    let group = groups.get(item.terminalId);
    if (!group) {
      group = { terminalId: item.terminalId, items: [] };
      groups.set(item.terminalId, group);
    }
    group.items.push(item);
  }
  return [...groups.values()];
}

export function latest_version(
  item: LibraryItem,
  update: UpdateInfo | undefined,
  catalogue: IndicatorSummary | undefined,
): string {
  return update?.latestVersion || catalogue?.version || item.version;
}

export type Tone = 'neutral' | 'success' | 'warning';

export interface FileState {
  tone: Tone;
  /** The chip's text key and values. */
  chip: [TranslationKey, Record<string, number>?];
  /** The files box's text key and values. */
  box: [TranslationKey, Record<string, number>?];
  /** Whether repair is offered: only a finished check that found files missing. */
  repairable: boolean;
}

/** What a card says about its files, from its last check result, the failure flag and the checking flag. */
export function file_state(result: VerifyResult | null, failed: boolean, checking: boolean): FileState {
  const tone: Tone = result?.ok ? 'success' : result || failed ? 'warning' : 'neutral';
  // Files there but not as installed (emptied by a power cut, edited) are told apart from missing ones.
  const changed = result && result.missingFiles.length === 0 ? (result.changedFiles?.length ?? 0) : 0;
  let chip: FileState['chip'];
  if (checking || (!result && !failed)) chip = ['library.files_checking_short'];
  else if (result && !result.ok && changed > 0) chip = ['library.files_changed_short', { count: changed }];
  else if (result && !result.ok) chip = ['library.files_missing_short', { count: result.missingFiles.length }];
  else if (result) chip = ['library.files_ok_short'];
  else chip = ['library.files_unknown'];
  let box: FileState['box'];
  if (result?.ok) box = ['library.files_ok', { count: result.totalFiles }];
  else if (result && changed > 0) box = ['library.files_changed_hint', { changed, total: result.totalFiles }];
  else if (result) box = ['library.files_missing_hint', { missing: result.missingFiles.length, total: result.totalFiles }];
  else if (failed) box = ['library.files_unknown'];
  else box = ['library.files_checking'];
  return { tone, chip, box, repairable: Boolean(result && !result.ok) };
}

// ---- bulk upgrade -------------------------------------------------------------------------------

export interface BulkFailure {
  indicatorId: string;
  terminalId: string;
  code: string;
  message: string;
}

export interface BulkState {
  current: number;
  total: number;
  label: string;
  succeeded: number;
  failures: BulkFailure[];
  finished: boolean;
  cancelled: boolean;
}

export interface BulkSteps {
  update: (u: UpdateInfo) => Promise<unknown>;
  /** Forgets every job shown so far, so the progress shown is the current update's. */
  clearJobs: () => void;
  cancelRequested: () => boolean;
  /** The failure of one update as its code and the text the summary shows. */
  describe: (error: unknown) => { code: string; message: string };
  onState: (state: BulkState) => void;
}

export const bulk_label = (u: UpdateInfo) => `${u.indicatorId} (${u.currentVersion} → ${u.latestVersion})`;

export const bulk_percent = (current: number, total: number) => (total > 0 ? Math.round((current / total) * 100) : 0);

/**
 * Updates one after another, never two at once. A cancel is honoured only before the next update:
 * the one in flight always completes. Reports every state change and resolves with the last one.
 */
export async function run_bulk_upgrade(updates: readonly UpdateInfo[], steps: BulkSteps): Promise<BulkState> {
  const list = [...updates];
  let state: BulkState = {
    current: 0,
    total: list.length,
    label: '',
    succeeded: 0,
    failures: [],
    finished: false,
    cancelled: false,
  };
  const put = (patch: Partial<BulkState>) => {
    state = { ...state, ...patch };
    steps.onState(state);
  };
  put({});
  for (let i = 0; i < list.length; i++) {
    if (steps.cancelRequested()) {
      put({ current: i, label: '', finished: true, cancelled: true });
      return state;
    }
    const u = list[i];
    steps.clearJobs();
    put({ current: i + 1, label: bulk_label(u) });
    try {
      await steps.update(u);
      put({ succeeded: state.succeeded + 1 });
    } catch (e) {
      const { code, message } = steps.describe(e);
      put({ failures: [...state.failures, { indicatorId: u.indicatorId, terminalId: u.terminalId, code, message }] });
    }
  }
  put({ current: state.total, label: '', finished: true, cancelled: false });
  return state;
}

// ---- update centre ------------------------------------------------------------------------------

export interface UpdateRowData {
  key: string;
  indicatorId: string;
  terminalId: string;
  currentVersion: string;
  latestVersion: string;
  latestVersionCode: number;
  sizeBytes: number;
  indicator: IndicatorSummary | undefined;
  terminal: TerminalInfo | undefined;
  skipped: boolean;
}

export type SkipTest = (indicatorId: string, terminalId: string, versionCode: number) => boolean;

export function update_rows(
  updates: readonly UpdateInfo[],
  catalogue: readonly IndicatorSummary[],
  library: readonly LibraryItem[],
  terminals: readonly TerminalInfo[],
  skipped: SkipTest,
): UpdateRowData[] {
  const items = index_by_id(catalogue);
  const installed = index_by_pair(library);
  const terms = index_by_id(terminals);
  return updates.map((u) => {
    const indicator = items.get(u.indicatorId);
    const latestVersionCode = indicator?.versionCode ?? 0;
    return {
      key: pair_key(u.indicatorId, u.terminalId),
      indicatorId: u.indicatorId,
      terminalId: u.terminalId,
      currentVersion: u.currentVersion,
      latestVersion: u.latestVersion,
      latestVersionCode,
      sizeBytes: u.sizeBytes || installed.get(pair_key(u.indicatorId, u.terminalId))?.sizeBytes || 0,
      indicator,
      terminal: terms.get(u.terminalId),
      skipped: skipped(u.indicatorId, u.terminalId, latestVersionCode),
    };
  });
}

const BULLET = /^[-*•]\s*/;
const MD_HEADING = /^#{1,6} /;

/** The first telling line of the changelog entry of the given version (else the first entry). */
export function changelog_summary_line(item: IndicatorSummary | undefined, versionCode: number): string {
  const entries = item?.changelog ?? [];
  const entry = entries.find((e) => !e.versionCode || e.versionCode <= versionCode) ?? entries[0];
  if (!entry) return '';
  for (const raw of (entry.bodyMd ?? '').split('\n')) {
    const line = raw.trim().replace(BULLET, '').trim();
    if (line !== '' && !MD_HEADING.test(line)) return line;
  }
  return '';
}

/** The changelog entries newer than the installed version code; all of them when it is unknown. */
export function whats_new_entries(item: IndicatorSummary, currentVersionCode: number | undefined) {
  const entries = item.changelog ?? [];
  if (typeof currentVersionCode !== 'number') return entries;
  return entries.filter((e) => (e.versionCode ?? 0) > currentVersionCode);
}

/** What the dialog shows when the catalogue has no entries: the changelog text, the long text, the description. */
export function whats_new_fallback(item: IndicatorSummary, lang: 'zh' | 'en'): string {
  return item.i18n?.changelogMd?.[lang] || item.i18n?.longDescription?.[lang] || item.descriptionMd || '';
}

// ---- plain text blocks --------------------------------------------------------------------------

export type InlineSpan = { kind: 'text' | 'code' | 'bold'; text: string };
export type TextBlock = { kind: 'list'; items: InlineSpan[][] } | { kind: 'paragraph'; spans: InlineSpan[] };

const INLINE = /`([^`]+)`|\*\*([^*]+)\*\*/g;

export function plain_spans(text: string): InlineSpan[] {
  const out: InlineSpan[] = [];
  let at = 0;
  for (const m of text.matchAll(INLINE)) {
    if (m.index > at) out.push({ kind: 'text', text: text.slice(at, m.index) });
    out.push(m[1] !== undefined ? { kind: 'code', text: m[1] } : { kind: 'bold', text: m[2] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ kind: 'text', text: text.slice(at) });
  return out;
}

const LIST_MARK = /^[-*] +/;

/** Blank-line separated blocks: a block of "- " / "* " lines is a list, anything else one flowing paragraph. */
export function text_blocks(source: string): TextBlock[] {
  return source
    .replace(/\r\n/g, '\n')
    .split(/\n{2,}/)
    .map((b) => b.trim())
    .filter((b) => b !== '')
    .map((block): TextBlock => {
      const lines = block
        .split('\n')
        .map((l) => l.trim())
        .filter((l) => l !== '');
      if (lines.every((l) => l.startsWith('- ') || l.startsWith('* '))) {
        return { kind: 'list', items: lines.map((l) => plain_spans(l.replace(LIST_MARK, ''))) };
      }
      return { kind: 'paragraph', spans: plain_spans(lines.join(' ')) };
    });
}

// ---- install matrix -----------------------------------------------------------------------------

export type CellState =
  | { kind: 'na' }
  | { kind: 'empty' }
  | { kind: 'upgradable'; currentVersion: string; latestVersion: string; item: LibraryItem; update: UpdateInfo }
  | { kind: 'installed'; version: string; item: LibraryItem };

export interface PairIndexes {
  installed: ReadonlyMap<string, LibraryItem>;
  updates: ReadonlyMap<string, UpdateInfo>;
}

export function cell_state(item: ListingItem, terminal: TerminalInfo, idx: PairIndexes): CellState {
  if (!(item.platforms ?? []).includes(terminal.platform)) return { kind: 'na' };
  const key = pair_key(item.id, terminal.id);
  const installed = idx.installed.get(key);
  if (!installed) return { kind: 'empty' };
  const update = idx.updates.get(key);
  if (update) {
    return {
      kind: 'upgradable',
      currentVersion: update.currentVersion,
      latestVersion: update.latestVersion,
      item: installed,
      update,
    };
  }
  return { kind: 'installed', version: installed.version, item: installed };
}

export type { PlatformFilter };
export type StateFilter = 'all' | 'upgradable' | 'not_installed';

export interface MatrixFilters {
  search: string;
  platform: PlatformFilter;
  state: StateFilter;
}

/** The lower-cased text a matrix search looks in: the names and the id of an item. */
export const matrix_search_key = (item: ListingItem) =>
  `${item.nameZh ?? ''} ${item.nameEn ?? ''} ${item.id}`.toLowerCase();

/** Every item's search text, made once per catalogue rather than once per keystroke. */
export function matrix_search_keys(items: readonly ListingItem[]): ReadonlyMap<ListingItem, string> {
  return new Map(items.map((item) => [item, matrix_search_key(item)]));
}

export function matrix_rows(
  items: readonly ListingItem[],
  terminals: readonly TerminalInfo[],
  filters: MatrixFilters,
  idx: PairIndexes,
  keys?: ReadonlyMap<ListingItem, string>,
): ListingItem[] {
  const needle = filters.search.trim().toLowerCase();
  return items.filter((item) => {
    if (needle && !(keys?.get(item) ?? matrix_search_key(item)).includes(needle)) return false;
    if (filters.platform !== 'all' && !(item.platforms ?? []).includes(filters.platform)) return false;
    if (filters.state === 'all') return true;
    const wanted = filters.state === 'upgradable' ? 'upgradable' : 'empty';
    return terminals.some((t) => cell_state(item, t, idx).kind === wanted);
  });
}

// ---- backups ------------------------------------------------------------------------------------

export const UNKNOWN_DAY = 'unknown';

export interface DayGroup {
  day: string;
  backups: BackupEntry[];
}

/** Consecutive backups of the same day (the first ten characters of createdAt) form one group. */
export function backup_day_groups(backups: readonly BackupEntry[]): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const b of backups) {
    const day = b.createdAt ? b.createdAt.slice(0, 10) : UNKNOWN_DAY;
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.backups.push(b);
    else groups.push({ day, backups: [b] });
  }
  return groups;
}

export const is_fresh_install_backup = (b: Pick<BackupEntry, 'previousVersion'>) => !b.previousVersion;

/** Days a clean-up may keep; 0 deletes every backup. */
export const RETENTION_CHOICES = [7, 30, 90, 180, 0] as const;
