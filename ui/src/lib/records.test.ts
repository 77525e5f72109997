// The page's record types (types.ts) against the back end's key tables: a key renamed, added, removed
// or made optional on one side only fails here. The back end's side is read from its sources: every
// `record_schema(record::Tag<T>)` table gives the keys and their presence, the struct T the members'
// C++ types, and the `enum_texts` tables the written names of enumerations.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const SRC = fileURLToPath(new URL('../../../apps/shell/src/', import.meta.url));
const TYPES = fileURLToPath(new URL('./types.ts', import.meta.url));

// ---- which record is which -------------------------------------------------------------------------

/** Back-end record (C++ struct) → the page's type for it. Nested records are compared through it too. */
const PAIRS: Record<string, string> = {
  TerminalDataDirOverride: 'TerminalDataDirOverride',
  DownloadSettings: 'DownloadSettings',
  AdvancedSettings: 'AdvancedSettings',
  Settings: 'Settings',
  LogPatternAction: 'LogPatternAction',
  DiagnosticCheck: 'DiagnosticCheck',
  DiagnosticReport: 'DiagnosticReport',
  LogMatch: 'LogMatch',
  TailLogsResult: 'TailLogsResult',
  LogPattern: 'LogPattern',
  I18nText: 'I18nText',
  IndicatorI18n: 'IndicatorI18n',
  ChangelogEntry: 'ChangelogEntry',
  IndicatorPackage: 'IndicatorPackage',
  IndicatorPreset: 'IndicatorPreset',
  IndicatorSummary: 'IndicatorSummary',
  ToolEntry: 'ToolEntry',
  InstallerEntry: 'InstallerEntry',
  Announcement: 'Announcement',
  IndicatorShelf: 'IndicatorShelf',
  Manifest: 'Manifest',
  InstallResult: 'InstallResult',
  UpdateInfo: 'UpdateInfo',
  LibraryItem: 'LibraryItem',
  ReplacedFile: 'ReplacedFile',
  DeployedFileSum: 'DeployedFileSum',
  KeptEdits: 'KeptEdits',
  VerifyResult: 'VerifyResult',
  InstallConflict: 'InstallConflict',
  ConflictReport: 'ConflictReport',
  BackupEntry: 'BackupEntry',
  BackupCopy: 'BackupCopy',
  BackupsSummary: 'BackupsSummary',
  KeptBackup: 'KeptBackup',
  PruneResult: 'PruneResult',
  PositionInput: 'PositionInput',
  PositionResult: 'PositionResult',
  PipValueInput: 'PipValueInput',
  PipValueResult: 'PipValueResult',
  MarginInput: 'MarginInput',
  MarginResult: 'MarginResult',
  PnlInput: 'PnlInput',
  PnlResult: 'PnlResult',
  UserProfile: 'UserProfile',
  Order: 'Order',
  SelfUpdateDownload: 'SelfUpdateDownload',
  AppLogLine: 'AppLogLine',
  PingInfo: 'PingInfo',
  StagePayload: 'InstallStageEvent',
  DonePayload: 'InstallDoneEvent',
};

/**
 * Replies and events written by hand (no key table): their keys are read from the code that writes
 * them. A key written under `if (...)` is left out when there is no value (a `?` member on the page).
 * Only keys and presence are compared; the values' kinds are not declared anywhere readable.
 */
type Writer = { file: string; from: string; to: 'body' | 'statement' };
/** `also`: further writers of the same reply or event; a key one of them leaves out may be left out. */
const HAND_WRITTEN: Record<string, Writer & { also?: Writer[] }> = {
  TerminalInfo: { file: 'sniffer/terminal_info.cpp', from: 'std::string write_terminal_list(', to: 'body' },
  LoginResult: { file: 'commands/account/account_commands.cpp', from: 'std::string zrv_sso_login(', to: 'body' },
  SelfUpdateInfo: { file: 'self_update/self_update.cpp', from: 'self_update_info_json(const', to: 'body' },
  DownloadProgress: { file: 'http/download.cpp', from: 'std::string download_progress_json(', to: 'body' },
  ManifestUpdatedEvent: { file: 'manifest/manifest_loader.cpp', from: 'emit(kManifestUpdatedEvent', to: 'statement' },
  ToastEvent: {
    file: 'shell/window_shell.cpp',
    from: 'emit(kToastEvent',
    to: 'statement',
    also: [{ file: 'commands/library/library_commands.cpp', from: 'nlohmann::ordered_json payload{', to: 'statement' }],
  },
};

