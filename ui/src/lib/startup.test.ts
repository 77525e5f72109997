import { afterEach, describe, expect, it, vi } from 'vitest';

import { flush, install_fake_shell } from '../test/fake_shell';
import { FIRST_SCREEN_MESSAGE, report_first_screen, reset_first_screen_for_tests } from './startup';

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
});
