// Where the keyboard focus goes when the control that held it is taken off the page (a row that an
// uninstall removes, a dialog that closes over a screen that changed, a button a screen swaps for a
// result). Left alone, the browser drops the focus to the document, and the next Tab starts again at
// the window's title bar. Instead the focus moves to the nearest place that is still there: the
// control that followed the lost one in its list, else the first control of the nearest part that
// still stands, else the screen's heading.

const FOCUSABLE =
  'a[href],button:not([disabled]),input:not([disabled]),select:not([disabled]),textarea:not([disabled]),' +
  '[tabindex]:not([tabindex="-1"])';

/** An element with the sibling that followed it, from the focused element up to the body. */
type Chain = Array<[Element, Element | null]>;

// Recorded when an element takes the focus: by the time it is gone, its place in the page is too.
const chains = new WeakMap<Element, Chain>();
let last: HTMLElement | null = null;
let started = false;
// A control that went while its action ran and may come back (its card, re-sorted, drawn anew a
// moment later): while the focus still rests where it was put instead, it goes back to the control.
const FOLLOW_MS = 15000;
let follow: { lost: Element; chain: Chain; placed: Element | null; until: number } | null = null;

function chain_of(el: Element): Chain {
  const out: Chain = [];
  for (let node: Element | null = el; node && node !== document.body; node = node.parentElement) {
    out.push([node, node.nextElementSibling]);
  }
  return out;
}

function usable(el: Element): el is HTMLElement {
  return el instanceof HTMLElement && el.isConnected && !el.closest('[inert],[aria-hidden="true"]') && el.getClientRects().length > 0;
}

function first_focusable(root: Element): HTMLElement | null {
  if (root.matches(FOCUSABLE) && usable(root)) return root as HTMLElement;
  for (const el of root.querySelectorAll(FOCUSABLE)) if (usable(el)) return el;
  return null;
}

/** The screen's heading (made focusable from script only), else the screen area itself. */
function screen_start(): HTMLElement | null {
  const main = document.querySelector<HTMLElement>('main#screen');
  if (!main) return null;
  const heading = main.querySelector<HTMLElement>('h1');
  const target = heading ?? main;
  if (!target.hasAttribute('tabindex')) target.tabIndex = -1;
  return target;
}

const IDENTITY = ['data-item-id', 'data-indicator-id', 'data-terminal-id'];

/**
 * The same control drawn anew elsewhere: a list that re-sorts puts an item's card at its new place
 * as a new element. Known by its test id inside the elements that name it, up to the one that names
 * the catalogue item (a terminal alone names many rows).
 */
function same_control(lost: Element, chain: Chain): HTMLElement | null {
  const id = lost.getAttribute('data-testid');
  if (!id) return null;
  const parts = [`[data-testid="${CSS.escape(id)}"]`];
  for (const [el] of chain.slice(1)) {
    const attrs = IDENTITY.filter((a) => el.hasAttribute(a));
    if (attrs.length === 0) continue;
    parts.unshift(attrs.map((a) => `[${a}="${CSS.escape(el.getAttribute(a) ?? '')}"]`).join(''));
    if (!attrs.includes('data-item-id') && !attrs.includes('data-indicator-id')) continue;
    const found = document.querySelector(parts.join(' '));
    return found && found !== lost && usable(found) ? found : null;
  }
  return null;
}

/** Moves the focus from a lost element to the nearest sensible place; true when it found one. */
export function focus_near(lost: Element): boolean {
  const chain = chains.get(lost) ?? chain_of(lost);
  if (lost.isConnected && usable(lost) && !lost.matches(':disabled')) return put(lost);
  const again = same_control(lost, chain);
  if (again) return put(again);
  follow = { lost, chain, placed: null, until: Date.now() + FOLLOW_MS };
  for (let i = 1; i < chain.length; i += 1) {
    const [ancestor] = chain[i];
    if (!ancestor.isConnected) continue;
    if (ancestor.matches('main#screen')) break;
    // The lost element's branch below this ancestor is gone (or holds nothing to focus any more):
    // what came after it in the same list is the natural next stop, then what stands before it.
    let next = chain[i - 1][1];
    while (next && next.isConnected && next.parentElement === ancestor) {
      const hit = first_focusable(next);
      if (hit) return put(hit);
      next = next.nextElementSibling;
    }
    const inside = first_focusable(ancestor);
    if (inside && inside !== lost) return put(inside);
  }
  const start = screen_start();
  return start ? put(start) : false;
}

function put(el: HTMLElement): boolean {
  el.focus({ preventScroll: false });
  if (follow && follow.placed === null) follow.placed = el;
  return document.activeElement === el;
}

function follow_back(): void {
  if (!follow) return;
  if (Date.now() > follow.until || document.activeElement !== follow.placed) {
    follow = null;
    return;
  }
  const again = same_control(follow.lost, follow.chain);
  if (!again) return;
  follow = null;
  again.focus({ preventScroll: false });
}

function dropped(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body;
}

/**
 * Starts watching the page once: records where each focused element sits and, when the focus falls
 * to the document because its element went away or was disabled, moves it near there.
 */
export function keep_focus_in_place(): void {
  if (started || typeof document === 'undefined') return;
  started = true;
  document.addEventListener('focusin', (e) => {
    if (!(e.target instanceof HTMLElement)) return;
    last = e.target;
    chains.set(e.target, chain_of(e.target));
  });
  // A deliberate move away (a click elsewhere, the window losing the focus) is not a loss.
  document.addEventListener('mousedown', () => {
    last = null;
  });
  const check = () => {
    follow_back();
    const lost = last;
    if (!lost || !dropped()) return;
    // A dialog that closes puts the focus back where it was itself; its own clean-up runs first.
    last = null;
    focus_near(lost);
  };
  new MutationObserver(check).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['disabled', 'inert'],
  });
}