/** Back-end records the page never receives: files, service replies and requests, arguments it never sends. */
const BACK_END_ONLY: Record<string, string> = {
  ManifestCacheEnvelope: 'the catalogue cache file',
  SelfUpdateMetadata: 'the update service reply; the page gets SelfUpdateInfo',
  MetadataObject: 'the update service reply as read, old spellings included',
  DownloadTicket: 'the package service reply',
  PackageFileEntry: 'inside a package archive',
  PackageAssetEntry: 'inside a package archive',
  PackageInnerManifest: 'inside a package archive',
  LibraryIndex: 'the library file; the page gets its items',
  DeployJournalRecord: 'an install journal in its earlier form, read once at start-up',
  ChangeJournalRecord: 'the journal file of every change of a terminal',
  FileChange: 'inside the journal file of a change',
  JournalFolder: 'inside the journal file of a change: a folder it holds and its identity',
  Credentials: 'the stored session',
  ProtectedCredentials: 'the stored session, encrypted',
  LoginResponse: 'the sign-in service reply; the page gets LoginResult',
  RefreshResponse: 'the sign-in service reply',
  BrowserTokenResponse: 'the sign-in service reply',
  PatternFile: 'the log pattern file; the page gets its patterns',
  RetryPayload: 'the download retry event, which the page does not listen to',
};

/** Types in types.ts with no back-end record. */
const PAGE_ONLY: Record<string, string> = {};

/** Members whose difference is deliberate, with the reason. Both sides must still have the key. */
const DELIBERATE: Record<string, string> = {
  'AdvancedSettings.backupRetentionDays':
    "always in a reply; left out of the page's stand-in settings so saving them never sets it",
  // The page sees packages only inside an item's raw "packages" value, as the catalogue holds them.
  'IndicatorPackage.minBuild': 'null can stand in the raw value',
  'IndicatorPackage.deployTypes': 'the raw value can leave it out',
};

// ---- kinds -------------------------------------------------------------------------------------------

/** The kind of a value, the same words for both sides. */
type Kind =
  | { is: 'text' }
  | { is: 'number'; float: boolean } // floats are written as null when not finite
  | { is: 'boolean' }
  | { is: 'raw' } // any JSON value, kept as read
  | { is: 'list'; of: Kind }
  | { is: 'record'; name: string }
  | { is: 'enum'; name: string; texts: string[] } // written as one of its texts
  | { is: 'literals'; texts: string[] } // page only: a union of string literals
  | { is: 'other'; text: string }; // page only: anything else (a mapped type, say)

/** C++ member type → kind. */
function cpp_kind(type: string, back: BackEnd): Kind {
  type = type.replace(/\bzrv::/g, '').trim();
  const inner = /^std::(vector|optional)<(.*)>$/.exec(type);
  if (inner?.[1] === 'vector') return { is: 'list', of: cpp_kind(inner[2], back) };
  if (inner?.[1] === 'optional') throw new Error(`std::optional<${inner[2]}> under a key that is not optional`);
  if (type === 'std::string' || type === 'std::filesystem::path') return { is: 'text' };
  if (type === 'bool') return { is: 'boolean' };
  if (type === 'float' || type === 'double') return { is: 'number', float: true };
  if (/^(std::)?u?int(8|16|32|64)_t$|^(unsigned|int|long|std::size_t)$/.test(type)) return { is: 'number', float: false };
  // A JSON value kept as its compact text is written out as that value.
  if (/^nlohmann::(ordered_)?json$|^record::CompactJson$/.test(type)) return { is: 'raw' };
  if (back.records.has(type)) return { is: 'record', name: type };
  const texts = back.enums.get(type);
  if (texts) return { is: 'enum', name: type, texts };
  throw new Error(`no kind for the C++ type ${type}`);
}

