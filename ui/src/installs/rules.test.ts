import { describe, expect, it } from 'vitest';

import type { BackupEntry, IndicatorSummary, LibraryItem, TerminalInfo, UpdateInfo } from '../lib/types';
import {
  backup_day_groups,
  bulk_percent,
  catalogue_item,
  catalogue_lookup,
  cell_state,
  changelog_summary_line,
  display_name,
  file_state,
  group_by_terminal,
  index_by_pair,
  matrix_rows,
  matrix_search_keys,
  run_bulk_upgrade,
  terminal_column_name,
  text_blocks,
  update_rows,
  whats_new_entries,
  whats_new_fallback,
  type BulkState,
  type MatrixFilters,
} from './rules';

const item = (id: string, extra: Partial<IndicatorSummary> = {}) =>
  ({ id, slug: id, nameZh: `名${id}`, nameEn: '', version: '2.0', versionCode: 20, platforms: ['MT4', 'MT5'], changelog: [], ...extra }) as IndicatorSummary;
const lib = (indicatorId: string, terminalId: string, extra: Partial<LibraryItem> = {}) =>
  ({ id: `${indicatorId}@${terminalId}`, indicatorId, terminalId, version: '1.0', versionCode: 10, sizeBytes: 0, deployTypes: [], ...extra }) as LibraryItem;
const term = (id: string, platform: 'MT4' | 'MT5', extra: Partial<TerminalInfo> = {}) =>
  ({ id, platform, installPath: `C:\\Program Files\\${id}`, isRunning: false, ...extra }) as TerminalInfo;
const upd = (indicatorId: string, terminalId: string, sizeBytes = 0): UpdateInfo =>
  ({ indicatorId, terminalId, currentVersion: '1.0', latestVersion: '2.0', sizeBytes });

describe('library', () => {
  it('groups by terminal in the order of each first item and keeps library order inside', () => {
    const groups = group_by_terminal([lib('a', 't2'), lib('b', 't1'), lib('c', 't2')]);
    expect(groups.map((g) => [g.terminalId, g.items.map((i) => i.indicatorId)])).toEqual([
      ['t2', ['a', 'c']],
      ['t1', ['b']],
    ]);
  });

  it('names an item by the catalogue id or slug, skipping catalogue items without a Chinese name', () => {
    const cat = [item('x', { nameZh: '' }), item('y', { slug: 'x', nameZh: '斜' })];
    expect(display_name('x', cat)).toBe('斜');
    expect(display_name('gone', cat)).toBe('gone');
  });

  it('looks names and items up from a catalogue index as the one-off searches do', () => {
    const cat = [item('x', { nameZh: '' }), item('y', { slug: 'x', nameZh: '斜' }), item('z', { slug: 'y' }), item('y', { nameZh: '二' })];
    const lookup = catalogue_lookup(cat);
    for (const id of ['x', 'y', 'z', 'gone']) {
      expect(lookup.name(id)).toBe(display_name(id, cat));
      expect(lookup.item(id)).toBe(catalogue_item(id, cat));
    }
  });

  it.each([
    ['no result yet', null, false, false, 'neutral', 'library.files_checking_short', 'library.files_checking', false],
    ['ok', { ok: true, total: 3, missing: [] }, false, false, 'success', 'library.files_ok_short', 'library.files_ok', false],
    ['one missing', { ok: false, total: 3, missing: ['a'] }, false, false, 'warning', 'library.files_missing_short', 'library.files_missing_hint', true],
    ['one changed', { ok: false, total: 3, missing: [], changed: ['b'] }, false, false, 'warning', 'library.files_changed_short', 'library.files_changed_hint', true],
    ['check failed', null, true, false, 'warning', 'library.files_unknown', 'library.files_unknown', false],
    ['re-checking keeps the result', { ok: true, total: 3, missing: [] }, false, true, 'success', 'library.files_checking_short', 'library.files_ok', false],
  ] as const)('file state: %s', (_, r, failed, checking, tone, chip, box, repairable) => {
    const result = r
      ? { itemId: 'i', ok: r.ok, totalFiles: r.total, missingFiles: [...r.missing], ...('changed' in r ? { changedFiles: [...r.changed] } : {}) }
      : null;
    const s = file_state(result, failed, checking);
    expect([s.tone, s.chip[0], s.box[0], s.repairable]).toEqual([tone, chip, box, repairable]);
    if (r && !r.ok) expect(s.chip[1]).toEqual({ count: 1 });
  });

  it.each([
    [{ broker: 'Acme Markets' }, 'Acme Markets'],
    [{ installPath: 'C:\\MT\\Terminal Seven' }, 'Terminal Seven'],
    [{ installPath: '/opt/mt5/' }, 'mt5'],
    [{ installPath: '' }, 't9'],
  ])('column name of %o', (extra, name) => {
    expect(terminal_column_name(term('t9', 'MT5', extra))).toBe(name);
  });
});

