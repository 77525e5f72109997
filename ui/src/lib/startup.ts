// Start-up timing: the back end's log notes when the page's first screen has been painted, so the time
// from the process start to the first screen can be read from the log's time stamps.
import { in_desktop_shell, invoke_command } from './ipc';

export const FIRST_SCREEN_MESSAGE = '[ZRV] first screen rendered';

let first_screen: Promise<void> | null = null;

/**
 * Call once the first screen's content has been committed. Reports once per page, when the frame
 * holding it has been painted; the promise settles then, so work the first screen does not need can
 * wait for it.
 */
export function report_first_screen(): Promise<void> {
  first_screen ??= new Promise<void>((painted) => {
    // Animation-frame callbacks run just before a paint; a task queued from there runs after it.
    requestAnimationFrame(() => setTimeout(painted, 0));
  }).then(() => {
    if (in_desktop_shell())
      invoke_command('plugin:log|log', { level: 3, message: FIRST_SCREEN_MESSAGE }).catch(() => undefined);
  });
  return first_screen;
}

/** Lets the next call report again (tests). */
export function reset_first_screen_for_tests(): void {
  first_screen = null;
}
