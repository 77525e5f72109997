// Start-up timing: the back end's log notes when the page's first screen has been painted, so the time
// from the process start to the first screen can be read from the log's time stamps.
import { in_desktop_shell, invoke_command } from './ipc';

export const FIRST_SCREEN_MESSAGE = '[ZRV] first screen rendered';

/** Call right after the first render: reports once, when the frame holding it has been painted. */
export function report_first_screen(): void {
  if (!in_desktop_shell()) return;
  // Animation-frame callbacks run just before a paint; a task queued from there runs after it.
  requestAnimationFrame(() => {
    setTimeout(() => {
      invoke_command('plugin:log|log', { level: 3, message: FIRST_SCREEN_MESSAGE }).catch(() => undefined);
    }, 0);
  });
}