describe('bulk upgrade', () => {
  async function run(n: number, opts: { cancelDuring?: number; failAt?: number } = {}) {
    const ups = Array.from({ length: n }, (_, i) => upd(`i${i}`, 't'));
    const states: BulkState[] = [];
    const started: string[] = [];
    let cancel = false;
    let clears = 0;
    const final = await run_bulk_upgrade(ups, {
      update: async (u) => {
        started.push(u.indicatorId);
        const at = started.length - 1;
        // While an update runs the dialog shows current/total: nothing else may be in flight.
        expect(states[states.length - 1]).toMatchObject({ current: at + 1, finished: false });
        if (at === opts.cancelDuring) cancel = true;
        if (at === opts.failAt) throw { code: 'DEPLOY.MT4_RUNNING', message: 'running' };
      },
      clearJobs: () => void clears++,
      cancelRequested: () => cancel,
      describe: (e) => ({ code: (e as { code: string }).code, message: `T:${(e as { code: string }).code}` }),
      onState: (s) => states.push(s),
    });
    return { final, states, started, clears };
  }

  it('runs every update in order, records a failure and goes on', async () => {
    const { final, started, states, clears } = await run(3, { failAt: 1 });
    expect(started).toEqual(['i0', 'i1', 'i2']);
    expect(clears).toBe(3);
    expect(states.find((s) => s.current === 1)).toMatchObject({ label: 'i0 (1.0 → 2.0)', total: 3 });
    expect(bulk_percent(1, 3)).toBe(33);
    expect(final).toMatchObject({ current: 3, succeeded: 2, finished: true, cancelled: false, label: '' });
    expect(final.failures).toEqual([{ indicatorId: 'i1', terminalId: 't', code: 'DEPLOY.MT4_RUNNING', message: 'T:DEPLOY.MT4_RUNNING' }]);
  });

  it.each([
    ['during the second of three: the second finishes, the third never starts', 3, 1, ['i0', 'i1'], { current: 2, succeeded: 2, cancelled: true }],
    ['during the last: a normal summary', 3, 2, ['i0', 'i1', 'i2'], { current: 3, succeeded: 3, cancelled: false }],
    ['an empty list finishes at once', 0, undefined, [], { current: 0, total: 0, succeeded: 0, cancelled: false }],
  ] as const)('cancel %s', async (_, n, cancelDuring, started, expected) => {
    const r = await run(n, { cancelDuring });
    expect(r.started).toEqual(started);
    expect(r.final).toMatchObject({ ...expected, finished: true });
    expect(r.final.failures).toEqual([]);
    expect(bulk_percent(0, 0)).toBe(0);
  });
});

