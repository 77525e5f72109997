import i18next from 'i18next';
import { toast } from 'sonner';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { init_translations, load_dictionary } from '../i18n';
import type { Settings } from '../lib/types';
import { app_error, flush, install_fake_shell, toasts_mark, toasts_since, type FakeShell } from '../test/fake_shell';
import { reset_bootstrap_for_tests, start_app_bootstrap } from './bootstrap';
import { empty_manifest } from './manifest';
import { reset_self_update_subscription_for_tests, useSelfUpdateStore } from './self_update';
import { fallback_settings, useSettingsStore } from './settings';
import { failure_line } from '../lib/errors';
import { toast_event, toast_failure, toast_failure_named } from './toasts';

let shell: FakeShell;
let stop: (() => void) | null = null;
const offline = () => {
  throw app_error('NETWORK.OFFLINE', 'connect refused');
};

beforeAll(async () => {
  // In English the dictionary names the code differently from the code itself.
  await Promise.all([load_dictionary('en-US'), load_dictionary('zh-CN')]);
  init_translations('en-US');
});
beforeEach(() => {
  for (const s of [useSelfUpdateStore, useSettingsStore]) {
    (s as { setState: (v: unknown, r: true) => void }).setState(s.getInitialState(), true);
  }
  reset_bootstrap_for_tests();
  reset_self_update_subscription_for_tests();
  shell = install_fake_shell({
    zrv_get_settings: () => fallback_settings satisfies Settings,
    zrv_list_terminals: () => [],
    zrv_get_manifest: () => empty_manifest,
    zrv_list_library: () => [],
    zrv_sso_get_me: () => {
      throw app_error('AUTH.UNAUTHORIZED');
    },
  });
});
afterEach(() => {
  stop?.();
  stop = null;
  vi.unstubAllGlobals();
});

const named = () => i18next.t('errors.NETWORK.OFFLINE');

describe('failure toast titles', () => {
  it('the dictionary names the code in English', () => {
    expect(named()).not.toBe('NETWORK.OFFLINE');
  });

  // Titled by the code unless a screen names its failures: the health, log, orders, sign-in and the
  // installed-items screens do, through toast_failure_named.
  const cases: Array<[string, () => Promise<void>, string | (() => string)]> = [
    [
      'a manual self-update check',
      async () => {
        shell.answer('zrv_check_self_update', offline);
        await useSelfUpdateStore.getState().check({ manual: true });
      },
      'NETWORK.OFFLINE',
    ],
    [
      'a self-update download',
      async () => {
        useSelfUpdateStore.setState({ status: 'available', info: { hasUpdate: true, latestVersion: '1.1.0' } });
        shell.answer('zrv_download_self_update', offline);
        await useSelfUpdateStore.getState().download();
      },
      'NETWORK.OFFLINE',
    ],
    [
      'a self-update installation',
      async () => {
        useSelfUpdateStore.setState({
          status: 'downloaded',
          downloaded: { jobId: 'j', latestVersion: '1.1.0', installerPath: '/d/s.exe', sizeBytes: 1 },
        });
        shell.answer('zrv_install_self_update', offline);
        await useSelfUpdateStore.getState().install();
      },
      'NETWORK.OFFLINE',
    ],
    [
      'a rejection nobody handled',
      async () => {
        stop = start_app_bootstrap();
        await flush();
        window.dispatchEvent(
          Object.assign(new Event('unhandledrejection'), { reason: app_error('NETWORK.OFFLINE', 'connect refused') }),
        );
      },
      'NETWORK.OFFLINE',
    ],
    [
      'a settings change that was not saved',
      async () => {
        shell.answer('zrv_update_settings', offline);
        await useSettingsStore.getState().update({ sidebarCollapsed: true });
      },
      'NETWORK.OFFLINE',
    ],
    ['toast_failure', async () => void toast_failure(app_error('NETWORK.OFFLINE', 'connect refused')), 'NETWORK.OFFLINE'],
    ['toast_failure_named', async () => void toast_failure_named(app_error('NETWORK.OFFLINE', 'connect refused')), named],
  ];
  it.each(cases)('%s', async (_what, run, title) => {
    const mark = toasts_mark();
    await run();
    expect(toasts_since(mark)).toEqual([
      {
        type: 'error',
        title: typeof title === 'function' ? title() : title,
        description: 'NETWORK.OFFLINE: connect refused',
      },
    ]);
  });

  it('a code the dictionary does not know titles the named toast with the code itself', () => {
    const mark = toasts_mark();
    toast_failure_named(app_error('DEPLOY.NEW_CODE'));
    expect(toasts_since(mark)).toMatchObject([{ type: 'error', title: 'DEPLOY.NEW_CODE' }]);
  });
});

