// The flow of a matrix cell's menu: where it floats, when it closes, and how the keyboard moves in it.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';

export const MENU_WIDTH = 208;

/**
 * Whether the middle of a cell shows inside its grid's scroll area, outside the sticky header row and
 * first column that are drawn over the rows scrolled beneath them.
 */
function cell_in_view(el: HTMLElement): boolean {
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  if (x < 0 || y < 0 || x > window.innerWidth || y > window.innerHeight) return false;
  const area = el.closest<HTMLElement>('[data-cell-menu-area]');
  if (!area) return true;
  const a = area.getBoundingClientRect();
  const header = area.querySelector('thead')?.getBoundingClientRect().bottom ?? a.top;
  const rowHead = el.closest('tr')?.querySelector('th')?.getBoundingClientRect().right ?? a.left;
  return y >= Math.max(a.top, header) && y <= a.bottom && x >= Math.max(a.left, rowHead) && x <= a.right;
}

function entries(menu: HTMLElement | null): HTMLElement[] {
  return menu ? [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])')] : [];
}

/**
 * A cell's menu floats above the page (the grid would clip it) next to its cell, and follows the cell
 * while the page scrolls; once the cell scrolls out of the grid's view the menu closes, rather than
 * hang over the header or the title. Opening moves the focus to the first entry; arrows, Home and End
 * move between entries; Escape and Tab close it and give the focus back to the cell.
 */
export function useCellMenu(open: boolean, onClose: () => void) {
  const cell = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    if (!open) {
      setAt(null);
      return;
    }
    const place = () => {
      const el = cell.current;
      if (!el) return;
      if (!cell_in_view(el)) {
        close.current();
        return;
      }
      const r = el.getBoundingClientRect();
      const height = menu.current?.offsetHeight ?? 180;
      const above = r.bottom + 4 + height > window.innerHeight && r.top - 4 - height > 0;
      const left = Math.max(8, Math.min(r.left + r.width / 2 - MENU_WIDTH / 2, window.innerWidth - MENU_WIDTH - 8));
      setAt({ left, top: above ? r.top - 4 - height : r.bottom + 4 });
    };
    place();
    window.addEventListener('scroll', place, true);
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    };
  }, [open]);

  // Once placed, the menu takes the focus (a fixed element: focusing it scrolls nothing).
  const placed = at !== null;
  useEffect(() => {
    if (open && placed) entries(menu.current)[0]?.focus({ preventScroll: true });
  }, [open, placed]);

  const back_to_cell = () => cell.current?.focus({ preventScroll: true });

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      const target = e.target as Node;
      if (cell.current?.contains(target) || menu.current?.contains(target)) return;
      close.current();
    };
    const escape = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      close.current();
      back_to_cell();
    };
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [open]);

  const onMenuKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    const list = entries(menu.current);
    const now = list.indexOf(document.activeElement as HTMLElement);
    let next: number;
    if (e.key === 'ArrowDown') next = (now + 1) % list.length;
    else if (e.key === 'ArrowUp') next = (now - 1 + list.length) % list.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = list.length - 1;
    else if (e.key === 'Tab') {
      e.preventDefault();
      close.current();
      back_to_cell();
      return;
    } else return;
    e.preventDefault();
    list[next]?.focus({ preventScroll: true });
  };

  /** An entry's action, run with the focus given back to its cell first (the menu goes away). */
  const entry =
    (action: () => void) =>
    (): void => {
      back_to_cell();
      action();
    };

  return { cell, menu, at, onMenuKeyDown, entry };
}
