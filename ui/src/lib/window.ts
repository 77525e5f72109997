// The shell's own window operations that the page is granted (the title bar and its drag regions).
import { in_desktop_shell, invoke_command } from './ipc';

/** The window actions the page calls; a page test checks them against the back end's list. */
export const WINDOW_ACTIONS = ['minimize', 'toggle_maximize', 'close', 'start_dragging', 'internal_toggle_maximize'] as const;

export type WindowAction = (typeof WINDOW_ACTIONS)[number];

/** Runs a window operation on the current window; outside the shell it does nothing. */
export async function window_action(action: WindowAction): Promise<void> {
  if (!in_desktop_shell()) return;
  try {
    await invoke_command(`plugin:window|${action}`, {});
  } catch (e) {
    console.warn('Window action failed:', action, e);
  }
}