/** TypeScript type → kind, with `| null` taken off and reported. */
function ts_kind(node: ts.TypeNode, page: Page): { kind: Kind; nullable: boolean } {
  if (ts.isUnionTypeNode(node)) {
    const parts = node.types.filter((t) => !(ts.isLiteralTypeNode(t) && t.literal.kind === ts.SyntaxKind.NullKeyword));
    const nullable = parts.length < node.types.length;
    if (parts.length === 1) return { kind: ts_kind(parts[0], page).kind, nullable };
    const texts = parts.map((t) => (ts.isLiteralTypeNode(t) && ts.isStringLiteral(t.literal) ? t.literal.text : null));
    if (texts.every((t) => t !== null)) return { kind: { is: 'literals', texts: texts as string[] }, nullable };
    return { kind: { is: 'other', text: node.getText() }, nullable };
  }
  if (ts.isParenthesizedTypeNode(node)) return ts_kind(node.type, page);
  if (ts.isArrayTypeNode(node)) return { kind: { is: 'list', of: ts_kind(node.elementType, page).kind }, nullable: false };
  if (ts.isTypeOperatorNode(node) && node.operator === ts.SyntaxKind.ReadonlyKeyword) return ts_kind(node.type, page);
  if (ts.isLiteralTypeNode(node) && ts.isStringLiteral(node.literal))
    return { kind: { is: 'literals', texts: [node.literal.text] }, nullable: false };
  const simple: Partial<Record<ts.SyntaxKind, Kind>> = {
    [ts.SyntaxKind.StringKeyword]: { is: 'text' },
    [ts.SyntaxKind.NumberKeyword]: { is: 'number', float: true },
    [ts.SyntaxKind.BooleanKeyword]: { is: 'boolean' },
    [ts.SyntaxKind.UnknownKeyword]: { is: 'raw' },
  };
  const known = simple[node.kind];
  if (known) return { kind: known, nullable: false };
  if (ts.isTypeReferenceNode(node) && ts.isIdentifier(node.typeName) && !node.typeArguments) {
    const name = node.typeName.text;
    if (page.records.has(name)) return { kind: { is: 'record', name }, nullable: false };
    const alias = page.aliases.get(name);
    if (alias) return ts_kind(alias, page);
  }
  return { kind: { is: 'other', text: node.getText() }, nullable: false };
}

/** Why a page member of kind `page` cannot hold the back end's `back`, or null when it fits. */
function misfit(back: Kind, page: Kind, nullable: boolean): string | null {
  const show = (k: Kind) => JSON.stringify(k);
  if (back.is === 'raw') return null; // the page may describe the shape it expects of a raw value
  if (nullable && !(back.is === 'number' && back.float)) return 'the back end never sends null here';
  switch (back.is) {
    case 'text':
      // A free text on the back end; the page may name the values it knows.
      return page.is === 'text' || page.is === 'literals' ? null : `text expected, page has ${show(page)}`;
    case 'number':
    case 'boolean':
      return page.is === back.is ? null : `${back.is} expected, page has ${show(page)}`;
    case 'enum': {
      if (page.is !== 'literals') return `the texts of ${back.name} expected, page has ${show(page)}`;
      const same = [...page.texts].sort().join() === [...back.texts].sort().join();
      return same ? null : `${back.name} is ${back.texts.join(' | ')}, page has ${page.texts.join(' | ')}`;
    }
    case 'list':
      if (page.is !== 'list') return `list expected, page has ${show(page)}`;
      return misfit(back.of, page.of, false);
    case 'record':
      return page.is === 'record' && page.name === PAIRS[back.name]
        ? null
        : `${PAIRS[back.name] ?? `(unpaired ${back.name})`} expected, page has ${show(page)}`;
  }
  return null;
}

// ---- the back end's side -----------------------------------------------------------------------------

type Presence = 'required' | 'defaulted' | 'optional' | 'optional_default';
interface BackField {
  key: string;
  presence: Presence;
  member: string;
}
interface BackEnd {
  records: Map<string, BackField[]>;
  structs: Map<string, Map<string, string>>; // struct → member → C++ type
  enums: Map<string, string[]>;
  sources: Map<string, string>; // path under SRC → text without comments
}

