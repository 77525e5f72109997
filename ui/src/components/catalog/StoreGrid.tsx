// A listing's grid of cards. A catalogue can hold thousands of items: only the grid rows near the
// visible part of the screen are put on the page, so showing, sorting or filtering costs the same
// for 20 items as for 2,000.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useRef, useState } from 'react';

import { download_count_of } from '../../catalog/rules';
import { next_paint } from '../../lib/startup';
import type { IndicatorSummary } from '../../lib/types';
import { grid_columns, useKeepFocusedRow, useListPlacement } from '../windowing';
import { StoreCard } from './StoreCard';

const ROW_ESTIMATE = 330;
const ROW_GAP = 16;
// Rows beyond the visible ones on each side: enough that Tab and scrolling never meet an empty row.
const OVERSCAN_ROWS = 3;

interface GridProps {
  items: readonly IndicatorSummary[];
  counts: ReadonlyMap<string, number>;
  detailBasePath: string;
  onInstallClick: (item: IndicatorSummary) => void;
}

export function StoreGrid(props: GridProps) {
  const grid = useRef<HTMLDivElement>(null);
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
      {scroller && width > 0 && (
        <GridRows {...props} scroller={scroller} offset={offset} columns={columns} rowCount={rowCount} />
      )}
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
}: GridProps & { scroller: HTMLElement; offset: number; columns: number; rowCount: number }) {
  const focus = useKeepFocusedRow();
  // The first frame draws only the rows in view, so the cards the user sees come sooner (on the
  // program's first start they wait for the catalogue); the rows around them follow after its paint.
  const [overscan, setOverscan] = useState(0);
  useEffect(() => {
    let live = true;
    void next_paint().then(() => live && setOverscan(OVERSCAN_ROWS));
    return () => {
      live = false;
    };
  }, []);
  const rows = useVirtualizer({
    count: rowCount,
    getScrollElement: () => scroller,
    estimateSize: () => ROW_ESTIMATE,
    gap: ROW_GAP,
    overscan,
    scrollMargin: offset,
    rangeExtractor: focus.rangeExtractor,
    // The scroller as it is now, so the first rows drawn are already the ones in view.
    initialRect: { width: scroller.clientWidth, height: scroller.clientHeight },
    initialOffset: () => scroller.scrollTop,
  });

  return (
    <div
      className="relative w-full"
      style={{ height: rows.getTotalSize() }}
      data-overscan={overscan}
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
