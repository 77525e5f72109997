import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { IndicatorSummary, Manifest, Settings } from '../lib/types';
import {
  app_error,
  deferred,
  install_fake_shell,
  toasts_mark,
  toasts_since,
  type FakeShell,
} from '../test/fake_shell';
import { useAccountStore } from './account';
import { useLibraryStore } from './library';
import { active_job_id, job_progress, useDownloadProgressStore } from './download_progress';
import { drop_mock_items, empty_manifest, useManifestStore } from './manifest';
import { SNOOZED_VERSION_KEY, STARTUP_CHECK_DELAY_MS, useSelfUpdateStore } from './self_update';
import { fallback_settings, useSettingsStore } from './settings';
import { is_skipped, skip_update, skipped_map, subscribe_skipped, unskip_update, useSkippedStore } from './skipped_updates';
import { useBackupsStore } from './backups';
import { useTerminalsStore } from './terminals';
import { useThemeStore } from './theme';

const T0 = Date.UTC(2025, 0, 1);
let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(T0);
  shell = install_fake_shell();
  for (const s of [
    useSettingsStore,
    useManifestStore,
    useAccountStore,
    useDownloadProgressStore,
    useSelfUpdateStore,
    useLibraryStore,
    useBackupsStore,
    useTerminalsStore,
  ]) {
    (s as { setState: (v: unknown, replace: true) => void }).setState(s.getInitialState(), true);
  }
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function item(over: Partial<IndicatorSummary>): IndicatorSummary {
  return { id: 'rsi', slug: 'rsi', packages: { MT4: { url: 'https://cdn/rsi.zip' } }, ...over } as IndicatorSummary;
}

const manifest = (indicators: IndicatorSummary[]): Manifest => ({ ...empty_manifest, etag: 'e1', indicators });

describe('ManifestStore', () => {
  it('skips a load within 60 s of the last success, loads at 60 s, and always when forced', async () => {
    shell.answer('zrv_get_manifest', () => manifest([item({})]));
    const { load } = useManifestStore.getState();
    await load();
    expect(useManifestStore.getState()).toMatchObject({ lastFetchAt: T0, online: true, loading: false });

    vi.setSystemTime(T0 + 59_999);
    await load();
    expect(shell.count('zrv_get_manifest')).toBe(1);
    await load(true);
    expect(shell.calls.at(-1)).toEqual({ cmd: 'zrv_get_manifest', args: { forceRefresh: true } });
    expect(useManifestStore.getState().lastFetchAt).toBe(T0 + 59_999);

    vi.setSystemTime(T0 + 59_999 + 60_000);
    await load();
    expect(shell.count('zrv_get_manifest')).toBe(3);
    expect(shell.calls.at(-1)?.args).toEqual({ forceRefresh: false });
  });

  it('a failed load keeps the last manifest and marks the store offline until the next success', async () => {
    shell.answer('zrv_get_manifest', () => {
      throw app_error('NETWORK.OFFLINE', 'connect refused');
    });
    await useManifestStore.getState().load();
    expect(useManifestStore.getState()).toMatchObject({
      manifest: null,
      lastFetchAt: 0,
      online: false,
      error: 'NETWORK.OFFLINE: connect refused',
      offlineReason: 'NETWORK.OFFLINE: connect refused',
    });

    shell.answer('zrv_get_manifest', () => null);
    await useManifestStore.getState().load();
    expect(useManifestStore.getState()).toMatchObject({ manifest: empty_manifest, online: true, offlineReason: null });

    shell.answer('zrv_get_manifest', () => {
      throw 'Command zrv_get_manifest not found';
    });
    await useManifestStore.getState().load(true);
    expect(useManifestStore.getState()).toMatchObject({ manifest: empty_manifest, lastFetchAt: T0, online: false });
  });

  it('drop_mock_items removes test items by id, slug and package address, in any case', () => {
    const kept = [
      item({ id: 'hammock-rsi', slug: 'hammock' }),
      item({ id: 'rsi', slug: 'rsi-mock' }),
      item({ id: 'macd', slug: 'macd', packages: undefined }),
    ];
    const dropped = [
      item({ id: 'Mock-RSI', slug: 'x' }),
      item({ id: 'x', slug: 'MoCk-slug' }),
      item({ id: 'pro-mock-kelvra-1', slug: 'x' }),
      item({ id: 'x', slug: 'demo-MOCK-KELVRA' }),
      item({ id: 'x', slug: 'x', packages: { MT5: { url: 'https://cdn/MOCK/x.zip' } } as IndicatorSummary['packages'] }),
    ];
    const m = { ...manifest([...dropped.slice(0, 2), ...kept, ...dropped.slice(2)]), shelves: [] };
    expect(drop_mock_items(m)).toEqual({ ...m, indicators: kept });
  });
});

