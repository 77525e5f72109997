// Helpers for the windowed lists: only the rows near the visible part of a long list are put on the page.
import { defaultRangeExtractor, type Range } from '@tanstack/react-virtual';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FocusEvent, type RefObject } from 'react';

import { next_paint } from '../lib/startup';

/** The nearest ancestor that scrolls vertically, else the document's scrolling element. */
export function scroll_parent(el: HTMLElement | null): HTMLElement | null {
  for (let node = el?.parentElement ?? null; node; node = node.parentElement) {
    const { overflowY } = getComputedStyle(node);
    if (overflowY === 'auto' || overflowY === 'scroll') return node;
  }
  return (document.scrollingElement as HTMLElement | null) ?? null;
}

/** Cards per grid row for a container width: two, three or four as the room grows. */
export function grid_columns(width: number): number {
  if (width >= 1200) return 4;
  if (width >= 720) return 3;
  return 2;
}

/**
 * Where a list starts inside its scrolling ancestor, and that ancestor's width-driven column count;
 * both are read again whenever the list or its ancestor changes size.
 */
export function useListPlacement(list: RefObject<HTMLElement | null>) {
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [offset, setOffset] = useState(0);
  const [width, setWidth] = useState(0);

  useLayoutEffect(() => {
    const el = list.current;
    const parent = scroll_parent(el);
    setScroller(parent);
    if (!el || !parent) return;
    const measure = () => {
      const top = el.getBoundingClientRect().top - parent.getBoundingClientRect().top + parent.scrollTop;
      setOffset(Math.round(top));
      setWidth(el.clientWidth);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    observer.observe(parent);
    if (parent.firstElementChild) observer.observe(parent.firstElementChild);
    return () => observer.disconnect();
  }, [list]);

  return { scroller, offset, width };
}

/**
 * Keeps the row that holds the keyboard focus on the page while it scrolls out of view, so focus is
 * never dropped with its row. Returns the range extractor and the focus handlers for the list.
 */
export function useKeepFocusedRow() {
  const focused = useRef<number | null>(null);
  const rangeExtractor = useCallback((range: Range) => {
    const rows = defaultRangeExtractor(range);
    const keep = focused.current;
    if (keep === null || keep >= range.count || rows.includes(keep)) return rows;
    return [...rows, keep].sort((a, b) => a - b);
  }, []);
  const onFocus = useCallback((e: FocusEvent<HTMLElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>('[data-index]');
    focused.current = row ? Number(row.dataset.index) : null;
  }, []);
  const onBlur = useCallback((e: FocusEvent<HTMLElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) focused.current = null;
  }, []);
  return { rangeExtractor, onFocus, onBlur };
}

/**
 * The overscan of a windowed list: none in its first frame, so the rows in view come sooner, then
 * `rows` once that frame has been painted.
 */
export function useOverscanAfterPaint(rows: number): number {
  const [overscan, setOverscan] = useState(0);
  useEffect(() => {
    let live = true;
    void next_paint().then(() => live && setOverscan(rows));
    return () => {
      live = false;
    };
  }, [rows]);
  return overscan;
}

/**
 * Keeps the user's place in a windowed grid whose column count follows its width: when the columns
 * or the row height change, the item that was at the top of the view is scrolled back to the top
 * (a kept pixel offset would show rows far from it), as far into its row as before. `remeasure`
 * drops the row heights measured for the old width.
 */
export function useKeepTopItem(
  scroller: HTMLElement,
  layout: { offset: number; columns: number; stride: number },
  remeasure: () => void,
) {
  const current = useRef(layout);
  // The first item of the row at the top of the view, and how far into its row the view starts.
  const anchor = useRef({ item: 0, into: 0 });

  useEffect(() => {
    const record = () => {
      const { offset, columns, stride } = current.current;
      const y = Math.max(0, scroller.scrollTop - offset);
      const row = Math.floor(y / stride);
      anchor.current = { item: row * columns, into: (y - row * stride) / stride };
    };
    record();
    scroller.addEventListener('scroll', record, { passive: true });
    return () => scroller.removeEventListener('scroll', record);
  }, [scroller]);

  const { offset, columns, stride } = layout;
  useLayoutEffect(() => {
    const before = current.current;
    current.current = { offset, columns, stride };
    if (before.columns === columns && before.stride === stride) return;
    remeasure();
    const { item, into } = anchor.current;
    if (item === 0 && into === 0) return;
    const row = Math.floor(item / columns);
    scroller.scrollTop = offset + (row + into) * stride;
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new layout moves the view
  }, [scroller, offset, columns, stride]);
}
