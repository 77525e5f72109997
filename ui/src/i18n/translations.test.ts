import i18next from 'i18next';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import {
  content_language,
  data_source_label,
  deploy_type_label,
  detect_language,
  dictionaries,
  error_title,
  health_overall_label,
  health_short_label,
  init_translations,
  log_pattern_label,
  nav_label,
  set_language,
  terminal_source_label,
  translate,
} from '.';

// Every key per group in dictionary order, each with its placeholders; then the keys English
// lacks and the keys only English has.
const GROUPS = [
  {
    group: 'deployType',
    keys: 'expert, indicator, script, include, library, template, preset, profile, sound, other',
    no_en: '',
    en_only: '',
  },
  {
    group: 'common',
    keys: 'ok, cancel, confirm, save, close, retry, search, refresh, install, uninstall, update, open, back, loading, error, success, yes, no, empty, copied, error_title, error_desc, error_show_details, error_hide_details, reload, copy_details, speed, eta, not_found_title, not_found_desc, back_to_dashboard',
    no_en: '',
    en_only: '',
  },
  {
    group: 'self_update',
    keys: 'title (version), pub_date (date), size (size), release_notes, later, download, downloading, download_done, ready, install_restart, installing, no_update, status_checking, status_available (version), status_downloading, status_downloaded, status_installing, status_error, status_click_hint',
    no_en: '',
    en_only: '',
  },
  {
    group: 'cmd',
    keys: 'open_hint, placeholder, no_results, group_nav, group_action, group_indicator, scan_terminals, refresh_manifest, check_updates, hint_navigate, hint_select, results',
    no_en: '',
    en_only: '',
  },
  {
    group: 'welcome',
    keys: 'step1_title, step1_desc, step1_bullet1, step1_bullet2, step2_title, step2_desc, step2_bullet1, step2_bullet2, step3_title, step3_desc, step3_bullet1, step3_bullet2, scan_now, scan_done, open_store, prev, next, skip, done, step4_title, step4_desc',
    no_en: 'step1_bullet1, step1_bullet2, scan_now, scan_done, open_store',
    en_only: 'step4_title, step4_desc',
  },
  {
    group: 'nav',
    keys: 'dashboard, store, pro_store, ea_store, library, upgrades, matrix, backups, tools, terminals, account, settings',
    no_en: '',
    en_only: '',
  },
  {
    group: 'upgrades',
    keys: 'title, subtitle_empty, subtitle_count (visible, total, skipped), upgrade_all, upgrading, view_changelog, skip_version, unskip, skipped_label, show_skipped, show_skipped_with_count (count), hide_skipped, skipped_toast (version), unskipped_toast, bulk_done_summary (ok, fail), empty_title, empty_description, all_skipped_title, all_skipped_description, changelog_title, from_version (version), no_changelog, no_changelog_fallback, view_full_page, backup_hint, last_error (error), latest_badge, breaking_badge',
    no_en: 'backup_hint, last_error',
    en_only: '',
  },
  {
    group: 'dashboard',
    keys: 'greeting_morning, greeting_afternoon, greeting_evening, guest_name, installed_summary (total, upgradable), check_updates, recent_activity, quick_actions, announcements, recommended, see_more, no_recommended, section_upgrades, go_upgrades, go_backups, upgrades_clean_message, no_activity, activity_installed (name, version), kpi_terminals, kpi_terminals_running, kpi_installed, kpi_installed_total, kpi_upgrades, kpi_upgrades_pending, kpi_upgrades_clean, wechat_title, wechat_desc, wechat_hint, wechat_qr_alt',
    no_en: '',
    en_only: '',
  },
  {
    group: 'store',
    keys: 'title, pro_title, free_desc, pro_desc, hero_badge_free, hero_badge_pro, hero_badge_ea, hero_title_free, hero_title_pro, hero_title_ea, hero_feature_install, hero_feature_ea_install, hero_feature_updates, hero_feature_terminal, enter_pro, back_to_free, free_count (count), pro_count (count), ea_count (count), free_platform_count (mt4, mt5), pro_platform_count (mt4, mt5), ea_platform_count (mt4, mt5), search_placeholder, category_all, platform_all, tier_all, filter_platform, filter_tier, filter_sort, tier_free, tier_pro, tier_vip, sort_rating, sort_date, sort_popularity, download_count (count), install_version, install_platform_version (platform), install_to, no_terminal, no_terminal_short, detected_terminal_count (count), no_platform_terminal (platform), no_platform_terminal_hint (platform), terminal_default_name, view_detail, page_url, category_label, announcements, announcement_dismiss, featured, no_terminal_hint, go_add_terminal, install_failed, install_success_title, install_success_subtitle (name), install_success_toast (name, terminal, count), install_success_message (folder), install_success_hint (terminal, count), install_success_restart_hint, open_terminal_next, open_data_dir_next, view_installed_files, installed_files_fallback, go_library, install_target_fallback, install_success_size (size), detail_overview, detail_specs, detail_changelog, detail_suitable_for, detail_install_location, detail_usage_steps, detail_screenshots, detail_latest, detail_no_changelog, detail_version, detail_platforms, detail_size, detail_downloads, detail_updated, detail_tags, detail_package, detail_min_build, detail_extract_to, detail_copy_sha, detail_no_desc, detail_no_packages, stage_downloading, stage_verifying, stage_extracting, stage_deploying, stage_done, stage_downloading_short, stage_verifying_short, stage_extracting_short, stage_deploying_short, stage_done_short, total_count (count), filter_result_count (current, total), filter_platform_count (mt4, mt5), clear_filters, empty_filtered_title, empty_filtered_desc, free_empty_title, free_empty_desc, pro_empty_title, pro_empty_desc, ea_empty_title, ea_empty_desc, empty_library_desc',
    no_en: 'detail_suitable_for, detail_install_location, detail_usage_steps, detail_screenshots',
    en_only: '',
  },
  {
    group: 'library',
    keys: 'title, upgrade_all, installed_count (count), latest, upgradable, empty_hint, go_store, version_diff (from, to), upgrade_progress (current, total), current_upgrading, upgrade_summary, upgrade_succeeded (count), upgrade_failed (count), upgrade_cancelled, upgrade_failures_title, upgrade_cancel_btn, upgrade_close_btn, open_dir, maintenance_hint, current_latest_version (current, latest), files_checking, files_checking_short, files_ok (count), files_ok_short, files_missing_hint (missing, total), files_missing_short (count), files_unknown, repair, reinstall, repair_done, reinstall_done',
    no_en: 'maintenance_hint, current_latest_version, files_checking, files_checking_short, files_ok, files_ok_short, files_missing_hint, files_missing_short, files_unknown, repair, reinstall, repair_done, reinstall_done',
    en_only: '',
  },
  {
    group: 'matrix',
    keys: 'title, subtitle (rows, cols), search_placeholder, filter_platform, filter_state, all, only_upgradable, only_missing, col_indicator, view_detail, filter_empty_title, filter_empty_description, no_terminals_title, no_terminals_description, go_to_terminals, no_indicators_title, no_indicators_description, cell_empty_summary, cell_installed_summary (version), cell_upgrade_summary (current, latest)',
    no_en: '',
    en_only: '',
  },
  {
    group: 'offline',
    keys: 'banner_title, banner_cached (time), banner_no_cache, retry',
    no_en: '',
    en_only: '',
  },
  {
    group: 'logs',
    keys: 'title, btn, summary (matches, files, lines), rescan, copy_all, empty_title, empty_description (files, lines), show_original, action_no_target',
    no_en: '',
    en_only: '',
  },
  {
    group: 'health',
    keys: 'title, btn, click_to_diagnose, rediagnose, empty, diagnosed_at (time), checks_count (count), show_hint, hide_hint, short.ok, short.info, short.warn, short.error, overall.ok, overall.info, overall.warn, overall.error',
    no_en: '',
    en_only: '',
  },
  {
    group: 'backups',
    keys: 'title, subtitle_loading, subtitle_with_summary (count, size), empty_title, empty_description, unknown_date, tag_fresh_install, tag_legacy, files_count (count), rollback_action, rolling_back, rollback_done, rollback_confirm_title, rollback_confirm_description, indicator_label, terminal_label, action_label, action_uninstall (version), action_revert (from, to), rollback_warning, open_target_dir, no_deploy_path, legacy_rollback_disabled, prune_btn, prune_title, prune_description, prune_days_label, prune_n_days (n), prune_all, pruning, prune_action, prune_done (count), prune_warn_all, prune_warn_days (n)',
    no_en: '',
    en_only: '',
  },
  {
    group: 'tools',
    keys: 'title, native_calculators, website_tools, calc_position, calc_pip, calc_margin, calc_pnl, ai_diagnostic',
    no_en: '',
    en_only: '',
  },
  {
    group: 'terminals',
    keys: 'title, summary (total, running, custom), rescan, add_custom, install_mt4, install_mt5, install_confirm_title (platform), install_confirm_body (platform), install_confirm_ok, installer_download_start (platform), installer_finished (platform), installer_exit_code (code), status_running, status_idle, install_dir, data_dir, platform_label, running_label, source_label, source_registry, source_uninstall, source_app_data, source_shortcut, source_program_files, source_local_search, source_custom, portable_data_hint, already_running_short, launch_requested, open_data_dir, open_terminal, portable, empty_hint, empty_cta, data_source_label, install_ready, install_blocked, install_blocked_hint, data_dir_unresolved, repair_data_dir, change_data_dir, data_source_manual_override, data_source_portable_process, data_source_portable_shortcut, data_source_registry_hash, data_source_app_data_origin, data_source_computed_hash, data_source_install_layout, data_source_unresolved',
    no_en: 'summary, rescan, platform_label, running_label, source_label, source_registry, source_uninstall, source_app_data, source_shortcut, source_program_files, source_local_search, source_custom',
    en_only: '',
  },
  {
    group: 'account',
    keys: 'title, login_title, not_logged_in, username, password, login_submit, logout, tab_orders, empty_orders, view_order, refresh, loading',
    no_en: '',
    en_only: '',
  },
  {
    group: 'settings',
    keys: 'title, general, language, theme, theme_light, theme_dark, theme_system, auto_start, minimize_to_tray, auto_update, auto_update_indicators, telemetry, advanced, endpoint, log_level, save_success, saved, tray_section, test_notification, send_test, notification_sent, autostart_failed, tray_test_title, tray_test_body, software_update, current_version, update_status, update_not_checked, last_checked_at (time), check_software_update, view_software_update',
    no_en: '',
    en_only: '',
  },
  {
    group: 'errors',
    keys: 'NETWORK.OFFLINE, NETWORK.TIMEOUT, NETWORK.HTTP, MANIFEST.NOT_FOUND, MANIFEST.PARSE_ERROR, MANIFEST.VERSION_INCOMPATIBLE, AUTH.UNAUTHORIZED, AUTH.TOKEN_EXPIRED, AUTH.WRONG_PASSWORD, STORE.INDICATOR_NOT_FOUND, STORE.PACKAGE_DOWNLOAD_FAILED, STORE.SHA256_MISMATCH, STORE.PACKAGE_NOT_FOR_PLATFORM, DEPLOY.MT4_RUNNING, DEPLOY.PERMISSION_DENIED, DEPLOY.DISK_FULL, DEPLOY.UNZIP_FAILED, DEPLOY.BACKUP_FAILED, DEPLOY.TERMINAL_NOT_FOUND, DEPLOY.INVALID_PATH, DEPLOY.DATA_DIR_UNRESOLVED, DEPLOY.DATA_DIR_NOT_WRITABLE, INSTALLER.DOWNLOAD_FAILED, INSTALLER.SILENT_FAILED, SETTINGS.IO, SYSTEM.UNSUPPORTED_OS, SYSTEM.IO, SYSTEM.INTERNAL',
    no_en: 'MANIFEST.VERSION_INCOMPATIBLE, DEPLOY.BACKUP_FAILED, DEPLOY.INVALID_PATH, INSTALLER.SILENT_FAILED, SETTINGS.IO, SYSTEM.UNSUPPORTED_OS, SYSTEM.IO',
    en_only: '',
  },
];

