import { describe, expect, it } from 'vitest';

import type { Platform, TerminalInfo } from '../lib/types';
import type { JobProgress } from '../stores/download_progress';
import { error_hint, install_choice, install_folder_label, installed_files_path, live_job } from './install';

const terminal = (id: string, platform: 'MT4' | 'MT5', over: Partial<TerminalInfo> = {}): TerminalInfo => ({
  id,
  platform,
  installPath: `C:\\${id}`,
  dataDir: `C:\\data\\${id}`,
  dataDirSource: 'registry_hash',
  dataDirConfidence: 1,
  installStatus: 'ready',
  portable: false,
  source: 'registry',
  isRunning: false,
  ...over,
} as TerminalInfo);

describe('install_choice', () => {
  const terminals = [
    terminal('a', 'MT4', { installStatus: 'data_dir_unresolved', installStatusDetail: 'no origin.txt' }),
    terminal('b', 'MT4'),
    terminal('c', 'MT5', { installStatus: 'data_dir_not_writable' }),
  ];

  it('offers packaged platforms MT4 first and targets the first ready terminal', () => {
    const choice = install_choice({ platforms: ['MT4'], packages: { MT5: {} as never } }, terminals, 'MT4', '');
    expect(choice.platforms).toEqual(['MT4', 'MT5']);
    expect(choice.counts).toEqual({ MT4: 2, MT5: 1 });
    expect(choice.shown.map((t) => t.id)).toEqual(['a', 'b']);
    expect(choice.target?.id).toBe('b');
    expect(choice).toMatchObject({ blocked: false, noTerminal: false, allBlocked: false });
  });

  it('reports blocked, all-blocked and missing terminals', () => {
    const item = { platforms: ['MT4', 'MT5'] as Platform[], packages: null };
    expect(install_choice(item, terminals, 'MT4', 'a')).toMatchObject({ blocked: true });
    const mt5 = install_choice(item, terminals, 'MT5', '');
    expect(mt5).toMatchObject({ target: null, blocked: false, allBlocked: true, noTerminal: false });
    const none = install_choice({ platforms: ['MT5'], packages: null }, [terminals[1]], 'MT5', '');
    expect(none).toMatchObject({ noTerminal: true, allBlocked: false, counts: { MT5: 0 } });
  });
});

describe('texts', () => {
  it.each<[string | undefined, string, string]>([
    ['DEPLOY.MT4_RUNNING', '', '请先关闭对应 MT4/MT5 终端，再回来重新安装。这样可以避免文件被终端占用。'],
    ['STORE.PACKAGE_NOT_FOR_PLATFORM', 'MT5', '这款工具暂时没有 MT5 安装包，请切换另一个平台版本。'],
    ['STORE.PACKAGE_NOT_FOR_PLATFORM', '', '这款工具暂时没有 当前平台 安装包，请切换另一个平台版本。'],
    ['DEPLOY.DISK_FULL', 'MT4', 'disk is full'],
    [undefined, '', 'disk is full'],
  ])('hint for %s', (code, platform, hint) => {
    expect(error_hint(code, 'disk is full', platform)).toBe(hint);
  });

  it.each<[string[], string[] | undefined, string, string]>([
    [['indicator'], ['expert'], 'MT5', 'MQL5/Experts'],
    [['indicator', 'script'], undefined, 'MT4', 'MQL4/Scripts'],
    [['preset'], undefined, 'MT4', 'MQL4/Presets'],
    [['sound'], undefined, 'MT5', 'MQL5'],
  ])('folder of %o + %o on %s', (types, pkgTypes, platform, label) => {
    const packages = pkgTypes ? { MT5: { deployTypes: pkgTypes } as never } : {};
    expect(install_folder_label({ deployTypes: types as never, packages }, platform)).toBe(label);
  });

  it.each<[string, string[], string | null]>([
    ['C:\\x\\MQL4', ['Indicators\\a.ex4'], 'C:\\x\\MQL4\\Indicators'],
    ['C:\\x\\MQL4\\', ['Indicators//sub\\a.ex4', 'b'], 'C:\\x\\MQL4\\Indicators\\sub'],
    ['/data/MQL5', ['Experts/x/a.ex5'], '/data/MQL5/Experts/x'],
    ['C:\\x\\MQL4', ['a.ex4'], 'C:\\x\\MQL4'],
    ['C:\\x\\MQL4', [], 'C:\\x\\MQL4'],
    ['', ['a/b.ex4'], null],
  ])('files of %s %o', (deployPath, deployedFiles, path) => {
    expect(installed_files_path({ deployPath, deployedFiles })).toBe(path);
  });
});

describe('live_job', () => {
  const job = (jobId: string, updatedAt: number, over: Partial<JobProgress> = {}): JobProgress => ({
    jobId,
    percent: 0,
    bytesDone: 0,
    bytesTotal: 0,
    speedKbps: 0,
    etaSec: 0,
    stage: 'downloading',
    updatedAt,
    done: false,
    ...over,
  });

  it('takes the latest unfinished job of the item since the start', () => {
    const jobs = [
      job('old', 90, { indicatorId: 'x' }),
      job('other', 200, { indicatorId: 'y' }),
      job('fresh', 120),
      job('mine', 150, { indicatorId: 'x' }),
      job('finished', 300, { indicatorId: 'x', done: true }),
    ];
    expect(live_job(jobs, 100, 'x')?.jobId).toBe('mine');
    expect(live_job(jobs.slice(0, 2), 100, 'x')).toBeNull();
  });
});
