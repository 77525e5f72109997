// Interface texts. Each dictionary is a script of its own: the page loads the one of its language
// before its first render and the other when the language changes to it (English falls back to the
// Chinese texts key by key, so in English those follow once the first screen is up).
import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';

import type { enUS } from './en-US';
import type { zhCN } from './zh-CN';
import type { TranslationKey } from './resources';

export type { KeysUnder, TranslationKey } from './resources';

export const LANGUAGE_KEY = 'zarvio.language';
export const FALLBACK_LANGUAGE = 'zh-CN';
export type Language = 'zh-CN' | 'en-US';
export type PlaceholderValues = Record<string, string | number>;

type Dictionary = typeof zhCN | typeof enUS;

const DICTIONARIES: Record<Language, () => Promise<Dictionary>> = {
  'zh-CN': () => import('./zh-CN').then((m) => m.zhCN),
  'en-US': () => import('./en-US').then((m) => m.enUS),
};
const loaded = new Map<Language, Dictionary>();
const loading = new Map<Language, Promise<void>>();

/** The dictionary whose texts a language shows first: English for "en-US", else Chinese. */
export function dictionary_of(language: string): Language {
  return language === 'en-US' ? 'en-US' : FALLBACK_LANGUAGE;
}

/** Loads a dictionary once and hands it to the library; the shown texts take it up at once. */
export function load_dictionary(language: Language): Promise<void> {
  let done = loading.get(language);
  if (!done) {
    done = DICTIONARIES[language]().then((tree) => {
      loaded.set(language, tree);
      for (const key of leaf_keys(tree)) KNOWN_KEYS.add(key);
      remembered.clear();
      if (i18next.isInitialized) i18next.addResourceBundle(language, 'translation', tree, true, true);
    });
    loading.set(language, done);
  }
  return done;
}

/** The stored language whatever it holds, else Chinese for any Chinese browser language, else English. */
export function detect_language(): string {
  try {
    const stored = globalThis.localStorage?.getItem(LANGUAGE_KEY);
    if (stored) return stored;
  } catch {
    /* storage unreadable: the browser's language decides */
  }
  const nav = (globalThis as { navigator?: { language?: string } }).navigator;
  const browser = (nav ? nav.language || '' : FALLBACK_LANGUAGE).toLowerCase();
  return browser.startsWith('zh') ? 'zh-CN' : 'en-US';
}

/** Sets the library up once; later calls return the same instance. Call before the first render. */
export function init_translations(language: string = detect_language()): typeof i18next {
  if (i18next.isInitialized) return i18next;
  void i18next.use(initReactI18next).init({
    resources: Object.fromEntries([...loaded].map(([language, tree]) => [language, { translation: tree }])),
    lng: language,
    fallbackLng: FALLBACK_LANGUAGE,
    ns: ['translation'],
    defaultNS: 'translation',
    // Keys are built from back-end codes; a colon in one must not be read as a namespace.
    nsSeparator: false,
    // React escapes when it renders; values such as item names go in as they are.
    interpolation: { escapeValue: false, skipOnVariables: true },
    returnNull: false,
    // A key that names a group (a code cut short, say) gives the caller's default, never a debug text.
    returnedObjectHandler: (key, _value, options) => {
      const fallback = (options as { defaultValue?: unknown } | undefined)?.defaultValue;
      return typeof fallback === 'string' ? fallback : key;
    },
    initAsync: false,
    showSupportNotice: false,
    // A dictionary that arrives later (a language switch, English's Chinese fallback) redraws the texts.
    react: { bindI18nStore: 'added' },
  });
  // Screen readers pick their pronunciation from the document's language.
  mark_document_language(i18next.language);
  i18next.on('languageChanged', mark_document_language);
  return i18next;
}

function mark_document_language(language: string): void {
  const root = globalThis.document?.documentElement;
  if (root) root.lang = language.toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US';
}

/**
 * Switches every shown text at once (once the language's dictionary has arrived, when it is not there
 * yet) and remembers the choice for the next start.
 */
export function set_language(language: string): Promise<void> {
  const dictionary = dictionary_of(language);
  const switched = loaded.has(dictionary)
    ? i18next.changeLanguage(language)
    : load_dictionary(dictionary).then(() => i18next.changeLanguage(language));
  try {
    globalThis.localStorage?.setItem(LANGUAGE_KEY, language);
  } catch {
    /* not writable: the choice lasts for this page only */
  }
  return switched.then(() => undefined);
}