describe('LibraryStore', () => {
  const pending = { indicatorId: 'rsi', terminalId: 't1', currentVersion: '1.0.0', latestVersion: '1.1.0', sizeBytes: 0 };

  it('an uninstall reloads the library and checks the updates again, so none of the item is left', async () => {
    useLibraryStore.setState({ items: [{ id: 'x', indicatorId: 'rsi', terminalId: 't1' } as never], updates: [pending] });
    shell.answer('zrv_uninstall_indicator', () => null);
    shell.answer('zrv_list_library', () => []);
    shell.answer('zrv_check_updates', () => []);
    await useLibraryStore.getState().uninstall('rsi', 't1');
    expect(shell.calls[0]).toEqual({ cmd: 'zrv_uninstall_indicator', args: { indicatorId: 'rsi', targetTerminalId: 't1' } });
    expect(shell.commands().slice(1).sort()).toEqual(['zrv_check_updates', 'zrv_list_library']);
    expect(useLibraryStore.getState()).toMatchObject({ items: [], updates: [] });
  });

  it('a failed uninstall rejects and reloads nothing', async () => {
    useLibraryStore.setState({ updates: [pending] });
    shell.answer('zrv_uninstall_indicator', () => {
      throw app_error('DEPLOY.MT4_RUNNING');
    });
    await expect(useLibraryStore.getState().uninstall('rsi', 't1')).rejects.toMatchObject({ code: 'DEPLOY.MT4_RUNNING' });
    expect(shell.commands()).toEqual(['zrv_uninstall_indicator']);
    expect(useLibraryStore.getState().updates).toEqual([pending]);
  });

  const result = { libraryItemId: 'x2', indicatorId: 'rsi', version: '1.1.0', terminalId: 't1', deployedFiles: 2, sizeBytes: 9, durationMs: 1 };

  it.each([
    ['install', 'zrv_install_indicator', result],
    ['update', 'zrv_update_indicator', { ...result, keptEdits: { backupId: 'rsi-t1-20261216-090000', files: ['Indicators/RSI.mq4'] } }],
  ] as const)('%s calls its command, then loads the library once and checks the updates again', async (action, cmd, reply) => {
    useLibraryStore.setState({ updates: [pending] });
    shell.answer(cmd, () => reply ?? null);
    shell.answer('zrv_list_library', () => [{ id: 'x2', indicatorId: 'rsi', terminalId: 't1', version: '1.1.0' }]);
    shell.answer('zrv_check_updates', () => []);
    await expect(useLibraryStore.getState()[action]('rsi', 't1')).resolves.toEqual(reply);
    expect(shell.calls[0]).toEqual({ cmd, args: { indicatorId: 'rsi', targetTerminalId: 't1' } });
    expect(shell.commands().slice(1).sort()).toEqual(['zrv_check_updates', 'zrv_list_library']);
    expect(useLibraryStore.getState()).toMatchObject({ items: [{ id: 'x2' }], updates: [] });
  });

  it.each(['install', 'update'] as const)('a failed %s rejects and reloads nothing', async (action) => {
    shell.answer(action === 'install' ? 'zrv_install_indicator' : 'zrv_update_indicator', () => {
      throw app_error('DEPLOY.MT4_RUNNING');
    });
    await expect(useLibraryStore.getState()[action]('rsi', 't1')).rejects.toMatchObject({ code: 'DEPLOY.MT4_RUNNING' });
    expect(shell.commands()).toHaveLength(1);
  });

  it('refresh reloads the catalogue (forced), the terminals and the library, and only then checks the updates', async () => {
    const library = deferred();
    shell.answer('zrv_get_manifest', () => manifest([]));
    shell.answer('zrv_list_terminals', () => []);
    shell.answer('zrv_list_library', () => library.promise);
    shell.answer('zrv_check_updates', () => [pending]);
    const done = useLibraryStore.getState().refresh();
    await vi.waitFor(() => expect(shell.commands()).toHaveLength(3));
    expect(shell.calls[0]).toMatchObject({ cmd: 'zrv_get_manifest', args: { forceRefresh: true } });
    expect(shell.commands()).toEqual(['zrv_get_manifest', 'zrv_list_terminals', 'zrv_list_library']);
    library.resolve([]);
    await done;
    expect(shell.commands().at(-1)).toBe('zrv_check_updates');
    expect(useLibraryStore.getState().updates).toEqual([pending]);
  });
});

