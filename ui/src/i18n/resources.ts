// The keys of the interface texts as types: a key no dictionary has fails the type check wherever
// t() or translate() is called, and the two dictionaries may differ only by the keys listed here.
import type { enUS } from './en-US';
import type { zhCN } from './zh-CN';

/** Every text either language has (English falls back to Chinese key by key). */
export type Resources = typeof zhCN & typeof enUS;

/** The dotted keys of the texts (the leaves) of a dictionary. */
export type LeafKeys<T, Prefix extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : LeafKeys<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

export type TranslationKey = LeafKeys<Resources>;

/** The keys of one group, without the group: KeysUnder<'nav'> is 'dashboard' | 'store' | ... */
export type KeysUnder<Group extends string> = TranslationKey extends infer K
  ? K extends `${Group}.${infer Rest}`
    ? Rest
    : never
  : never;

/** Keys English leaves to the Chinese text. */
type EnglishLeavesOut =
  | `welcome.${'step1_bullet1' | 'step1_bullet2' | 'scan_now' | 'scan_done' | 'open_store'}`
  | `upgrades.${'backup_hint' | 'last_error'}`
  | `store.${'detail_suitable_for' | 'detail_install_location' | 'detail_usage_steps' | 'detail_screenshots'}`
  | `library.${
      | 'maintenance_hint'
      | 'current_latest_version'
      | 'files_checking'
      | 'files_checking_short'
      | 'files_ok'
      | 'files_ok_short'
      | 'files_missing_hint'
      | 'files_missing_short'
      | 'files_unknown'}`
  | `terminals.${
      | 'summary'
      | 'platform_label'
      | 'running_label'
      | 'source_label'
      | `source_${'registry' | 'uninstall' | 'app_data' | 'shortcut' | 'program_files' | 'local_search' | 'custom'}`}`
  | `errors.${
      | 'MANIFEST.VERSION_INCOMPATIBLE'
      | 'DEPLOY.BACKUP_FAILED'
      | 'DEPLOY.INVALID_PATH'
      | 'INSTALLER.SILENT_FAILED'
      | 'SETTINGS.IO'
      | 'SYSTEM.UNSUPPORTED_OS'
      | 'SYSTEM.IO'}`;

/** Keys only English has (Chinese shows the key itself). */
type EnglishOnly =
  | `welcome.${'step4_title' | 'step4_desc'}`
  // English's singular forms (i18next picks a key's "_one" form for a count of 1 where the language has one).
  | `library.${'update_kept_edits' | 'uninstall_kept_edits' | 'update_left_edited'}_one`
  | `backups.${'subtitle_with_summary' | 'files_count' | 'prune_done'}_one`
  | 'health.checks_count_one'
  | 'logs.read_scope_one';

type Chinese = LeafKeys<typeof zhCN>;
type English = LeafKeys<typeof enUS>;
/** Fails with the offending keys named when T is not empty. */
type NoKeys<T extends never> = T;

// A key added to one dictionary only, or a listed difference that is gone, names itself here.
export type EnglishMissing = NoKeys<Exclude<Chinese, EnglishLeavesOut | English>>;
export type EnglishExtra = NoKeys<Exclude<English, Chinese | EnglishOnly>>;
export type StaleLeftOut = NoKeys<Extract<EnglishLeavesOut, English> | Exclude<EnglishLeavesOut, Chinese>>;
export type StaleOnly = NoKeys<Extract<EnglishOnly, Chinese> | Exclude<EnglishOnly, English>>;

declare module 'i18next' {
  interface CustomTypeOptions {
    defaultNS: 'translation';
    resources: { translation: Resources };
    nsSeparator: false;
    returnNull: false;
    // A default text does not excuse a key no dictionary has.
    strictKeyChecks: true;
  }
}
