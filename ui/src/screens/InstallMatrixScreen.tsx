// Every catalogue item against every terminal: what is installed where, in which version, and what
// waits for an update; a menu on each cell acts on that one pair.
import { Grid3X3, MonitorSmartphone, PackageSearch, RefreshCw, Search } from 'lucide-react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Fragment, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useAnnounced } from '../components/announce';

import { ItemPicture, PlatformChip } from '../components/installs/bits';
import { MatrixCell } from '../components/installs/MatrixCell';
import { useKeepFocusedRow, useOverscanAfterPaint } from '../components/windowing';
import { Button, EmptyState, Skeleton, TextInput, cx } from '../components/ui';
import { cell_state, terminal_column_name, type CellState, type PairIndexes } from '../installs/rules';
import { useInstallMatrix } from '../installs/use_install_matrix';
import type { ListingItem, TerminalInfo } from '../lib/types';

function Segmented<T extends string>({
  label,
  value,
  choices,
  onChange,
  testid,
}: {
  label: string;
  value: T;
  choices: Array<[T, string]>;
  onChange: (v: T) => void;
  testid: string;
}) {
  return (
    <div className="flex items-center gap-2 text-[12px]" data-testid={testid}>
      <span className="shrink-0 text-[var(--zrv-text-muted)]">{label}:</span>
      <div className="inline-flex rounded-md border border-[var(--zrv-border-default)] bg-[var(--zrv-bg-surface)] p-0.5">
        {choices.map(([v, text]) => (
          <button
            key={v}
            type="button"
            aria-pressed={value === v}
            onClick={() => onChange(v)}
            data-value={v}
            className={cx(
              'h-7 whitespace-nowrap rounded px-2.5 transition-colors',
              value === v
                ? 'bg-[var(--zrv-accent)] text-white'
                : 'text-[var(--zrv-text-secondary)] hover:bg-[var(--zrv-bg-hover)]',
            )}
          >
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

function ColumnHeader({ terminal }: { terminal: TerminalInfo }) {
  const name = terminal_column_name(terminal);
  return (
    <div className="flex min-w-0 flex-col items-center gap-1">
      <div className="flex max-w-full items-center gap-1.5">
        <PlatformChip platform={terminal.platform} />
        <span className="min-w-0 truncate text-[12px] font-semibold" title={name}>
          {name}
        </span>
      </div>
      {terminal.isRunning && (
        <span
          className="inline-flex items-center gap-1 text-[10px] font-normal text-[var(--zrv-success)]"
          data-testid="matrix-running"
        >
          <span className="zrv-pulse-settle h-1.5 w-1.5 rounded-full bg-[var(--zrv-success)]" aria-hidden />
          running
        </span>
      )}
    </div>
  );
}

function RowHeader({ item }: { item: ListingItem }) {
  const platforms = item.platforms ?? [];
  return (
    <div className="flex min-w-0 items-center gap-2.5">
      <ItemPicture url={item.thumbnailUrl} size={32} />
      <div className="min-w-0">
        <div className="truncate text-[13px] font-medium" title={item.nameZh}>
          {item.nameZh}
        </div>
        <div className="truncate text-[11px] text-[var(--zrv-text-muted)]">
          v{item.version}
          {platforms.length > 0 && ` · ${platforms.join(' / ')}`}
        </div>
      </div>
    </div>
  );
}

/** The focusable part of a cell of the grid, when its row is on the page. */
function cell_element(grid: HTMLElement, row: number, col: number): HTMLElement | null {
  return grid.querySelector<HTMLElement>(`tr[data-index="${row}"] td[data-col="${col}"] [data-testid="matrix-cell"]`);
}

function header_height(grid: HTMLElement): number {
  return grid.querySelector('thead')?.getBoundingClientRect().height ?? 0;
}

/** Scrolls the grid just enough that `el` shows below the sticky header row and right of the sticky first column. */
function reveal(grid: HTMLElement, el: HTMLElement): void {
  const box = grid.getBoundingClientRect();
  const cellBox = (el.closest('td') ?? el).getBoundingClientRect();
  const top = box.top + header_height(grid);
  const bottom = box.top + grid.clientHeight;
  if (cellBox.top < top) grid.scrollTop -= top - cellBox.top;
  else if (cellBox.bottom > bottom) grid.scrollTop += cellBox.bottom - bottom;
  const left = box.left + (grid.querySelector('thead th')?.getBoundingClientRect().width ?? 0);
  const right = box.left + grid.clientWidth;
  if (cellBox.left < left) grid.scrollLeft -= left - cellBox.left;
  else if (cellBox.right > right) grid.scrollLeft += cellBox.right - right;
}

// How long a cell reached by the keyboard is kept in view while the rows around it settle.
const MAX_SETTLE_FRAMES = 60;

/**
 * Reveals `el` again over the next frames while the rows around it are measured: a row scrolled to
 * from its estimated place moves once the rows before it are drawn at their real heights. Ends once
 * the cell has stayed in place for two frames, the focus leaves it or the user scrolls the grid.
 */
function keep_revealed(grid: HTMLElement, el: HTMLElement): void {
  const events = ['wheel', 'pointerdown', 'touchstart'] as const;
  let frames = 0;
  let still = 0;
  let last = Number.NaN;
  const stop = () => {
    frames = MAX_SETTLE_FRAMES;
  };
  for (const name of events) grid.addEventListener(name, stop, { passive: true });
  const step = () => {
    if (frames++ >= MAX_SETTLE_FRAMES || still >= 2 || document.activeElement !== el || !el.isConnected) {
      for (const name of events) grid.removeEventListener(name, stop);
      return;
    }
    reveal(grid, el);
    const top = el.getBoundingClientRect().top;
    still = top === last ? still + 1 : 0;
    last = top;
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

type CellProps = ReturnType<ReturnType<typeof useInstallMatrix>['cell']>;

const ROW_HEIGHT = 48;
// Rows beyond the visible ones on each side: a small catalogue fits whole, a large one stays cheap.
const OVERSCAN_ROWS = 12;
// The grid's scroll area is at most the window's height less this (its style below).
const GRID_OFFSET = 280;

/**
 * The table of items against terminals. Only the rows near the visible part of its scroll area are on
 * the page; two spacer rows stand for the others, so the scroll height, the sticky header row and the
 * sticky first column behave as for the whole table.
 */
function MatrixGrid({
  rows,
  terminals,
  index,
  cell,
  filterKey,
}: {
  rows: readonly ListingItem[];
  terminals: readonly TerminalInfo[];
  index: PairIndexes;
  /** Changes with the search and the filters: new results are shown from their first row. */
  filterKey: string;
  cell: (item: ListingItem, terminal: TerminalInfo, state: CellState) => CellProps;
}) {
  const { t } = useTranslation();
  const area = useRef<HTMLDivElement>(null);
  // The first frame draws only the rows in view, placed for the largest the scroll area can be, so
  // they are on the page in the grid's first render; the rows around them follow after its paint.
  const overscan = useOverscanAfterPaint(OVERSCAN_ROWS);
  // The row of the focused cell stays on the page when the grid scrolls away from it (by the wheel),
  // so the focus is not dropped with it.
  const focusKeeper = useKeepFocusedRow();
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => area.current,
    estimateSize: () => ROW_HEIGHT,
    overscan,
    rangeExtractor: focusKeeper.rangeExtractor,
    getItemKey: (i) => rows[i].id,
    initialRect: { width: window.innerWidth, height: Math.max(ROW_HEIGHT, window.innerHeight - GRID_OFFSET) },
  });
  const lastFilter = useRef(filterKey);
  useLayoutEffect(() => {
    if (lastFilter.current === filterKey) return;
    lastFilter.current = filterKey;
    virtual.scrollToOffset(0);
  }, [filterKey, virtual]);
  // The cell the keyboard moves to once its row is on the page.
  const pending = useRef<{ row: number; col: number } | null>(null);
  useLayoutEffect(() => {
    const want = pending.current;
    if (!want || !area.current) return;
    const target = cell_element(area.current, want.row, want.col);
    if (!target) return;
    pending.current = null;
    target.focus({ preventScroll: true });
    reveal(area.current, target);
    keep_revealed(area.current, target);
  });

  const onKeyDown = (e: KeyboardEvent<HTMLTableElement>) => {
    const grid = area.current;
    const from = e.target instanceof HTMLElement ? e.target.closest<HTMLElement>('td[data-col]') : null;
    if (!grid || !from || e.altKey || e.metaKey) return;
    const row = Number(from.parentElement?.dataset.index);
    const col = Number(from.dataset.col);
    const last = rows.length - 1;
    const page = Math.max(1, Math.floor((grid.clientHeight - header_height(grid)) / ROW_HEIGHT) - 1);
    const moves: Record<string, [number, number]> = {
      ArrowUp: [row - 1, col],
      ArrowDown: [row + 1, col],
      ArrowLeft: [row, col - 1],
      ArrowRight: [row, col + 1],
      PageUp: [row - page, col],
      PageDown: [row + page, col],
      Home: e.ctrlKey ? [0, 0] : [row, 0],
      End: e.ctrlKey ? [last, terminals.length - 1] : [row, terminals.length - 1],
    };
    const move = moves[e.key];
    if (!move || (e.ctrlKey && e.key !== 'Home' && e.key !== 'End')) return;
    e.preventDefault();
    const to = {
      row: Math.min(Math.max(move[0], 0), last),
      col: Math.min(Math.max(move[1], 0), terminals.length - 1),
    };
    if (to.row === row && to.col === col) return;
    const target = cell_element(grid, to.row, to.col);
    if (target) {
      target.focus({ preventScroll: true });
      reveal(grid, target);
      return;
    }
    // The row is not on the page: scroll it into view ourselves, below the sticky header or at the
    // bottom edge, and focus it once it is drawn. (The virtualizer's own scroll to an index places rows
    // without the header and keeps correcting to that place while rows are measured, which can leave
    // the focused cell cut off at the bottom.)
    pending.current = to;
    const item = virtual.measurementsCache[to.row];
    if (item) grid.scrollTop = to.row < row ? item.start : header_height(grid) + item.end - grid.clientHeight;
  };

  const shown = virtual.getVirtualItems();
  const after = shown.length > 0 ? virtual.getTotalSize() - shown[shown.length - 1].end : 0;

  return (
    <div
      ref={area}
      className="zrv-card mt-4 overflow-auto p-0"
      style={{ maxHeight: `calc(100vh - ${GRID_OFFSET}px)` }}
      data-testid="matrix-grid"
      data-cell-menu-area
      data-overscan={overscan}
    >
      <table
        className="w-max min-w-full border-separate border-spacing-0 text-[13px]"
        aria-label={t('a11y.matrix_grid')}
        aria-rowcount={rows.length + 1}
        onKeyDown={onKeyDown}
        onFocus={(e) => {
          focusKeeper.onFocus(e);
          // A cell reached by Tab or Shift+Tab is shown below the sticky header and beside the
          // sticky first column, not under them.
          if (area.current && e.target instanceof HTMLElement && e.target.closest('td')) reveal(area.current, e.target);
        }}
        onBlur={focusKeeper.onBlur}
      >
        <thead>
          <tr aria-rowindex={1}>
            <th
              scope="col"
              className="sticky left-0 top-0 z-30 w-64 min-w-64 border-b border-r border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-elevated)] px-4 py-2.5 text-left text-[12px] font-semibold text-[var(--zrv-text-muted)]"
            >
              {t('matrix.col_indicator')}
            </th>
            {terminals.map((terminal) => (
              <th
                key={terminal.id}
                scope="col"
                data-terminal-id={terminal.id}
                className="sticky top-0 z-20 w-36 min-w-36 max-w-44 border-b border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-elevated)] px-2 py-2.5"
              >
                <ColumnHeader terminal={terminal} />
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {shown.map((row, n) => {
            // A spacer stands for the rows not on the page before this one: those above the first,
            // and those between a kept focused row and the rows in view.
            const gap = row.start - (n > 0 ? shown[n - 1].end : 0);
            const item = rows[row.index];
            const shade = row.index % 2 === 1 ? 'bg-[var(--zrv-bg-base)]' : 'bg-[var(--zrv-bg-surface)]';
            return (
              <Fragment key={row.key}>
                {gap > 0 && <tr aria-hidden style={{ height: gap }} />}
                <tr
                  ref={virtual.measureElement}
                  data-index={row.index}
                  data-testid="matrix-row"
                  data-item-id={item.id}
                  aria-rowindex={row.index + 2}
                >
                  <th
                    scope="row"
                    className={cx(
                      'sticky left-0 z-10 w-64 min-w-64 max-w-64 border-r border-[var(--zrv-border-subtle)] px-4 py-2 text-left font-normal',
                      shade,
                    )}
                  >
                    <RowHeader item={item} />
                  </th>
                  {terminals.map((terminal, col) => (
                    <td
                      key={terminal.id}
                      className={cx('px-2 py-2 text-center', shade)}
                      data-terminal-id={terminal.id}
                      data-col={col}
                    >
                      <MatrixCell {...cell(item, terminal, cell_state(item, terminal, index))} />
                    </td>
                  ))}
                </tr>
              </Fragment>
            );
          })}
          {after > 0 && <tr aria-hidden style={{ height: after }} />}
        </tbody>
      </table>
    </div>
  );
}

export function InstallMatrixScreen() {
  const { t } = useTranslation();
  const { loading, catalogue, terminals, rows, index, filters, filterKey, refreshing, refresh, cell, goToTerminals } =
    useInstallMatrix();
  // A search or filter's new row count is read out; the focus stays in the filter bar.
  useAnnounced(t('matrix.subtitle', { rows: rows.length, cols: terminals.length }));

  const header = (rowCount: number, colCount: number) => (
    <div className="flex flex-wrap items-start justify-between gap-3">
      <div className="min-w-0">
        <h1 className="flex items-center gap-2 text-xl font-semibold tracking-tight">
          <Grid3X3 size={20} className="text-[var(--zrv-accent)]" aria-hidden />
          {t('matrix.title')}
        </h1>
        <p className="mt-1 text-[13px] text-[var(--zrv-text-muted)]" data-testid="matrix-subtitle">
          {t('matrix.subtitle', { rows: rowCount, cols: colCount })}
        </p>
      </div>
      <Button
        variant="secondary"
        busy={refreshing}
        onClick={() => void refresh()}
        data-testid="matrix-refresh"
      >
        <RefreshCw size={15} className={refreshing ? 'animate-spin' : undefined} aria-hidden />
        {t('common.refresh')}
      </Button>
    </div>
  );

  const page = (children: ReactNode) => (
    <div className="mx-auto max-w-7xl px-6 py-6" data-testid="matrix-screen">
      {children}
    </div>
  );

  if (loading) {
    return (
      <div className="mx-auto max-w-7xl space-y-4 px-6 py-6" data-testid="matrix-loading">
        <Skeleton className="h-8 w-56" />
        <Skeleton className="h-10 w-full" />
        <Skeleton className="h-80 w-full" />
      </div>
    );
  }
  if (terminals.length === 0) {
    return page(
      <>
        {header(0, 0)}
        <div className="zrv-card mt-5">
          <EmptyState
            icon={<MonitorSmartphone size={28} />}
            title={t('matrix.no_terminals_title')}
            description={t('matrix.no_terminals_description')}
            action={<Button onClick={goToTerminals}>{t('matrix.go_to_terminals')}</Button>}
          />
        </div>
      </>,
    );
  }
  if (catalogue.length === 0) {
    return page(
      <>
        {header(0, terminals.length)}
        <div className="zrv-card mt-5">
          <EmptyState
            icon={<PackageSearch size={28} />}
            title={t('matrix.no_indicators_title')}
            description={t('matrix.no_indicators_description')}
          />
        </div>
      </>,
    );
  }

  return page(
    <>
      {header(rows.length, terminals.length)}
      <div className="mt-4 flex flex-wrap items-center gap-x-5 gap-y-2">
        <div className="relative w-full max-w-xs">
          <Search
            size={15}
            className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-[var(--zrv-text-muted)]"
            aria-hidden
          />
          <TextInput
            value={filters.search}
            onChange={(e) => filters.setSearch(e.target.value)}
            placeholder={t('matrix.search_placeholder')}
            className="pl-9"
            data-testid="matrix-search"
          />
        </div>
        <Segmented
          label={t('matrix.filter_platform')}
          value={filters.platform}
          onChange={filters.setPlatform}
          choices={[
            ['all', t('matrix.all')],
            ['MT4', 'MT4'],
            ['MT5', 'MT5'],
          ]}
          testid="matrix-filter-platform"
        />
        <Segmented
          label={t('matrix.filter_state')}
          value={filters.state}
          onChange={filters.setState}
          choices={[
            ['all', t('matrix.all')],
            ['upgradable', t('matrix.only_upgradable')],
            ['not_installed', t('matrix.only_missing')],
          ]}
          testid="matrix-filter-state"
        />
      </div>

      {rows.length === 0 ? (
        <div className="zrv-card mt-4">
          <EmptyState
            icon={<Search size={28} />}
            title={t('matrix.filter_empty_title')}
            description={t('matrix.filter_empty_description')}
          />
        </div>
      ) : (
        <MatrixGrid rows={rows} terminals={terminals} index={index} cell={cell} filterKey={filterKey} />
      )}
    </>,
  );
}