/** The side of a bilingual catalogue text (or a hintZh/hintEn pair) the page shows. */
export function content_language(): 'zh' | 'en' {
  return (i18next.language || '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

/** Every key a loaded dictionary has, for keys built from values known only at run time. */
const KNOWN_KEYS = new Set<string>();

function leaf_keys(tree: object, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([k, v]) =>
    v !== null && typeof v === 'object' ? leaf_keys(v, `${prefix}${k}.`) : [`${prefix}${k}`],
  );
}

/** Whether a key built at run time (from a code, a type, ...) is one the loaded dictionaries have. */
export function is_translation_key(key: string): key is TranslationKey {
  return KNOWN_KEYS.has(key);
}

/**
 * Looks a dotted key up in the current language, then in Chinese, then gives the default text
 * (or the key itself). Usable outside components; inside one, call useTranslation() as well so
 * the component re-renders when the language changes.
 */
export function translate(key: TranslationKey, values?: PlaceholderValues, default_text?: string): string {
  // Values travel under "replace" so a placeholder name never collides with a library option.
  const options: { replace?: PlaceholderValues; defaultValue?: string; count?: number } = {};
  if (values) options.replace = values;
  // A count also picks the language's plural form of the text (English's "_one" keys).
  if (typeof values?.count === 'number') options.count = values.count;
  if (default_text !== undefined) options.defaultValue = default_text;
  return String(i18next.t(key, options));
}

const remembered = new Map<string, string>();
const REMEMBERED_AT_MOST = 10_000;

/** The text remembered under `id` (which names the language), made by `make` the first time. */
function remember(id: string, make: () => string): string {
  let text = remembered.get(id);
  if (text === undefined) {
    text = make();
    if (remembered.size >= REMEMBERED_AT_MOST) remembered.clear();
    remembered.set(id, text);
  }
  return text;
}

/**
 * The text of a key with at most a count and a default text, remembered per language: a listing
 * asks for the same few texts for each card it draws, and each lookup of the library is costly at
 * that rate. A dictionary that arrives forgets them all, so a remembered text never goes stale. Components
 * call useTranslation() beside it, so they render again when the language changes.
 */
export function remembered_text(key: TranslationKey, count?: number, default_text?: string): string {
  const id = `c\u0000${i18next.language}\u0000${key}\u0000${count ?? ''}\u0000${default_text ?? ''}`;
  return remember(id, () => {
    const options: { count?: number; defaultValue?: string } = {};
    if (count !== undefined) options.count = count;
    if (default_text !== undefined) options.defaultValue = default_text;
    return String(i18next.t(key, options));
  });
}

/**
 * translate() of a key with its placeholder values, remembered per language like remembered_text:
 * for texts drawn in every row of a long table, whose values repeat as the table is drawn again.
 */
export function remembered_translation(key: TranslationKey, values: PlaceholderValues): string {
  let id = `v\u0000${i18next.language}\u0000${key}`;
  for (const name in values) id += `\u0000${name}\u0000${values[name]}`;
  return remember(id, () => translate(key, values));
}

/** The text of a key built at run time: the default text (or the key) when no dictionary has it. */
function translate_built(key: string, default_text?: string): string {
  return is_translation_key(key) ? translate(key, undefined, default_text) : (default_text ?? key);
}

/** Chip text of a deploy type; an unknown type shows itself with a capital first letter. */
export function deploy_type_label(type: string): string {
  return translate_built(`deployType.${type}`, type.charAt(0).toUpperCase() + type.slice(1));
}

/** Sidebar and palette text of a navigation entry. */
export function nav_label(entry: string, default_text?: string): string {
  return translate_built(`nav.${entry}`, default_text);
}

/** Title of a failure with an error code; a code neither dictionary has shows the default (the code). */
export function error_title(code: string, default_text: string = code): string {
  return translate_built(`errors.${code}`, default_text);
}

/** One-word severity of a health check. */
export function health_short_label(severity: string, default_text?: string): string {
  return translate_built(`health.short.${severity}`, default_text);
}

/** One-sentence verdict for the worst severity of a health report. */
export function health_overall_label(severity: string, default_text?: string): string {
  return translate_built(`health.overall.${severity}`, default_text);
}

/** Where a terminal was discovered. */
export function terminal_source_label(source: string, default_text?: string): string {
  return translate_built(`terminals.source_${source}`, default_text);
}

/** How a terminal's data folder was established; an unknown source shows its raw value. */
export function data_source_label(source: string): string {
  return translate_built(`terminals.data_source_${source}`, source);
}

/** Title of a log-pattern match; no dictionary names the patterns, so this is the id unless one does. */
export function log_pattern_label(id: string): string {
  return translate_built(`logPatterns.${id}`, id);
}

export default i18next;
