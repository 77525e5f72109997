// Translations: both dictionaries are registered synchronously before the first render.
import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';

import { enUS } from './en-US';
import { zhCN } from './zh-CN';

export const LANGUAGE_KEY = 'zarvio.language';
export type Language = 'zh-CN' | 'en-US';

/** The stored language when there is one, else Chinese for any Chinese browser language, else English. */
export function detect_language(): string {
  try {
    const stored = globalThis.localStorage?.getItem(LANGUAGE_KEY);
    if (stored) return stored;
  } catch {
    /* storage unreadable: the browser's language decides */
  }
  const nav = (globalThis as { navigator?: { language?: string } }).navigator;
  const lang = (nav ? nav.language || '' : 'zh-CN').toLowerCase();
  return lang.startsWith('zh') ? 'zh-CN' : 'en-US';
}

export function init_translations(language = detect_language()) {
  if (!i18next.isInitialized) {
    void i18next.use(initReactI18next).init({
      resources: { 'zh-CN': { translation: zhCN }, 'en-US': { translation: enUS } },
      lng: language,
      fallbackLng: 'zh-CN',
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
      showSupportNotice: false,
    });
  }
  return i18next;
}

/** Switches every shown text at once, then remembers the choice. */
export function set_language(language: string): void {
  void i18next.changeLanguage(language);
  try {
    globalThis.localStorage?.setItem(LANGUAGE_KEY, language);
  } catch {
    /* not writable: the choice lasts for this page only */
  }
}

/** Which side of a bilingual text the page shows. */
export function content_language(): 'zh' | 'en' {
  return (i18next.language || '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export default i18next;