describe('update centre', () => {
  it('joins catalogue, library and terminals; a missing catalogue item has code 0', () => {
    const stored: Record<string, number> = { 'a|t1': 20, 'gone|t1': 1 };
    const skipped = (i: string, t: string, code: number) => stored[`${i}|${t}`] !== undefined && code <= stored[`${i}|${t}`];
    const rows = update_rows(
      [upd('a', 't1', 0), upd('b', 'tx', 500), upd('gone', 't1')],
      [item('a', { versionCode: 20 }), item('b', { versionCode: 30 })],
      [lib('a', 't1', { sizeBytes: 1234 })],
      [term('t1', 'MT4')],
      skipped,
    );
    expect(rows.map((r) => [r.indicatorId, r.latestVersionCode, r.sizeBytes, r.skipped, r.terminal?.id])).toEqual([
      ['a', 20, 1234, true, 't1'],
      ['b', 30, 500, false, undefined],
      ['gone', 0, 0, true, 't1'],
    ]);
    // A catalogue version above the stored one counts again.
    expect(update_rows([upd('a', 't1')], [item('a', { versionCode: 21 })], [], [], skipped)[0].skipped).toBe(false);
  });

  it.each([
    ['entry at or below the code, bullets and headings skipped', 6, '## 新版\n\n-   **修复** 崩溃\n- 其它', '**修复** 崩溃'],
    ['falls back to the first entry when every entry is newer', 1, '• 第一条', '第一条'],
    ['nothing but headings', 6, '# a\n###### b', ''],
  ])('summary line: %s', (_, code, body, line) => {
    const it = item('a', {
      changelog: [
        { version: '7', versionCode: 7, date: '', bodyMd: '• 第一条', breaking: false },
        { version: '6', versionCode: 6, date: '', bodyMd: body, breaking: false },
      ],
    });
    expect(changelog_summary_line(it, code)).toBe(line);
  });

  it("what's new keeps only entries newer than the installed code, all without one", () => {
    const e = (c: number) => ({ version: String(c), versionCode: c, date: '', bodyMd: '', breaking: false });
    const it = item('a', { changelog: [e(7), e(6), e(5)] });
    expect(whats_new_entries(it, 5).map((x) => x.versionCode)).toEqual([7, 6]);
    expect(whats_new_entries(it, undefined)).toHaveLength(3);
  });

  it('falls back to changelog text, then long description, then the description, per language', () => {
    const it = item('a', {
      descriptionMd: 'desc',
      i18n: { changelogMd: { zh: '中文日志', en: '' }, longDescription: { en: 'long en', zh: '长' }, shortDescription: { zh: '', en: '' } },
    });
    expect(whats_new_fallback(it, 'zh')).toBe('中文日志');
    expect(whats_new_fallback(it, 'en')).toBe('long en');
    expect(whats_new_fallback(item('b', { descriptionMd: 'desc' }), 'en')).toBe('desc');
    expect(whats_new_fallback(item('c', { descriptionMd: '' }), 'en')).toBe('');
  });

  it('splits text into bullet lists and flowing paragraphs with code and bold only', () => {
    expect(text_blocks('\n- a `x`\n* **b**\n\n\n\nline one\nline *two*\n- not a list\n\n  ')).toEqual([
      { kind: 'list', items: [[{ kind: 'text', text: 'a ' }, { kind: 'code', text: 'x' }], [{ kind: 'bold', text: 'b' }]] },
      { kind: 'paragraph', spans: [{ kind: 'text', text: 'line one line *two* - not a list' }] },
    ]);
  });
});

describe('install matrix', () => {
  const mt4only = item('m4', { platforms: ['MT4'], nameEn: 'Trend Ribbon' });
  const both = item('b', { nameEn: 'Other' });
  const terminals = [term('T4', 'MT4'), term('T5', 'MT5')];
  const idx = {
    installed: index_by_pair([lib('m4', 'T4'), lib('b', 'T4', { version: '1.5' }), lib('b', 'T5')]),
    updates: index_by_pair([upd('b', 'T5')]),
  };

  it('gives the four cell states', () => {
    expect(cell_state(mt4only, terminals[1], idx)).toEqual({ kind: 'na' });
    expect(cell_state(item('new'), terminals[0], idx)).toEqual({ kind: 'empty' });
    expect(cell_state(both, terminals[0], idx)).toMatchObject({ kind: 'installed', version: '1.5' });
    expect(cell_state(both, terminals[1], idx)).toMatchObject({ kind: 'upgradable', currentVersion: '1.0', latestVersion: '2.0' });
  });

  it.each([
    ['search with blanks and capitals', { search: '  RIBBON ' }, ['m4']],
    ['MT5 only', { platform: 'MT5' }, ['b', 'new']],
    ['upgradable', { state: 'upgradable' }, ['b']],
    // The MT4-only item is installed on the one MT4 terminal; its MT5 column is "na", not missing.
    ['not installed', { state: 'not_installed' }, ['new']],
  ] as const)('filters rows: %s', (_, f, ids) => {
    const filters: MatrixFilters = { search: '', platform: 'all', state: 'all', ...f };
    const items = [mt4only, both, item('new')];
    expect(matrix_rows(items, terminals, filters, idx).map((i) => i.id)).toEqual(ids);
    // The search texts made once per catalogue give the same rows.
    expect(matrix_rows(items, terminals, filters, idx, matrix_search_keys(items)).map((i) => i.id)).toEqual(ids);
  });
});

describe('backups', () => {
  it('groups consecutive backups by day, an empty date under "unknown"', () => {
    const b = (id: string, createdAt: string) => ({ id, createdAt }) as BackupEntry;
    const groups = backup_day_groups([
      b('1', '2025-03-02T10:00:00Z'),
      b('2', '2025-03-02T08:00:00Z'),
      b('3', '2025-03-01T23:00:00Z'),
      b('4', ''),
    ]);
    expect(groups.map((g) => [g.day, g.backups.map((x) => x.id)])).toEqual([
      ['2025-03-02', ['1', '2']],
      ['2025-03-01', ['3']],
      ['unknown', ['4']],
    ]);
  });
});