interface Entry {
  key: string;
  placeholders: string[];
}

function parse(list: string): Entry[] {
  return [...list.matchAll(/([\w.]+)(?: \(([^)]*)\))?/g)].map((m) => ({
    key: m[1],
    placeholders: m[2] ? m[2].split(', ').sort() : [],
  }));
}

function expected(language: 'zh-CN' | 'en-US'): Entry[] {
  return GROUPS.flatMap(({ group, keys, no_en, en_only }) => {
    const left_out = new Set(parse(language === 'zh-CN' ? en_only : no_en).map((e) => e.key));
    return parse(keys)
      .filter((e) => !left_out.has(e.key))
      .map((e) => ({ ...e, key: `${group}.${e.key}` }));
  });
}

function flatten(tree: object, prefix = ''): [string, unknown][] {
  return Object.entries(tree).flatMap(([k, v]) =>
    v !== null && typeof v === 'object' ? flatten(v, `${prefix}${k}.`) : [[`${prefix}${k}`, v] as [string, unknown]],
  );
}

const placeholders_of = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

describe.each(['zh-CN', 'en-US'] as const)('%s dictionary', (language) => {
  const entries = flatten(dictionaries[language]);

  it('holds exactly the listed keys, in order', () => {
    expect(entries.map(([k]) => k)).toEqual(expected(language).map((e) => e.key));
  });

  it('has a non-empty text with the listed placeholders for every key', () => {
    const wanted = new Map(expected(language).map((e) => [e.key, e.placeholders]));
    for (const [key, text] of entries) {
      expect(typeof text === 'string' && text.trim() !== '', key).toBe(true);
      expect(placeholders_of(text as string), key).toEqual(wanted.get(key));
    }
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
    expect(translate(key)).toBe(text);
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
    expect(translate('nav.nowhere', undefined, 'x')).toBe('x');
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

  it('set_language switches at once and remembers the choice', () => {
    const stored = new Map<string, string>();
    vi.stubGlobal('localStorage', { setItem: (k: string, v: string) => stored.set(k, v) });
    set_language('en-US');
    expect(translate('common.cancel')).toBe('Cancel');
    expect(stored.get('zarvio.language')).toBe('en-US');
  });

  it('set_language still switches when storage refuses the write', () => {
    vi.stubGlobal('localStorage', {
      setItem: () => {
        throw new Error('quota');
      },
    });
    expect(() => set_language('en-US')).not.toThrow();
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
