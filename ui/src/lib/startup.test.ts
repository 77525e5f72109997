import { afterEach, describe, expect, it, vi } from 'vitest';

import { flush, install_fake_shell } from '../test/fake_shell';
import {
  FIRST_SCREEN_MESSAGE,
  FIRST_SCREEN_WAIT_MS,
  document_painted,
  first_screen_painted,
  report_first_screen,
  reset_first_screen_for_tests,
} from './startup';

describe('report_first_screen', () => {
  afterEach(() => {
    reset_first_screen_for_tests();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function stub_frames(): FrameRequestCallback[] {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    return frames;
  }

  it('logs once to the back end after the next painted frame, however often it is called', async () => {
    vi.useFakeTimers();
    const shell = install_fake_shell({ 'plugin:log|log': () => null });
    const frames = stub_frames();
    let painted = false;

    const first = report_first_screen().then(() => (painted = true));
    void report_first_screen();
    expect(frames).toHaveLength(1);
    frames.shift()?.(0);
    await flush();
    expect(shell.calls).toEqual([]); // the frame is painted after its callbacks
    expect(painted).toBe(false);
    vi.runAllTimers();
    await first;
    await flush();
    expect(shell.calls).toEqual([{ cmd: 'plugin:log|log', args: { level: 3, message: FIRST_SCREEN_MESSAGE } }]);

    await report_first_screen();
    await flush();
    expect(shell.calls).toHaveLength(1);
  });

  it('logs at once, without waiting for a frame, when the screen has been painted already', async () => {
    const shell = install_fake_shell({ 'plugin:log|log': () => null });
    const frames = stub_frames();
    await report_first_screen(true);
    await flush();
    expect(frames).toHaveLength(0);
    expect(shell.calls).toEqual([{ cmd: 'plugin:log|log', args: { level: 3, message: FIRST_SCREEN_MESSAGE } }]);
  });

  it('in a plain browser settles after the paint without calling anybody', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('window', { location: { search: '' } });
    vi.stubGlobal('sessionStorage', { getItem: () => null, setItem: () => undefined });
    const frames = stub_frames();
    const done = report_first_screen();
    frames.shift()?.(0);
    vi.runAllTimers();
    await expect(done).resolves.toBeUndefined();
  });

  it('lets put-off work wait for the paint, or for a while at most when no screen reports', async () => {
    vi.useFakeTimers();
    install_fake_shell({ 'plugin:log|log': () => null });
    const frames = stub_frames();
    let after = false;
    void first_screen_painted().then(() => (after = true));
    report_first_screen();
    await vi.advanceTimersByTimeAsync(FIRST_SCREEN_WAIT_MS / 2);
    expect(after).toBe(false);
    frames.shift()?.(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(after).toBe(true);

    reset_first_screen_for_tests();
    after = false;
    void first_screen_painted().then(() => (after = true));
    await vi.advanceTimersByTimeAsync(FIRST_SCREEN_WAIT_MS - 1);
    expect(after).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(after).toBe(true);
  });
});

describe('document_painted', () => {
  function timing(first_paint: number | null, parsed: number | null) {
    return {
      getEntriesByName: (name: string, type?: string) =>
        name === 'first-contentful-paint' && type === 'paint' && first_paint != null
          ? [{ startTime: first_paint } as PerformanceEntry]
          : [],
      getEntriesByType: (type: string) =>
        type === 'navigation' && parsed != null ? [{ domInteractive: parsed } as PerformanceNavigationTiming] : [],
    } as unknown as Performance;
  }

  it.each([
    ['painted after the whole document was read', timing(150, 60), true],
    ['painted the moment it was read', timing(60, 60), true],
    ['painted while the parser was still reading', timing(40, 60), false],
    ['nothing painted yet', timing(null, 60), false],
    ['still being read', timing(40, 0), false],
    ['no navigation timing', timing(150, null), false],
    ['no timing at all', {} as Performance, false],
  ])('%s', (_name, perf, expected) => {
    expect(document_painted(perf)).toBe(expected);
  });
});
