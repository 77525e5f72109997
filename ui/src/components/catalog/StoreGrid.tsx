// A listing's grid of cards. A catalogue can hold thousands of items: only the grid rows near the
// visible part of the screen are put on the page, so showing, sorting or filtering costs the same
// for 20 items as for 2,000.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useRef } from 'react';

import { download_count_of } from '../../catalog/rules';
import type { IndicatorSummary } from '../../lib/types';
import { grid_columns, useKeepFocusedRow, useListPlacement } from '../windowing';
import { StoreCard } from './StoreCard';

const ROW_ESTIMATE = 330;
const ROW_GAP = 16;
// Rows beyond the visible ones on each side: enough that Tab and scrolling never meet an empty row.
const OVERSCAN_ROWS = 3;

export function StoreGrid({
  items,
  counts,
  detailBasePath,
  onInstallClick,
}: {
  items: readonly IndicatorSummary[];
  counts: ReadonlyMap<string, number>;
  detailBasePath: string;
  onInstallClick: (item: IndicatorSummary) => void;
}) {
  const grid = useRef<HTMLDivElement>(null);
  const { scroller, offset, width } = useListPlacement(grid);
  const columns = grid_columns(width);
  const rowCount = Math.ceil(items.length / columns);
  const focus = useKeepFocusedRow();

  const rows = useVirtualizer({
    count: rowCount,
    getScrollElement: () => scroller,
    estimateSize: () => ROW_ESTIMATE,
    gap: ROW_GAP,
    overscan: OVERSCAN_ROWS,
    scrollMargin: offset,
    rangeExtractor: focus.rangeExtractor,
  });

  return (
    <div
      ref={grid}
      className="relative w-full"
      style={{ height: rows.getTotalSize() }}
      data-testid="store-grid"
      data-columns={columns}
      onFocus={focus.onFocus}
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
            />
          ))}
        </div>
      ))}
    </div>
  );
}
