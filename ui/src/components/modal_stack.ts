// The dialogs open over the page, innermost last. While one is open it owns the keyboard: the frame's
// own shortcuts stand back, and another dialog that would open by itself waits for it to close.
import { useSyncExternalStore } from 'react';

let stack: readonly string[] = [];
const listeners = new Set<() => void>();

function publish(next: readonly string[]): void {
  stack = next;
  for (const l of [...listeners]) l();
}

/** Registers an open dialog as the innermost one. */
export function push_modal(id: string): void {
  publish([...stack, id]);
}

/** Forgets a dialog that closed, wherever it is in the stack. */
export function pop_modal(id: string): void {
  const at = stack.lastIndexOf(id);
  if (at >= 0) publish([...stack.slice(0, at), ...stack.slice(at + 1)]);
}

export function is_innermost_modal(id: string): boolean {
  return stack[stack.length - 1] === id;
}

export function any_modal_open(): boolean {
  return stack.length > 0;
}

/** Calls back whenever a dialog opens or closes; returns the operation that ends the subscription. */
export function subscribe_modals(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

const count = () => stack.length;

/** The number of open dialogs; the component re-renders when it changes. */
export function useOpenModalCount(): number {
  return useSyncExternalStore(subscribe_modals, count, count);
}