function source_files(dir: string, base = ''): string[] {
  return readdirSync(join(dir, base), { withFileTypes: true }).flatMap((e) => {
    const rel = base ? `${base}/${e.name}` : e.name;
    if (e.isDirectory()) return source_files(dir, rel);
    return /\.(hpp|cpp)$/.test(e.name) ? [rel] : [];
  });
}

const without_comments = (text: string) =>
  text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/("(?:[^"\\\n]|\\.)*")|\/\/[^\n]*/g, (_m, str) => str ?? '');

/** The text between the brace that opens at or after `from` and the one that closes it. */
function braced(text: string, from: number): string {
  const open = text.indexOf('{', from);
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === '{') depth++;
    else if (text[i] === '}' && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error(`unbalanced braces at ${from}`);
}

/** Splits at `sep` where no bracket of any kind is open. */
function split_top(text: string, sep: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if ('{(<['.includes(c)) depth++;
    else if ('})>]'.includes(c)) depth--;
    else if (c === sep && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts;
}

function struct_members(body: string): Map<string, string> {
  const members = new Map<string, string>();
  for (const raw of split_top(body, ';')) {
    const decl = split_top(raw, '=')[0].replace(/\{[^}]*\}\s*$/, '').trim();
    if (decl === '' || decl.includes('(') || /^(static|using|friend|struct|enum)\b/.test(decl)) continue;
    const m = /^([\s\S]+?)\s+(\w+)$/.exec(decl);
    if (m) members.set(m[2], m[1].replace(/\s+/g, ' '));
  }
  return members;
}

