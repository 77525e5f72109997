import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { Settings } from '../lib/types';
import {
  app_error,
  deferred,
  flush,
  install_fake_shell,
  toasts_mark,
  toasts_since,
  type FakeShell,
} from '../test/fake_shell';
import { useAccountStore } from './account';
import { reset_bootstrap_for_tests, start_app_bootstrap, startup_loads_settled } from './bootstrap';
import { useDownloadProgressStore } from './download_progress';
import { useLibraryStore } from './library';
import { empty_manifest, useManifestStore } from './manifest';
import { reset_self_update_subscription_for_tests, useSelfUpdateStore } from './self_update';
import { fallback_settings, useSettingsStore } from './settings';
import { useTerminalsStore } from './terminals';

const stores = [
  useSettingsStore,
  useTerminalsStore,
  useManifestStore,
  useLibraryStore,
  useAccountStore,
  useDownloadProgressStore,
  useSelfUpdateStore,
];
const LOADS = ['zrv_get_settings', 'zrv_list_terminals', 'zrv_get_manifest', 'zrv_list_library', 'zrv_sso_get_me'];

let shell: FakeShell;
let stop: (() => void) | null = null;

function back_end(): FakeShell {
  return install_fake_shell({
    zrv_get_settings: () => fallback_settings satisfies Settings,
    zrv_list_terminals: () => [],
    zrv_get_manifest: () => empty_manifest,
    zrv_list_library: () => [],
    zrv_sso_get_me: () => {
      throw app_error('AUTH.UNAUTHORIZED');
    },
    zrv_check_self_update: () => ({ hasUpdate: false }),
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(Date.UTC(2025, 0, 1));
  for (const s of stores) (s as { setState: (v: unknown, r: true) => void }).setState(s.getInitialState(), true);
  reset_bootstrap_for_tests();
  reset_self_update_subscription_for_tests();
  shell = back_end();
});
afterEach(() => {
  stop?.();
  stop = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('start_app_bootstrap', () => {
  it('sends the five loads in order and checks for a self-update 5 s after the last one settles', async () => {
    const me = deferred();
    shell.answer('zrv_sso_get_me', () => me.promise);
    stop = start_app_bootstrap();
    expect(shell.commands()).toEqual(LOADS);
    await flush();
    expect(useSettingsStore.getState().settings).toEqual(fallback_settings);

    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell.count('zrv_check_self_update')).toBe(0);
    me.reject(app_error('NETWORK.OFFLINE', 'down'));
    await flush();
    expect(useAccountStore.getState().error).toBe('NETWORK.OFFLINE: down');
    await vi.advanceTimersByTimeAsync(4_999);
    expect(shell.count('zrv_check_self_update')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.count('zrv_check_self_update')).toBe(1);

    // Started again (a remount): the page is not loaded a second time.
    stop();
    stop = start_app_bootstrap();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell.commands().filter((c) => LOADS.includes(c))).toEqual(LOADS);
    expect(shell.count('zrv_check_self_update')).toBe(1);
  });

  it('listens at once and sends the loads only once the given start has settled', async () => {
    const painted = deferred<void>();
    stop = start_app_bootstrap(painted.promise);
    await flush();
    expect(shell.commands().filter((c) => LOADS.includes(c))).toEqual([]);
    expect(shell.count('plugin:event|listen')).toBe(6);
    painted.resolve();
    await flush();
    expect(shell.commands().filter((c) => LOADS.includes(c))).toEqual(LOADS);
  });

  it('tells when the start-up loads have settled, also to one who asked before they started', async () => {
    const manifest = deferred();
    shell.answer('zrv_get_manifest', () => manifest.promise);
    let settled = false;
    void startup_loads_settled(60_000).then(() => (settled = true));
    const painted = deferred<void>();
    stop = start_app_bootstrap(painted.promise);
    painted.resolve();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(shell.commands().filter((c) => LOADS.includes(c))).toEqual(LOADS);
    expect(settled).toBe(false);
    manifest.resolve(empty_manifest);
    await flush();
    expect(settled).toBe(true);
  });

  it('stops waiting for start-up loads that never start after the given time', async () => {
    let settled = false;
    void startup_loads_settled(1_500).then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(1_499);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
  });

  it('makes no self-update check when stopped before the loads settle', async () => {
    const library = deferred();
    shell.answer('zrv_list_library', () => library.promise);
    stop = start_app_bootstrap();
    await flush();
    stop();
    stop = null;
    library.resolve([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(useSelfUpdateStore.getState().startupStarted).toBe(false);
    expect(shell.count('zrv_check_self_update')).toBe(0);
  });

  it('routes the back-end events into the stores until stopped', async () => {
    stop = start_app_bootstrap();
    await vi.advanceTimersByTimeAsync(0);
    const mark = toasts_mark();
    const progress = { percent: 50, bytesDone: 5, bytesTotal: 10, speedKbps: 1, etaSec: 5 };

    shell.emit('zarvio://install/stage', { jobId: 'install-1', indicatorId: 'rsi', stage: 'deploying' });
    shell.emit('zarvio://download/progress', { jobId: 'install-1', ...progress });
    shell.emit('zarvio://download/progress', { jobId: 'self-update-9', ...progress });
    expect([...useDownloadProgressStore.getState().items.keys()]).toEqual(['install-1']);
    expect(useDownloadProgressStore.getState().items.get('install-1')).toMatchObject({ stage: 'deploying', percent: 50 });
    expect(useSelfUpdateStore.getState().progress).toEqual({ jobId: 'self-update-9', ...progress });

    // An announced catalogue is asked for, also within a minute of the start-up load.
    shell.emit('zarvio://manifest/updated', { etag: 'e2' });
    await vi.advanceTimersByTimeAsync(1_000);
    shell.emit('zarvio://manifest/updated', { etag: 'e3' });
    shell.emit('zarvio://install/done', { indicatorId: 'rsi', terminalId: 't', version: '1', durationMs: 5 });
    await flush();
    expect(shell.count('zrv_get_manifest')).toBe(3);
    expect(shell.count('zrv_list_library')).toBe(2);

    for (const level of ['error', 'warning', 'success', 'info']) shell.emit('zarvio://toast', { level, message: level });
    shell.emit('zarvio://toast', {});
    expect(toasts_since(mark).map((t) => [t.type, t.title])).toEqual([
      ['error', 'error'],
      ['warning', 'warning'],
      ['success', 'success'],
      ['default', 'info'],
      ['default', ''],
    ]);

    stop();
    stop = null;
    await flush();
    // Every page registration is given back; the self-update progress stays for the page's life.
    expect(shell.count('plugin:event|unlisten')).toBe(5);
    expect(shell.count('plugin:event|listen')).toBe(6);
    shell.emit('zarvio://toast', { level: 'error', message: 'late' });
    shell.emit('zarvio://install/done', {});
    await flush();
    expect(toasts_since(mark)).toHaveLength(5);
    expect(shell.count('zrv_list_library')).toBe(2);
  });

  it('shows unhandled rejections as error toasts, except for sign-in codes', async () => {
    stop = start_app_bootstrap();
    const mark = toasts_mark();
    const reject = (reason: unknown) =>
      window.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason }));
    reject(app_error('AUTH.TOKEN_EXPIRED'));
    reject(app_error('DEPLOY.MT4_RUNNING', 'terminal is running'));
    reject(new Error('boom'));
    expect(toasts_since(mark)).toEqual([
      { type: 'error', title: 'DEPLOY.MT4_RUNNING', description: 'DEPLOY.MT4_RUNNING: terminal is running' },
      { type: 'error', title: 'SYSTEM.INTERNAL', description: 'boom' },
    ]);
    stop();
    stop = null;
    reject(new Error('after'));
    expect(toasts_since(mark)).toHaveLength(2);
  });
});
