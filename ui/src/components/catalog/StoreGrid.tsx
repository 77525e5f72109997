// A listing's grid of cards. A catalogue can hold thousands of items: only the grid rows near the
// visible part of the screen are put on the page, so showing, sorting or filtering costs the same
// for 20 items as for 2,000.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useLayoutEffect, useRef, type FocusEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation } from 'react-router';

import { download_count_of } from '../../catalog/rules';
import type { ListingItem } from '../../lib/types';
import { Skeleton } from '../ui';
import { grid_columns, useKeepFocusedRow, useKeepTopItem, useListPlacement, useOverscanAfterPaint } from '../windowing';
import { take_opened_card } from './card_focus';
import { StoreCard } from './StoreCard';

const ROW_GAP = 16;
// A card is its 16:10 picture (inside the card's 1 px border) above a body of fixed line heights.
const CARD_BORDER = 2;
const CARD_BODY_HEIGHT = 167;
// Rows beyond the visible ones on each side: enough that Tab and scrolling never meet an empty row.
const OVERSCAN_ROWS = 3;
const SKELETON_CARDS = 8;

/**
 * A grid row's height for the grid's width, as the cards will measure: rows placed at their real
 * height from the start are not moved and drawn again once measured.
 */
function estimated_row_height(width: number, columns: number): number {
  const card = (width - ROW_GAP * (columns - 1)) / columns;
  return Math.max(1, Math.round(((card - CARD_BORDER) * 10) / 16 + CARD_BODY_HEIGHT));
}

interface GridProps {
  items: readonly ListingItem[];
  counts: ReadonlyMap<string, number>;
  detailBasePath: string;
  onInstallClick: (item: ListingItem) => void;
  /** While the catalogue loads the grid shows placeholder cards. */
  loading?: boolean;
}

export function StoreGrid({ loading = false, ...props }: GridProps) {
  const grid = useRef<HTMLDivElement>(null);
  // The grid stays on the page from the placeholder cards to the first real ones, so its place and
  // width are known before the catalogue arrives and its first rows are laid out only once.
  const { scroller, offset, width } = useListPlacement(grid);
  const columns = grid_columns(width);
  const rowCount = Math.ceil(props.items.length / columns);
  // The rows wait for the grid's width and scrolling ancestor (read before the first paint): drawn
  // before, the window would start out empty and its rows come in two passes, each one laid out.
  return (
    <div
      ref={grid}
      className="relative w-full"
      data-testid="store-grid"
      data-columns={columns}
    >
      {loading ? (
        <GridSkeleton columns={columns} />
      ) : (
        scroller &&
        width > 0 && (
          <GridRows
            {...props}
            scroller={scroller}
            offset={offset}
            columns={columns}
            rowCount={rowCount}
            rowHeight={estimated_row_height(width, columns)}
          />
        )
      )}
    </div>
  );
}

function GridSkeleton({ columns }: { columns: number }) {
  return (
    <div
      className="grid gap-4"
      style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}
      data-testid="store-skeleton"
    >
      {Array.from({ length: SKELETON_CARDS }, (_, i) => (
        <div key={i} className="zrv-card overflow-hidden">
          <Skeleton className="aspect-[16/10] w-full rounded-none" />
          <div className="space-y-2 p-3">
            <Skeleton className="h-4 w-3/4" />
            <Skeleton className="h-3 w-1/2" />
            <Skeleton className="h-8 w-full" />
          </div>
        </div>
      ))}
    </div>
  );
}

function GridRows({
  items,
  counts,
  detailBasePath,
  onInstallClick,
  scroller,
  offset,
  columns,
  rowCount,
  rowHeight,
}: GridProps & { scroller: HTMLElement; offset: number; columns: number; rowCount: number; rowHeight: number }) {
  const focus = useKeepFocusedRow();
  const { i18n } = useTranslation();
  // The first frame draws only the rows in view, so the cards the user sees come sooner (on the
  // program's first start they wait for the catalogue); the rows around them follow after its paint.
  const overscan = useOverscanAfterPaint(OVERSCAN_ROWS);
  const rows = useVirtualizer({
    count: rowCount,
    getScrollElement: () => scroller,
    estimateSize: () => rowHeight,
    gap: ROW_GAP,
    overscan,
    scrollMargin: offset,
    rangeExtractor: focus.rangeExtractor,
    // The scroller as it is now, so the first rows drawn are already the ones in view.
    initialRect: { width: scroller.clientWidth, height: scroller.clientHeight },
    initialOffset: () => scroller.scrollTop,
  });
  useKeepTopItem(scroller, { offset, columns, stride: rowHeight + ROW_GAP }, () => rows.measure());

  // The card that had the focus, and the one to give it back to: after a visit to an item's page, or
  // when a new column count put every card into another row (and so drew it anew).
  const { pathname } = useLocation();
  const focusedCard = useRef<string | null>(null);
  const refocus = useRef<string | null>(null);
  const shownColumns = useRef(columns);
  const bringBack = (id: string | null, align: 'center' | 'auto') => {
    const index = id === null ? -1 : items.findIndex((i) => i.id === id);
    if (index < 0) return;
    refocus.current = id;
    rows.scrollToIndex(Math.floor(index / columns), { align });
  };
  useLayoutEffect(() => {
    if (shownColumns.current === columns) return;
    shownColumns.current = columns;
    const active = document.activeElement;
    if (active === null || active === document.body) bringBack(focusedCard.current, 'auto');
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new column count moves the cards
  }, [columns]);
  useEffect(() => {
    bringBack(take_opened_card(pathname), 'center');
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, on arriving at the listing
  }, []);
  useLayoutEffect(() => {
    const id = refocus.current;
    if (id === null) return;
    const link = scroller.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(id)}"] [data-card-open]`);
    if (!link) return;
    refocus.current = null;
    link.focus({ preventScroll: true });
  });
  const onFocus = (e: FocusEvent<HTMLElement>) => {
    focus.onFocus(e);
    focusedCard.current = (e.target as HTMLElement).closest<HTMLElement>('[data-item-id]')?.dataset.itemId ?? null;
  };

  return (
    <div
      className="relative w-full"
      style={{ height: rows.getTotalSize() }}
      data-overscan={overscan}
      onFocus={onFocus}
      onBlur={focus.onBlur}
    >
      {rows.getVirtualItems().map((row) => (
        <div
          key={row.key}
          ref={rows.measureElement}
          data-index={row.index}
          className="absolute inset-x-0 top-0 grid gap-4"
          style={{
            gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
            transform: `translateY(${row.start - offset}px)`,
          }}
        >
          {items.slice(row.index * columns, row.index * columns + columns).map((item) => (
            <StoreCard
              key={item.id}
              item={item}
              detailBasePath={detailBasePath}
              downloadCount={download_count_of(item, counts)}
              onInstallClick={onInstallClick}
              language={i18n.language}
            />
          ))}
        </div>
      ))}
    </div>
  );
}
