import i18next from 'i18next';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import {
  content_language,
  data_source_label,
  deploy_type_label,
  detect_language,
  error_title,
  health_overall_label,
  health_short_label,
  init_translations,
  is_translation_key,
  load_dictionary,
  log_pattern_label,
  nav_label,
  remembered_text,
  set_language,
  terminal_source_label,
  translate,
  type TranslationKey,
} from '.';
import { enUS } from './en-US';
import { zhCN } from './zh-CN';

beforeAll(async () => {
  await Promise.all([load_dictionary('zh-CN'), load_dictionary('en-US')]);
});

// Which keys each dictionary holds is checked by the type check (resources.ts); here, their texts.
function flatten(tree: object, prefix = ''): [string, unknown][] {
  return Object.entries(tree).flatMap(([k, v]) =>
    v !== null && typeof v === 'object' ? flatten(v, `${prefix}${k}.`) : [[`${prefix}${k}`, v] as [string, unknown]],
  );
}

const placeholders_of = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

describe('dictionaries', () => {
  const zh = new Map(flatten(zhCN));
  const en = new Map(flatten(enUS));

  it.each([
    ['zh-CN', zh],
    ['en-US', en],
  ])('%s has a non-empty text for every key', (_language, texts) => {
    for (const [key, text] of texts) expect(typeof text === 'string' && text.trim() !== '', key).toBe(true);
  });

  it('gives a key the same placeholders in both languages', () => {
    const shared = [...zh.keys()].filter((key) => en.has(key));
    expect(shared.length).toBeGreaterThan(0);
    for (const key of shared) {
      expect(placeholders_of(en.get(key) as string), key).toEqual(placeholders_of(zh.get(key) as string));
    }
  });

  it.each([
    ['nav.store', true],
    ['welcome.scan_now', true], // Chinese only
    ['welcome.step4_title', true], // English only
    ['errors.SYSTEM.IO', true],
    ['errors.SYSTEM', false], // a group, not a text
    ['nav.nowhere', false],
  ])('knows %s as a key built at run time: %s', (key, known) => {
    expect(is_translation_key(key)).toBe(known);
  });
});

