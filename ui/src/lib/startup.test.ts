import { afterEach, describe, expect, it, vi } from 'vitest';

import { flush, install_fake_shell } from '../test/fake_shell';
import { FIRST_SCREEN_MESSAGE, report_first_screen } from './startup';

describe('report_first_screen', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('logs once to the back end after the next painted frame, and only under a back end', async () => {
    vi.useFakeTimers();
    const shell = install_fake_shell({ 'plugin:log|log': () => null });
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));

    report_first_screen();
    expect(shell.calls).toEqual([]);
    frames.shift()?.(0);
    expect(shell.calls).toEqual([]);  // the frame is painted after its callbacks
    vi.runAllTimers();
    await flush();
    expect(shell.calls).toEqual([{ cmd: 'plugin:log|log', args: { level: 3, message: FIRST_SCREEN_MESSAGE } }]);

    vi.unstubAllGlobals();
    vi.stubGlobal('window', { location: { search: '' } });
    vi.stubGlobal('sessionStorage', { getItem: () => null, setItem: () => undefined });
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    report_first_screen();
    expect(frames).toEqual([]);
  });
});