describe('a change refused for a folder', () => {
  const refused = (reason: string, path: string) => ({ ...app_error('DEPLOY.INVALID_PATH', 'x'), details: { reason, path } });
  const path = 'C:\\Users\\张伟\\AppData\\Roaming\\MetaQuotes\\Terminal\\ABC\\MQL4\\Indicators\\Trend.ex4';

  // Named by its reason, the folder and what to do, in the page's language; not by the code's general text.
  it.each([
    ['en-US', 'link', 'A link is in the way', 'replace it with an ordinary file or folder'],
    ['en-US', 'too_long', 'A path is too long', 'move it to a shorter path'],
    ['en-US', 'outside', "outside the terminal's data folder", 'Check the terminal'],
    ['en-US', 'folder_changed', 'A folder changed', 'do not move folders while installing'],
    ['en-US', 'in_use', 'in use by another program', 'Let that program finish'],
    ['zh-CN', 'link', '这里有一个链接', '换成普通的文件或文件夹'],
    ['zh-CN', 'too_long', '路径太长', '移到较短的路径下'],
    ['zh-CN', 'outside', '路径在终端数据目录之外', '核对这个终端的数据目录'],
    ['zh-CN', 'folder_changed', '文件夹在操作中被改动', '确认这个文件夹是您想要的样子'],
    ['zh-CN', 'in_use', '正被其他程序占用', '请等那个程序完成'],
  ])('%s %s', async (language, reason, title, advice) => {
    await i18next.changeLanguage(language);
    try {
      const mark = toasts_mark();
      toast_failure_named(refused(reason, path));
      const [shown] = toasts_since(mark);
      expect(shown.title).toContain(title);
      expect(shown.description).toContain(path);
      expect(shown.description).toContain(advice);
      expect(`${shown.title}${shown.description}`).not.toContain(i18next.t('errors.DEPLOY.INVALID_PATH'));
      expect(failure_line(refused(reason, path))).toBe(shown.description);
    } finally {
      await i18next.changeLanguage('en-US');
    }
  });

  it('a reason the page does not know, or no path, is told as any other failure', () => {
    for (const details of [{ reason: 'new_reason', path }, { reason: 'link' }, null]) {
      const mark = toasts_mark();
      toast_failure_named({ ...app_error('DEPLOY.INVALID_PATH', 'x'), details });
      expect(toasts_since(mark)).toMatchObject([{ title: i18next.t('errors.DEPLOY.INVALID_PATH'), description: 'DEPLOY.INVALID_PATH: x' }]);
    }
  });
});

describe('back-end toast events', () => {
  it('show the text of a key the dictionaries have in the page language, else the message', () => {
    const mark = toasts_mark();
    const params = { file: 'library.json.unreadable-20260101-000000' };
    toast_event({ level: 'warning', message: 'restored', key: 'library.notice_restored', params, sticky: true });
    toast_event({ level: 'error', message: 'the message', key: 'library.no_such_notice' });
    const shown = toasts_since(mark);
    expect(shown.map((t) => t.type)).toEqual(['warning', 'error']);
    expect(shown[0].title).toBe(i18next.t('library.notice_restored', { replace: params }));
    expect(shown[0].title).toContain(params.file);
    expect(shown[0].title).not.toBe('restored');
    expect(shown[1].title).toBe('the message');
    const sticky = toast.getHistory()[mark] as { duration?: number };
    expect(sticky.duration).toBe(Infinity);
  });

  it('show a notice with an id once, however often the back end repeats it', () => {
    const mark = toasts_mark();
    const notice = { id: 'library-notice:x', level: 'error', message: 'm', key: 'library.notice_started_afresh' };
    toast_event(notice);
    toast_event(notice);
    toast_event({ ...notice, id: 'library-notice:y' });
    expect(toasts_since(mark)).toHaveLength(2);
    expect(JSON.parse(sessionStorage.getItem('zarvio.shown_toasts') ?? '[]')).toEqual([
      'library-notice:x',
      'library-notice:y',
    ]);
  });
});