describe('lookup', () => {
  beforeAll(() => {
    init_translations('zh-CN');
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    void i18next.changeLanguage('zh-CN');
  });

  it('initialises once', () => {
    expect(init_translations('en-US')).toBe(i18next);
    expect(i18next.language).toBe('zh-CN');
  });

  it.each([
    ['en-US', 'nav.store', 'Store'],
    ['en-US', 'errors.SYSTEM.IO', '系统文件操作失败，请检查路径或权限'],
    ['en-US', 'welcome.step4_title', 'Productivity tip'],
    ['zh-CN', 'welcome.step4_title', 'welcome.step4_title'],
    ['en-GB', 'nav.store', '指标库'],
    ['fr', 'common.ok', '确定'],
    ['zh-CN', 'no.such.key', 'no.such.key'],
  ])('%s: %s gives %s', async (language, key, text) => {
    await i18next.changeLanguage(language);
    // Some keys are unknown on purpose: the run-time lookup of a key no dictionary has.
    expect(translate(key as TranslationKey)).toBe(text);
  });

  it('treats a null text as missing and falls back to Chinese', async () => {
    await i18next.changeLanguage('en-US');
    i18next.addResource('en-US', 'translation', 'common.ok', null as unknown as string);
    try {
      expect(translate('common.ok')).toBe('确定');
    } finally {
      i18next.addResource('en-US', 'translation', 'common.ok', 'OK');
    }
  });

  it('gives the default text only when neither language has the key', async () => {
    await i18next.changeLanguage('en-US');
    expect(translate('nav.store', undefined, 'x')).toBe('Store');
    expect(translate('welcome.scan_now', undefined, 'x')).toBe('立即检测终端');
    expect(translate('nav.nowhere' as TranslationKey, undefined, 'x')).toBe('x');
  });

  it('inserts values as they are, markup and braces included', async () => {
    await i18next.changeLanguage('en-US');
    const name = '<b>{{count}}</b> $t(common.ok) & co';
    expect(translate('store.install_success_subtitle', { name, count: 3 })).toBe(`${name} is installed`);
    expect(translate('upgrades.subtitle_count', { visible: 2, total: 5, skipped: 3 })).toBe(
      '2 updates (5 in total, 3 skipped)',
    );
  });

  it.each([
    ['en-US', 1, '1 file'],
    ['en-US', 2, '2 files'],
    ['en-US', 0, '0 files'],
    ['zh-CN', 1, '1 个文件'],
  ])('counts in %s: %i gives "%s"', async (language, count, text) => {
    await i18next.changeLanguage(language);
    expect(translate('backups.files_count', { count })).toBe(text);
    expect(i18next.t('backups.files_count', { count })).toBe(text);
  });

  it.each([
    ['zh-CN', 'zh'],
    ['zh-TW', 'zh'],
    ['ZH-hk', 'zh'],
    ['en-US', 'en'],
    ['en', 'en'],
    ['fr', 'en'],
  ])('content language of %s is %s', async (language, side) => {
    await i18next.changeLanguage(language);
    expect(content_language()).toBe(side);
  });

  it.each([
    ['error_title', () => error_title('DEPLOY.DISK_FULL'), 'Disk full'],
    ['error_title, Chinese only', () => error_title('SETTINGS.IO'), '设置保存失败，请检查文件权限'],
    ['error_title, unknown code', () => error_title('DEPLOY.NEW_CODE'), 'DEPLOY.NEW_CODE'],
    ['error_title, caller default', () => error_title('DEPLOY.NEW_CODE', 'disk on fire'), 'disk on fire'],
    ['error_title, family only', () => error_title('NETWORK'), 'NETWORK'],
    ['deploy_type_label', () => deploy_type_label('expert'), 'EA'],
    ['deploy_type_label, unknown', () => deploy_type_label('widget'), 'Widget'],
    ['nav_label', () => nav_label('terminals'), 'Terminals'],
    ['health_short_label', () => health_short_label('warn'), 'Notice'],
    ['health_overall_label', () => health_overall_label('error'), 'Serious issues detected. Please address soon.'],
    ['terminal_source_label', () => terminal_source_label('registry'), '注册表'],
    ['data_source_label', () => data_source_label('registry_hash'), 'Registry hash match'],
    ['data_source_label, unknown', () => data_source_label('telepathy'), 'telepathy'],
    ['log_pattern_label', () => log_pattern_label('mql_compile_error'), 'mql_compile_error'],
  ])('in English, %s', async (_name, call, text) => {
    await i18next.changeLanguage('en-US');
    expect(call()).toBe(text);
  });

  it('remembered_text gives the library\'s text for the language shown, also after a switch', async () => {
    const cases: Array<[TranslationKey, number | undefined, string | undefined]> = [
      ['common.install', undefined, undefined],
      ['store.download_count', 7, undefined],
      ['store.download_count', 0, undefined],
      ['deployType.indicator', undefined, 'Indicator'],
      ['deployType.nothing_such' as TranslationKey, undefined, 'Nothing'],
    ];
    for (const language of ['zh-CN', 'en-US', 'zh-CN']) {
      await i18next.changeLanguage(language);
      for (const [key, count, fallback] of cases) {
        const expected = i18next.t(key, { ...(count === undefined ? {} : { count }), defaultValue: fallback });
        expect(remembered_text(key, count, fallback), `${language} ${key} ${count}`).toBe(expected);
        expect(remembered_text(key, count, fallback)).toBe(expected);
      }
    }
    expect(remembered_text('store.download_count', 7)).toBe('7 次下载');
    await i18next.changeLanguage('en-US');
    expect(remembered_text('store.download_count', 7)).toBe('7 downloads');
  });

  it('set_language switches at once and remembers the choice', () => {
    const stored = new Map<string, string>();
    vi.stubGlobal('localStorage', { setItem: (k: string, v: string) => stored.set(k, v) });
    void set_language('en-US');
    expect(translate('common.cancel')).toBe('Cancel');
    expect(stored.get('zarvio.language')).toBe('en-US');
  });

  it('set_language still switches when storage refuses the write', () => {
    vi.stubGlobal('localStorage', {
      setItem: () => {
        throw new Error('quota');
      },
    });
    expect(() => void set_language('en-US')).not.toThrow();
    expect(content_language()).toBe('en');
  });
});

describe('detect_language', () => {
  afterEach(() => vi.unstubAllGlobals());
  const unreadable = new Error('denied');

  it.each([
    [null, 'zh-TW', 'zh-CN'],
    [null, 'zh-HK', 'zh-CN'],
    [null, 'en-GB', 'en-US'],
    [null, 'de-DE', 'en-US'],
    [null, 'ja-JP', 'en-US'],
    ['', 'ja-JP', 'en-US'],
    ['en-US', 'zh-CN', 'en-US'],
    ['zh-CN', 'en-US', 'zh-CN'],
    ['fr', 'zh-CN', 'fr'],
    [unreadable, 'zh-SG', 'zh-CN'],
    [unreadable, 'en-US', 'en-US'],
    [null, undefined, 'zh-CN'],
  ] as const)('stored %s, browser %s: %s', (stored, browser, language) => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        if (stored instanceof Error) throw stored;
        return stored;
      },
    });
    vi.stubGlobal('navigator', browser === undefined ? undefined : { language: browser });
    expect(detect_language()).toBe(language);
  });
});