function read_back_end(): BackEnd {
  const sources = new Map(source_files(SRC).map((f) => [f, without_comments(readFileSync(join(SRC, f), 'utf8'))]));
  const all = [...sources.values()].join('\n');
  const back: BackEnd = { records: new Map(), structs: new Map(), enums: new Map(), sources };

  for (const m of all.matchAll(/\bstruct (\w+)\s*\{/g)) back.structs.set(m[1], struct_members(braced(all, m.index)));

  for (const m of all.matchAll(/enum_texts\(record::Tag<(\w+)>\)\s*\{/g)) {
    const body = braced(all, m.index);
    const list = /return (\w+);/.exec(body)?.[1];
    const where = list && !body.includes('"') ? new RegExp(`\\b${list}\\s*=?\\s*\\{([^}]*)\\}`).exec(all)?.[1] : body;
    back.enums.set(m[1], [...(where ?? '').matchAll(/"([^"]*)"/g)].map((s) => s[1]));
  }

  for (const [, text] of sources) {
    for (const m of text.matchAll(/record_schema\(record::Tag<(\w+)>\)\s*\{/g)) {
      const fields: BackField[] = [];
      const table = braced(text, m.index);
      const field = /(?:record::)?(required|defaulted|optional_default|optional)<&\w+::(\w+)>\("([^"]+)"\)|(\w+)<\w+,\s*&\w+::(\w+)>\(\)/g;
      for (const f of table.matchAll(field)) {
        if (f[1]) {
          fields.push({ presence: f[1] as Presence, member: f[2], key: f[3] });
          continue;
        }
        // A field made by a helper of the same file: its key and presence are the helper's.
        const helper = new RegExp(`${f[4]}\\(\\)\\s*\\{\\s*return record::FieldDesc\\{\\s*"(\\w+)",\\s*record::Presence::(\\w+)`).exec(text);
        if (!helper) throw new Error(`cannot read the field helper ${f[4]}`);
        const presence = { Required: 'required', Default: 'defaulted', Optional: 'optional', OptionalDefault: 'optional_default' }[helper[2]];
        fields.push({ presence: presence as Presence, member: f[5], key: helper[1] });
      }
      back.records.set(m[1], fields);
    }
  }
  return back;
}

/** The keys a hand-written reply writes, each with whether it can be left out. */
function hand_written_keys(back: BackEnd, spec: (typeof HAND_WRITTEN)[string]): Map<string, boolean> {
  const writers = [spec, ...(spec.also ?? [])].map((w) => keys_of_writer(back, w));
  const keys = new Map<string, boolean>();
  for (const w of writers)
    for (const [key, left_out] of w) keys.set(key, left_out || (keys.get(key) ?? false) || writers.some((o) => !o.has(key)));
  return keys;
}

function keys_of_writer(back: BackEnd, spec: Writer): Map<string, boolean> {
  const text = back.sources.get(spec.file);
  const at = text?.indexOf(spec.from) ?? -1;
  if (text === undefined || at < 0) throw new Error(`${spec.file} has no ${spec.from}`);
  const code = spec.to === 'body' ? braced(text, at) : text.slice(at, text.indexOf(';', at));
  const keys = new Map<string, boolean>();
  for (const line of code.split('\n'))
    for (const m of line.matchAll(/(?:\bfield\(|\bw\.key\(|\bj\[|\{)"(\w+)"/g)) keys.set(m[1], /\bif \(/.test(line));
  return keys;
}

// ---- the page's side ---------------------------------------------------------------------------------

interface PageMember {
  optional: boolean;
  type: ts.TypeNode;
}
interface Page {
  records: Map<string, Map<string, PageMember>>;
  aliases: Map<string, ts.TypeNode>;
}

function read_page(text = readFileSync(TYPES, 'utf8')): Page {
  const file = ts.createSourceFile('types.ts', text, ts.ScriptTarget.Latest, true);
  const page: Page = { records: new Map(), aliases: new Map() };
  const members = (list: ts.NodeArray<ts.TypeElement>) =>
    new Map(
      list.filter(ts.isPropertySignature).map((p) => [p.name.getText(), { optional: !!p.questionToken, type: p.type! }]),
    );
  for (const s of file.statements) {
    if (ts.isInterfaceDeclaration(s)) page.records.set(s.name.text, members(s.members));
    else if (ts.isTypeAliasDeclaration(s) && ts.isTypeLiteralNode(s.type)) page.records.set(s.name.text, members(s.type.members));
    else if (ts.isTypeAliasDeclaration(s)) page.aliases.set(s.name.text, s.type);
  }
  return page;
}

// ---- comparison ----------------------------------------------------------------------------------------

/** Every difference between one back-end record and its page type, as readable lines. */
function differences(back: BackEnd, page: Page, cpp: string): string[] {
  const ts_name = PAIRS[cpp];
  const fields = back.records.get(cpp);
  const mine = page.records.get(ts_name);
  if (!fields) return [`${cpp}: the back end has no key table for it`];
  if (!mine) return [`${cpp}: types.ts has no ${ts_name}`];
  const struct = back.structs.get(cpp);
  if (!struct) return [`${cpp}: no struct declaration found`];
  const out: string[] = [];
  for (const f of fields) {
    const where = `${ts_name}.${f.key}`;
    const member = mine.get(f.key);
    if (!member) {
      out.push(`${where}: missing on the page`);
      continue;
    }
    if (where in DELIBERATE) continue;
    const left_out = f.presence === 'optional' || f.presence === 'optional_default';
    if (member.optional !== left_out)
      out.push(`${where}: the back end ${left_out ? 'leaves it out when it has none' : 'always writes it'}, page has ${member.optional ? '?' : 'no ?'}`);
    let type = struct.get(f.member);
    if (type === undefined) {
      out.push(`${where}: ${cpp} has no member ${f.member}`);
      continue;
    }
    const opt = /^std::optional<(.*)>$/.exec(type);
    if (left_out !== !!opt) out.push(`${where}: an optional key needs a std::optional member and only it`);
    if (opt) type = opt[1];
    const { kind, nullable } = ts_kind(member.type, page);
    const why = misfit(cpp_kind(type, back), kind, nullable);
    if (why) out.push(`${where}: ${why}`);
  }
  const keys = new Set(fields.map((f) => f.key));
  for (const name of mine.keys()) if (!keys.has(name)) out.push(`${ts_name}.${name}: the back end has no such key`);
  return out;
}

function hand_written_differences(back: BackEnd, page: Page, ts_name: string): string[] {
  const written = hand_written_keys(back, HAND_WRITTEN[ts_name]);
  const mine = page.records.get(ts_name);
  if (!mine) return [`types.ts has no ${ts_name}`];
  if (written.size === 0) return [`${ts_name}: no keys found where it is written`];
  const out: string[] = [];
  for (const [key, left_out] of written) {
    const member = mine.get(key);
    if (!member) out.push(`${ts_name}.${key}: missing on the page`);
    else if (member.optional !== left_out) out.push(`${ts_name}.${key}: page has ${member.optional ? '?' : 'no ?'}, the back end ${left_out ? 'may leave it out' : 'always writes it'}`);
  }
  for (const key of mine.keys()) if (!written.has(key)) out.push(`${ts_name}.${key}: the back end writes no such key`);
  return out;
}

// ---- tests -----------------------------------------------------------------------------------------------

const back = read_back_end();
const page = read_page();

describe('record types shared with the back end', () => {
  it('reads the key tables, the structs and the enumerations', () => {
    // The readers above are plain text scans; these would stop matching first if the style changed.
    expect(back.records.get('InstallerEntry')?.map((f) => `${f.presence} ${f.key}`)).toEqual([
      'required platform', 'required name', 'required url', 'defaulted sizeBytes', 'optional sha256',
      'defaulted vendor', 'defaulted language', 'defaulted silentInstallArgs',
    ]);
    expect(back.records.get('IndicatorSummary')?.find((f) => f.key === 'rating')).toEqual({
      presence: 'defaulted', member: 'rating', key: 'rating',
    });
    expect(back.structs.get('IndicatorShelf')?.get('visible_to_tier')).toBe('std::optional<ItemTier>');
    expect(back.enums.get('DeployType')).toEqual([
      'indicator', 'expert', 'script', 'include', 'library', 'template', 'profile', 'preset', 'sound', 'other',
    ]);
    expect(back.enums.get('CheckSeverity')).toEqual(['ok', 'info', 'warn', 'error']);
  });

  it('names every back-end record once: paired with a page type or kept off the page', () => {
    const named = [...Object.keys(PAIRS), ...Object.keys(BACK_END_ONLY)];
    expect(new Set(named).size).toBe(named.length);
    expect([...back.records.keys()].sort()).toEqual(named.sort());
  });

  it('names every record type of types.ts once: paired, written by hand, or page-only', () => {
    const named = [...Object.values(PAIRS), ...Object.keys(HAND_WRITTEN), ...Object.keys(PAGE_ONLY)];
    expect(new Set(named).size).toBe(named.length);
    expect([...page.records.keys()].sort()).toEqual(named.sort());
  });

  it.each(Object.keys(PAIRS))('%s has the same keys, presence and kinds on both sides', (cpp) => {
    expect(differences(back, page, cpp)).toEqual([]);
  });

  it.each(Object.keys(HAND_WRITTEN))('%s has the keys its writer writes', (ts_name) => {
    expect(hand_written_differences(back, page, ts_name)).toEqual([]);
  });

  it('keeps no deliberate difference for a key that is gone', () => {
    for (const where of Object.keys(DELIBERATE)) {
      const [ts_name, key] = where.split('.');
      const cpp = Object.keys(PAIRS).find((c) => PAIRS[c] === ts_name)!;
      expect(back.records.get(cpp)?.some((f) => f.key === key), where).toBe(true);
      expect(page.records.get(ts_name)?.has(key), where).toBe(true);
    }
  });

  it('reports each kind of difference', () => {
    // A page that drifted from the back end in every way the comparison knows.
    const drifted = read_page(`
      export type Tier = 'free' | 'pro';
      export interface I18nText { zh: string; en: string }
      export interface IndicatorShelf {
        id: string;
        title: I18nText;
        description: string;
        indicatorId: string[];
        iconHint?: string;
        sortOrder: number | null;
        visibleToTier: Tier;
        extra: boolean;
      }`);
    expect(differences(back, drifted, 'IndicatorShelf')).toEqual([
      'IndicatorShelf.description: I18nText expected, page has {"is":"text"}',
      'IndicatorShelf.indicatorIds: missing on the page',
      'IndicatorShelf.iconHint: the back end always writes it, page has ?',
      'IndicatorShelf.sortOrder: the back end never sends null here',
      'IndicatorShelf.visibleToTier: the back end leaves it out when it has none, page has no ?',
      'IndicatorShelf.visibleToTier: ItemTier is free | pro | vip, page has free | pro',
      'IndicatorShelf.indicatorId: the back end has no such key',
      'IndicatorShelf.extra: the back end has no such key',
    ]);
  });
});
