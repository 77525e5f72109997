// Start-up timing: the back end's log notes when the page's first screen has been painted, so the time
// from the process start to the first screen can be read from the log's time stamps. Work the first
// screen does not need waits for that paint.
import { in_desktop_shell, invoke_command } from './ipc';

export const FIRST_SCREEN_MESSAGE = '[ZRV] first screen rendered';
// How long work put off for the first screen waits when no screen reports (one that failed to show).
export const FIRST_SCREEN_WAIT_MS = 1500;

let reported = false;
let mark_painted: () => void = () => undefined;
let painted = new Promise<void>((resolve) => (mark_painted = resolve));

/**
 * Call when the first screen's content has been put on the page, before it is painted; or with
 * `painted_already` when a frame showing it has been painted already. Reports once per page, when the frame
 * holding it has been painted; the promise settles then.
 */
export function report_first_screen(painted_already = false): Promise<void> {
  if (!reported) {
    reported = true;
    const report = () => {
      if (in_desktop_shell())
        invoke_command('plugin:log|log', { level: 3, message: FIRST_SCREEN_MESSAGE }).catch(() => undefined);
      mark_painted();
    };
    // Animation-frame callbacks run just before a paint; a task queued from there runs after it.
    if (painted_already) report();
    else requestAnimationFrame(() => setTimeout(report, 0));
  }
  return painted;
}

/**
 * Whether the engine has painted the document whole: its first contentful paint came after the parser
 * had read all of it. The web engine paints what the document brings while the page's first script is
 * still on its way, often a frame before that script runs.
 */
export function document_painted(
  timing: Pick<Performance, 'getEntriesByName' | 'getEntriesByType'> | undefined = globalThis.performance,
): boolean {
  if (typeof timing?.getEntriesByName !== 'function' || typeof timing.getEntriesByType !== 'function') return false;
  const paint = timing.getEntriesByName('first-contentful-paint', 'paint')[0];
  const parsed = (timing.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined)?.domInteractive;
  return paint != null && parsed != null && parsed > 0 && paint.startTime >= parsed;
}

/**
 * The page has taken over the first screen the document brought, its events are listened to: the
 * document's mark of that screen goes, so that whoever waits for the page to answer can tell.
 */
export function mark_first_screen_taken_over(): void {
  const root = globalThis.document?.documentElement;
  if (root) delete root.dataset.firstScreen;
}

/** Settles just after the next frame has been painted. */
export function next_paint(): Promise<void> {
  // Animation-frame callbacks run just before a paint; a task queued from there runs after it.
  return new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0)));
}

/** Settles once the first screen has been painted, or after `at_most_ms` when none reports. */
export function first_screen_painted(at_most_ms = FIRST_SCREEN_WAIT_MS): Promise<void> {
  return new Promise<void>((done) => {
    const timer = setTimeout(done, at_most_ms);
    void painted.then(() => {
      clearTimeout(timer);
      done();
    });
  });
}

/** Lets the next call report again (tests). */
export function reset_first_screen_for_tests(): void {
  reported = false;
  painted = new Promise<void>((resolve) => (mark_painted = resolve));
}