describe('BackupsStore', () => {
  const backup = { id: 'b1', indicatorId: 'rsi', terminalId: 't1' } as never;
  const summary = { totalCount: 1, totalSizeBytes: 10 };

  function answer_lists() {
    shell.answer('zrv_list_backups', () => [backup]);
    shell.answer('zrv_get_backups_summary', () => summary);
  }

  it('a rollback reloads the library, the updates and the backups; a failed one reloads the backups only', async () => {
    answer_lists();
    shell.answer('zrv_rollback_to_backup', () => backup);
    shell.answer('zrv_list_library', () => []);
    shell.answer('zrv_check_updates', () => []);
    await useBackupsStore.getState().rollback('b1');
    expect(shell.calls[0]).toEqual({ cmd: 'zrv_rollback_to_backup', args: { backupId: 'b1' } });
    expect(shell.commands().slice(1).sort()).toEqual([
      'zrv_check_updates',
      'zrv_get_backups_summary',
      'zrv_list_backups',
      'zrv_list_library',
    ]);
    expect(useBackupsStore.getState()).toMatchObject({ backups: [backup], summary, loading: false });

    shell.answer('zrv_rollback_to_backup', () => {
      throw app_error('BACKUP.NOT_FOUND');
    });
    const before = shell.calls.length;
    await expect(useBackupsStore.getState().rollback('b1')).rejects.toMatchObject({ code: 'BACKUP.NOT_FOUND' });
    // The failure may have found the backup damaged: the list shows it so.
    const after = shell.calls.slice(before).map((c) => c.cmd);
    expect(after[0]).toBe('zrv_rollback_to_backup');
    expect(after.slice(1).sort()).toEqual(['zrv_get_backups_summary', 'zrv_list_backups']);
  });

  it('a delete removes one backup and reloads them; a failed one rejects', async () => {
    answer_lists();
    shell.answer('zrv_delete_backup', () => null);
    await useBackupsStore.getState().delete('b1');
    expect(shell.calls[0]).toEqual({ cmd: 'zrv_delete_backup', args: { backupId: 'b1' } });
    expect(shell.commands().slice(1).sort()).toEqual(['zrv_get_backups_summary', 'zrv_list_backups']);
    shell.answer('zrv_delete_backup', () => {
      throw app_error('DEPLOY.BACKUP_FAILED');
    });
    await expect(useBackupsStore.getState().delete('b1')).rejects.toMatchObject({ code: 'DEPLOY.BACKUP_FAILED' });
  });

  it('a prune reloads the backups and answers the removed ids and the kept ones with their reasons; a failed reload keeps the lists and shows one toast', async () => {
    answer_lists();
    const kept = { id: 'b1', reason: 'installed-item', indicatorId: 'rsi', terminalId: 't1' };
    shell.answer('zrv_prune_backups', () => ({ deleted: ['b0', 'b9'], kept: [kept] }));
    await expect(useBackupsStore.getState().prune(0)).resolves.toEqual({ removed: ['b0', 'b9'], kept: [kept] });
    expect(shell.calls[0]).toEqual({ cmd: 'zrv_prune_backups', args: { olderThanDays: 0 } });
    expect(shell.commands().slice(1).sort()).toEqual(['zrv_get_backups_summary', 'zrv_list_backups']);
    // The rows show why until the next prune or the screen is left.
    expect(useBackupsStore.getState().kept).toEqual({ b1: kept });
    shell.answer('zrv_prune_backups', () => ({ deleted: [], kept: [] }));
    await expect(useBackupsStore.getState().prune(30)).resolves.toEqual({ removed: [], kept: [] });
    expect(useBackupsStore.getState().kept).toEqual({});
    shell.answer('zrv_list_backups', () => [backup]);
    await useBackupsStore.getState().reload();

    shell.answer('zrv_get_backups_summary', () => {
      throw app_error('SYSTEM.IO', 'denied');
    });
    const mark = toasts_mark();
    await useBackupsStore.getState().reload();
    expect(useBackupsStore.getState()).toMatchObject({ backups: [backup], summary, loading: false });
    expect(toasts_since(mark).map((t) => t.type)).toEqual(['error']);

    useBackupsStore.getState().forget();
    expect(useBackupsStore.getState()).toMatchObject({ backups: [], summary: null, kept: {} });
  });
});

