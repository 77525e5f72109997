// An install or update that left files of the package out (names Windows cannot hold) says which, in
// both languages, whatever screen started it: the library store warns, and the warning stays until closed.
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';

import i18n, { init_translations, load_dictionary } from '../i18n';
import { install_fake_shell, toasts_mark, toasts_since, type FakeShell } from '../test/fake_shell';
import { useLibraryStore } from './library';

const result = { libraryItemId: 'x2', indicatorId: 'rsi', version: '1.1.0', terminalId: 't1', deployedFiles: 1, sizeBytes: 9, durationMs: 1 };
const names = ['Indicators/What?.txt', 'Indicators/NUL.txt'];
let shell: FakeShell;

beforeAll(async () => {
  await Promise.all([load_dictionary('zh-CN'), load_dictionary('en-US')]);
  init_translations('en-US');
});

beforeEach(() => {
  shell = install_fake_shell();
  shell.answer('zrv_list_library', () => []);
  shell.answer('zrv_check_updates', () => []);
});

describe('left-out entries', () => {
  it.each([
    ['install', 'zrv_install_indicator', 'en-US', 'Some files were left out', 'Windows cannot hold these names from the package, so they were not installed: Indicators/What?.txt, Indicators/NUL.txt'],
    ['update', 'zrv_update_indicator', 'zh-CN', '部分文件未安装', '安装包中的以下文件名 Windows 无法保存，已跳过：Indicators/What?.txt、Indicators/NUL.txt'],
  ] as const)('a %s names them (%s)', async (action, cmd, language, title, description) => {
    await i18n.changeLanguage(language);
    shell.answer(cmd, () => ({ ...result, skippedEntries: names }));
    const mark = toasts_mark();
    await expect(useLibraryStore.getState()[action]('rsi', 't1')).resolves.toMatchObject({ skippedEntries: names });
    expect(toasts_since(mark)).toEqual([{ type: 'warning', title, description }]);

    // Nothing is said when nothing was left out.
    shell.answer(cmd, () => result);
    const again = toasts_mark();
    await useLibraryStore.getState()[action]('rsi', 't1');
    expect(toasts_since(again)).toEqual([]);
  });
});