describe('TerminalsStore', () => {
  const terminal = { id: 't1', platform: 'MT4' } as never;

  it.each([
    [0, ['zrv_install_metaquotes_terminal', 'zrv_list_terminals']],
    [1, ['zrv_install_metaquotes_terminal']],
  ])('a terminal setup that exits with %i is followed by these commands: %j', async (code, commands) => {
    shell.answer('zrv_install_metaquotes_terminal', () => code);
    shell.answer('zrv_list_terminals', () => [terminal]);
    await expect(useTerminalsStore.getState().installTerminal('MT5')).resolves.toBe(code);
    await vi.waitFor(() => expect(shell.commands()).toEqual(commands));
    expect(shell.calls[0].args).toEqual({ platform: 'MT5', silent: false });
  });

  it('a launched terminal is looked for again until it shows as running', async () => {
    vi.useFakeTimers();
    try {
      let running = false;
      shell.answer('zrv_open_terminal', () => null);
      shell.answer('zrv_list_terminals', () => [{ ...(terminal as object), isRunning: running }]);
      await useTerminalsStore.getState().launch('t1');
      expect(shell.commands()).toEqual(['zrv_open_terminal']);
      await vi.advanceTimersByTimeAsync(1000);
      expect(shell.commands()).toEqual(['zrv_open_terminal', 'zrv_list_terminals']);
      running = true;
      await vi.advanceTimersByTimeAsync(2000);
      expect(useTerminalsStore.getState().terminals[0]).toMatchObject({ id: 't1', isRunning: true });
      await vi.advanceTimersByTimeAsync(10000);
      expect(shell.commands()).toEqual(['zrv_open_terminal', 'zrv_list_terminals', 'zrv_list_terminals']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('refuses a second terminal setup while one runs or waits for its confirmation', async () => {
    let finish: (code: number) => void = () => {};
    shell.answer('zrv_install_metaquotes_terminal', () => new Promise<number>((done) => (finish = done)));
    shell.answer('zrv_list_terminals', () => [terminal]);
    let agree: (yes: boolean) => void = () => {};
    const first = useTerminalsStore.getState().installTerminal('MT4', { confirm: () => new Promise((ok) => (agree = ok)) });
    const asking = vi.fn(async () => true);
    await expect(useTerminalsStore.getState().installTerminal('MT5', { confirm: asking })).resolves.toBeNull();
    agree(true);
    await vi.waitFor(() => expect(useTerminalsStore.getState().installing).toBe('MT4'));
    await expect(useTerminalsStore.getState().installTerminal('MT5', { confirm: asking })).resolves.toBeNull();
    expect(asking).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(shell.commands()).toEqual(['zrv_install_metaquotes_terminal']));
    finish(0);
    await expect(first).resolves.toBe(0);
    expect(useTerminalsStore.getState().installing).toBeNull();
  });

  it('of scans that overlap only the newest lands, and the store loads until it has', async () => {
    const replies: ((list: unknown[]) => void)[] = [];
    shell.answer('zrv_list_terminals', () => new Promise((done) => replies.push(done)));
    const seen: unknown[] = [];
    const stop = useTerminalsStore.subscribe((s, before) => s.terminals !== before.terminals && seen.push(s.terminals));
    const first = useTerminalsStore.getState().scan();
    const second = useTerminalsStore.getState().scan();
    await vi.waitFor(() => expect(replies).toHaveLength(2));
    replies[0]([terminal]);
    await first;
    expect(useTerminalsStore.getState()).toMatchObject({ loading: true, terminals: [] });
    replies[1]([terminal, terminal]);
    await second;
    expect(useTerminalsStore.getState()).toMatchObject({ loading: false, terminals: [terminal, terminal] });
    expect(seen).toEqual([[terminal, terminal]]);
    stop();
  });

  it('a data-folder change takes the returned list, then scans; a refused one changes nothing', async () => {
    shell.answer('zrv_set_terminal_data_dir', () => [terminal]);
    shell.answer('zrv_list_terminals', () => [terminal]);
    await useTerminalsStore.getState().setDataDir('t1', 'C:\\data');
    expect(useTerminalsStore.getState().terminals).toEqual([terminal]);
    await vi.waitFor(() => expect(shell.commands()).toEqual(['zrv_set_terminal_data_dir', 'zrv_list_terminals']));

    shell.answer('zrv_clear_terminal_data_dir', () => {
      throw app_error('TERMINAL.NOT_FOUND');
    });
    await expect(useTerminalsStore.getState().clearDataDir('t1')).rejects.toMatchObject({ code: 'TERMINAL.NOT_FOUND' });
    expect(shell.commands().at(-1)).toBe('zrv_clear_terminal_data_dir');
  });
});

describe('SettingsStore', () => {
  const saved: Settings = { ...fallback_settings, language: 'en-US', advanced: { ...fallback_settings.advanced, backupRetentionDays: 30 } };

  it('a failed save keeps the change locally, records the text, shows it and does not count as saved', async () => {
    shell.answer('zrv_get_settings', () => saved);
    await useSettingsStore.getState().load();
    shell.answer('zrv_update_settings', () => {
      throw app_error('SETTINGS.IO', 'disk full');
    });
    const mark = toasts_mark();

    await expect(useSettingsStore.getState().update({ sidebarCollapsed: true })).resolves.toEqual({
      ...saved,
      sidebarCollapsed: true,
    });
    expect(shell.calls.at(-1)).toEqual({ cmd: 'zrv_update_settings', args: { patch: { sidebarCollapsed: true } } });
    expect(useSettingsStore.getState().error).toBe('SETTINGS.IO: disk full');
    expect(useSettingsStore.getState().settings?.sidebarCollapsed).toBe(true);
    expect(toasts_since(mark)).toEqual([
      { type: 'error', title: 'SETTINGS.IO', description: 'SETTINGS.IO: disk full' },
    ]);

    const outcome = await useSettingsStore.getState().save({ theme: 'dark' });
    expect(outcome).toMatchObject({ saved: false, error: { code: 'SETTINGS.IO' } });
    expect(outcome.settings).toMatchObject({ sidebarCollapsed: true, theme: 'dark' });
  });

  it('a successful save takes the reply; a failed first load falls back to the built-in settings', async () => {
    shell.answer('zrv_update_settings', () => ({ ...saved, theme: 'light' }));
    await expect(useSettingsStore.getState().save({ theme: 'light' })).resolves.toEqual({
      saved: true,
      settings: { ...saved, theme: 'light' },
    });
    // With no settings yet, a failed save lays the change over the fallback.
    useSettingsStore.setState({ settings: null });
    shell.answer('zrv_update_settings', () => {
      throw 'Command zrv_update_settings not found';
    });
    expect(await useSettingsStore.getState().update({ telemetryEnabled: false })).toEqual({
      ...fallback_settings,
      telemetryEnabled: false,
    });

    await useSettingsStore.getState().load();
    expect(useSettingsStore.getState()).toMatchObject({
      settings: fallback_settings,
      loading: false,
      error: 'Command zrv_get_settings not found',
    });
    expect(fallback_settings.advanced).not.toHaveProperty('backupRetentionDays');
  });
});

describe('AccountStore', () => {
  it.each([
    ['AUTH.UNAUTHORIZED', null],
    ['AUTH.TOKEN_EXPIRED', null],
    ['NETWORK.OFFLINE', 'NETWORK.OFFLINE: no route'],
  ])('refresh failing with %s leaves error %s', async (code, error) => {
    useAccountStore.setState({ user: { id: 1 } as never, loggedIn: true });
    shell.answer('zrv_sso_get_me', () => {
      throw app_error(code, code.startsWith('AUTH.') ? undefined : 'no route');
    });
    await useAccountStore.getState().refresh();
    expect(useAccountStore.getState()).toMatchObject({ user: null, loggedIn: false, loading: false, error });
  });

  it('login failure rejects and keeps the user; logout clears the user even when it fails', async () => {
    const user = { id: 7, username: 'demo' };
    shell.answer('zrv_sso_login', () => ({ user, expiresIn: 3600 }));
    await useAccountStore.getState().login('demo', 'pw');
    expect(useAccountStore.getState()).toMatchObject({ user, loggedIn: true, error: null });

    shell.answer('zrv_sso_login', () => {
      throw app_error('AUTH.WRONG_PASSWORD');
    });
    await expect(useAccountStore.getState().login('demo', 'bad')).rejects.toMatchObject({ code: 'AUTH.WRONG_PASSWORD' });
    expect(useAccountStore.getState()).toMatchObject({ user, loggedIn: true, loading: false, error: 'AUTH.WRONG_PASSWORD' });

    shell.answer('zrv_sso_logout', () => {
      throw app_error('SETTINGS.IO', 'locked');
    });
    await expect(useAccountStore.getState().logout()).rejects.toMatchObject({ code: 'SETTINGS.IO' });
    expect(useAccountStore.getState()).toMatchObject({ user: null, loggedIn: false });
  });
});

describe('DownloadProgressStore', () => {
  const progress = (jobId: string, percent: number) => ({
    jobId,
    percent,
    bytesDone: percent * 10,
    bytesTotal: 1000,
    speedKbps: 12.5,
    etaSec: 3,
  });

  it('a done job reads 100 % and is cleared 30 s later unless replaced meanwhile', () => {
    const s = useDownloadProgressStore.getState();
    s.recordStage('verifying', 'install-a', 'rsi');
    s.record(progress('install-a', 40));
    expect(job_progress('install-a')(useDownloadProgressStore.getState())).toMatchObject({
      stage: 'verifying',
      indicatorId: 'rsi',
      percent: 40,
      bytesDone: 400,
      done: false,
    });
    s.recordStage('done', 'install-a', '');
    s.recordStage('done', 'install-b', 'macd');
    expect(job_progress('install-a')(useDownloadProgressStore.getState())).toMatchObject({
      percent: 100,
      done: true,
      indicatorId: 'rsi',
    });
    vi.advanceTimersByTime(10_000);
    // install-b starts again under the same id: it is no longer done and must survive its old timer.
    s.recordStage('downloading', 'install-b', 'macd');
    vi.advanceTimersByTime(19_999);
    expect([...useDownloadProgressStore.getState().items.keys()]).toEqual(['install-a', 'install-b']);
    vi.advanceTimersByTime(1);
    expect([...useDownloadProgressStore.getState().items.keys()]).toEqual(['install-b']);
    expect(job_progress('install-b')(useDownloadProgressStore.getState())?.done).toBe(false);
  });

  it('active_job_id finds the first unfinished job of an item; clear removes one job or all', () => {
    const s = useDownloadProgressStore.getState();
    s.recordStage('done', 'j1', 'rsi');
    s.recordStage('deploying', 'j2', 'rsi');
    s.recordStage('downloading', 'j3', 'rsi');
    s.record(progress('j4', 5));
    const state = () => useDownloadProgressStore.getState();
    expect(active_job_id('rsi')(state())).toBe('j2');
    expect(active_job_id('')(state())).toBeNull();
    expect(active_job_id('macd')(state())).toBeNull();
    expect(job_progress('j4')(state())).toMatchObject({ stage: 'downloading', done: false, percent: 5 });
    s.clear('j2');
    expect(active_job_id('rsi')(state())).toBe('j3');
    s.clear();
    expect(state().items.size).toBe(0);
    vi.advanceTimersByTime(30_000); // the timer of the cleared done job finds nothing
    expect(state().items.size).toBe(0);
  });
});

describe('SelfUpdateStore', () => {
  const found = { hasUpdate: true, latestVersion: '1.1.0', sizeBytes: 2048, url: 'https://x/setup.exe' };

  it('joins concurrent checks into one request', async () => {
    const reply = deferred();
    shell.answer('zrv_check_self_update', () => reply.promise);
    const a = useSelfUpdateStore.getState().check();
    const b = useSelfUpdateStore.getState().check({ manual: true });
    expect(a).toBe(b);
    expect(useSelfUpdateStore.getState().status).toBe('checking');
    reply.resolve(found);
    await expect(a).resolves.toEqual(found);
    expect(shell.count('zrv_check_self_update')).toBe(1);
    expect(useSelfUpdateStore.getState()).toMatchObject({ status: 'available', checkingPromise: null, lastCheckedAt: T0 });
    // The joined manual caller's options were ignored: an automatic check without openDialog.
    expect(useSelfUpdateStore.getState().dialogOpen).toBe(false);
  });

  it('the start-up check is left out when the user checked meanwhile, and keeps a failed download shown', async () => {
    shell.answer('zrv_check_self_update', () => found);
    shell.answer('zrv_download_self_update', () => {
      throw app_error('INSTALLER.DOWNLOAD_FAILED', 'connection reset');
    });
    useSelfUpdateStore.getState().startStartupCheck();
    await useSelfUpdateStore.getState().check({ manual: true });
    await useSelfUpdateStore.getState().download();
    expect(useSelfUpdateStore.getState()).toMatchObject({ status: 'available' });
    const shown = useSelfUpdateStore.getState().lastError;
    expect(shown).toMatch(/connection reset/);
    await vi.advanceTimersByTimeAsync(STARTUP_CHECK_DELAY_MS);
    expect(shell.count('zrv_check_self_update')).toBe(1);
    expect(useSelfUpdateStore.getState().lastError).toBe(shown);

    // Without a check meanwhile it runs once, 5 s after it was started.
    useSelfUpdateStore.setState({ startupStarted: false, lastCheckedAt: null });
    useSelfUpdateStore.getState().startStartupCheck();
    useSelfUpdateStore.getState().startStartupCheck();
    await vi.advanceTimersByTimeAsync(STARTUP_CHECK_DELAY_MS);
    expect(shell.count('zrv_check_self_update')).toBe(2);
  });

  it('a snoozed version opens the dialog only when the user asks', async () => {
    shell.answer('zrv_check_self_update', () => found);
    sessionStorage.setItem(SNOOZED_VERSION_KEY, '1.1.0');
    await useSelfUpdateStore.getState().check({ manual: false, openDialog: true });
    expect(useSelfUpdateStore.getState().dialogOpen).toBe(false);
    await useSelfUpdateStore.getState().check({ manual: true });
    expect(useSelfUpdateStore.getState().dialogOpen).toBe(true);

    sessionStorage.setItem(SNOOZED_VERSION_KEY, '1.0.9');
    useSelfUpdateStore.setState({ dialogOpen: false });
    await useSelfUpdateStore.getState().check({ openDialog: true });
    expect(useSelfUpdateStore.getState().dialogOpen).toBe(true);
  });

  it('dismissing snoozes the shown version; closing is refused while downloading', async () => {
    useSelfUpdateStore.setState({ info: found, dialogOpen: true });
    useSelfUpdateStore.getState().dismissDialog();
    expect(sessionStorage.getItem(SNOOZED_VERSION_KEY)).toBe('1.1.0');
    expect(useSelfUpdateStore.getState().dialogOpen).toBe(false);

    const reply = deferred();
    shell.answer('zrv_download_self_update', () => reply.promise);
    const download = useSelfUpdateStore.getState().download();
    expect(useSelfUpdateStore.getState()).toMatchObject({
      status: 'downloading',
      dialogOpen: true,
      progress: { jobId: 'self-update-pending', percent: 0, bytesTotal: 2048 },
    });
    useSelfUpdateStore.getState().setDialogOpen(false);
    expect(useSelfUpdateStore.getState().dialogOpen).toBe(true);

    const mark = toasts_mark();
    reply.resolve({ jobId: 'self-update-1', latestVersion: '1.1.0', installerPath: '/d/setup.exe', sizeBytes: 2000 });
    await download;
    expect(useSelfUpdateStore.getState()).toMatchObject({
      status: 'downloaded',
      progress: { jobId: 'self-update-1', percent: 100, bytesDone: 2000, bytesTotal: 2048 },
    });
    expect(toasts_since(mark).map((t) => t.type)).toEqual(['success']);

    // A later check of the same version keeps the download; another version drops it.
    shell.answer('zrv_check_self_update', () => found);
    await useSelfUpdateStore.getState().check();
    expect(useSelfUpdateStore.getState().downloaded?.installerPath).toBe('/d/setup.exe');
    shell.answer('zrv_check_self_update', () => ({ ...found, latestVersion: '1.2.0' }));
    await useSelfUpdateStore.getState().check();
    expect(useSelfUpdateStore.getState()).toMatchObject({ downloaded: null, progress: null });
  });

  it('reports outcomes only to a user who asked; a failed install returns to downloaded', async () => {
    const mark = toasts_mark();
    shell.answer('zrv_check_self_update', () => {
      throw app_error('NETWORK.TIMEOUT', 'slow');
    });
    await expect(useSelfUpdateStore.getState().check()).resolves.toBeNull();
    expect(useSelfUpdateStore.getState()).toMatchObject({ status: 'error', lastError: 'NETWORK.TIMEOUT: slow' });
    expect(toasts_since(mark)).toEqual([]);
    await useSelfUpdateStore.getState().check({ manual: true });
    expect(toasts_since(mark)).toMatchObject([{ type: 'error', description: 'NETWORK.TIMEOUT: slow' }]);

    shell.answer('zrv_check_self_update', () => ({ hasUpdate: false }));
    await useSelfUpdateStore.getState().check({ manual: true });
    expect(toasts_since(mark).map((t) => t.type)).toEqual(['error', 'success']);
    expect(useSelfUpdateStore.getState()).toMatchObject({ status: 'no-update', dialogOpen: false });

    useSelfUpdateStore.setState({ status: 'downloaded', downloaded: { jobId: 'j', latestVersion: '1.1.0', installerPath: '/d/s.exe', sizeBytes: 1 } });
    shell.answer('zrv_install_self_update', () => {
      throw app_error('SYSTEM.IO', 'busy');
    });
    await useSelfUpdateStore.getState().install();
    expect(shell.calls.at(-1)).toEqual({ cmd: 'zrv_install_self_update', args: { installerPath: '/d/s.exe' } });
    expect(useSelfUpdateStore.getState()).toMatchObject({ status: 'downloaded', lastError: 'SYSTEM.IO: busy' });
    expect(toasts_since(mark).map((t) => t.type)).toEqual(['error', 'success', 'error']);
  });
});

describe('SkippedUpdates', () => {
  // Each test starts as a page would: with whatever the (fresh) storage holds.
  beforeEach(() => void useSkippedStore.persist.rehydrate());

  it.each([
    ['{"rsi|t1":7}', 7, true],
    ['{"rsi|t1":7}', 6, true],
    ['{"rsi|t1":7}', 8, false],
    ['{"rsi|t1":-1}', 0, false],
    ['{"rsi|t1":"7"}', 7, false],
    ['[7]', 7, false],
    ['{broken', 7, false],
    [null, 0, false],
  ])('stored %s, version %i: skipped %s', (text, version, skipped) => {
    // Saved by this or an earlier version of the page, and read when the page starts.
    if (text !== null) localStorage.setItem('zarvio.skippedUpdates', text);
    void useSkippedStore.persist.rehydrate();
    expect(is_skipped('rsi', 't1', version)).toBe(skipped);
  });

  it('writes, hands out one map per stored text, and tells subscribers of changes here and in other pages', () => {
    const seen = vi.fn();
    const stop = subscribe_skipped(seen);
    skip_update('rsi', 't1', 7);
    skip_update('macd', 't2', 3);
    expect(JSON.parse(localStorage.getItem('zarvio.skippedUpdates')!)).toEqual({ 'rsi|t1': 7, 'macd|t2': 3 });
    expect(seen).toHaveBeenCalledTimes(2);
    const first = skipped_map();
    expect(skipped_map()).toBe(first);

    unskip_update('rsi', 't1');
    expect(skipped_map()).toEqual({ 'macd|t2': 3 });
    expect(skipped_map()).not.toBe(first);

    // Another page of the same origin changed the stored text.
    localStorage.setItem('zarvio.skippedUpdates', '{"macd|t2":9}');
    window.dispatchEvent(new Event('storage'));
    expect(seen).toHaveBeenCalledTimes(4);
    expect(is_skipped('macd', 't2', 9)).toBe(true);
    // Code of this page that writes the text itself announces it with the change event.
    localStorage.setItem('zarvio.skippedUpdates', '{"macd|t2":10}');
    window.dispatchEvent(new Event('zarvio:skipped-updates-change'));
    expect(seen).toHaveBeenCalledTimes(5);
    expect(is_skipped('macd', 't2', 10)).toBe(true);

    stop();
    skip_update('rsi', 't1', 1);
    window.dispatchEvent(new Event('storage'));
    expect(seen).toHaveBeenCalledTimes(5);
  });
});

describe('ThemeStore', () => {
  function page(systemDark: boolean) {
    const classes = new Set<string>();
    const media = new EventTarget() as EventTarget & { matches: boolean };
    media.matches = systemDark;
    vi.stubGlobal('document', {
      documentElement: { classList: { toggle: (c: string, on: boolean) => (on ? classes.add(c) : classes.delete(c)) } },
    });
    vi.stubGlobal('matchMedia', () => media);
    const flip = (dark: boolean) => {
      media.matches = dark;
      media.dispatchEvent(new Event('change'));
    };
    return { classes, flip };
  }

  it.each([
    [null, true, 'system', 'dark'],
    ['sepia', false, 'system', 'light'],
    ['light', true, 'light', 'light'],
    ['dark', false, 'dark', 'dark'],
  ])('stored %s with system dark %s: mode %s, resolved %s', (stored, systemDark, mode, resolved) => {
    const { classes } = page(systemDark);
    if (stored !== null) localStorage.setItem('zarvio.theme', stored);
    useThemeStore.getState().init();
    expect(useThemeStore.getState()).toMatchObject({ mode, resolved });
    expect(classes.has('dark')).toBe(resolved === 'dark');
    expect(localStorage.getItem('zarvio.theme')).toBe(mode);
  });

  it('follows the system only while the mode is system', () => {
    const { classes, flip } = page(false);
    useThemeStore.getState().init();
    flip(true);
    expect(useThemeStore.getState().resolved).toBe('dark');
    expect(classes.has('dark')).toBe(true);
    useThemeStore.getState().setMode('light');
    flip(false);
    flip(true);
    expect(useThemeStore.getState()).toMatchObject({ mode: 'light', resolved: 'light' });
    expect(classes.has('dark')).toBe(false);
  });
});
