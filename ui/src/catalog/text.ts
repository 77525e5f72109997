// What the item detail page makes of a catalogue description: a short overview, the screenshots
// and a changelog of a few short items per version. Pure text work, run on every render.
import {
  CHANGE_VERBS,
  LEADING_BULLET,
  LEADING_NUMBER,
  char_count,
  collapse_blanks,
  cut_text,
  is_boilerplate_line,
  is_change_verb_line,
  is_code_like,
  is_date_line,
  is_image_line,
  is_noise_line,
  is_related_heading,
  is_section_heading,
  is_version_line,
  strip_heading_marks,
  version_line,
} from './lines';

export type ChangeType = 'feature' | 'fix' | 'improvement';

export interface ChangelogRecord {
  version: string;
  date: string;
  type: ChangeType;
  title: string;
  items: string[];
}

export interface Screenshot {
  alt: string;
  url: string;
}

/** The fields of a catalogue item that the description texts read. */
export interface DescribedItem {
  version?: string;
  publishDate?: string;
  platforms?: string[];
  descriptionMd?: string;
  changelog?: Array<{ version?: string; date?: string; bodyMd?: string }>;
}

const MAX_ITEMS = 5;
const MAX_ITEM_CHARS = 96;
const MAX_SENTENCE_CHARS = 110;
const MIN_SENTENCE_CHARS = 4;
const MIN_LEAD_CHARS = 16;
const MAX_BULLETS = 5;
const NONE = '—';

const normalise_breaks = (text: string) => text.replace(/\r\n?/g, '\n');

export function clean_description(text: string | null | undefined): string {
  const source = normalise_breaks(text ?? '').trim();
  if (source === '') return '';
  const kept: string[] = [];
  let fenced = false;
  for (const line of source.split('\n')) {
    const t = line.trim();
    if (t.startsWith('```')) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (is_related_heading(t)) break;
    if (is_code_like(t) || is_section_heading(t)) continue;
    kept.push(line.replace(/\s+$/, ''));
  }
  return kept
    .join('\n')
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

function trim_empty_lines(lines: string[]): string[] {
  let start = 0;
  let end = lines.length;
  while (start < end && lines[start].trim() === '') start++;
  while (end > start && lines[end - 1].trim() === '') end--;
  return lines.slice(start, end);
}

export function version_display(version: string): string {
  const rest = version
    .trim()
    .replace(/^version\s*/i, '')
    .replace(/^[vV]/, '');
  return rest === '' ? NONE : `v${rest}`;
}

const VERB_PREFIX = new RegExp(`^(?:${CHANGE_VERBS.join('|')})(?:\\s+|[:：、-]+\\s*)`);

/** One line of version notes as a changelog item, or null when nothing worth showing is left. */
export function clean_item(line: string): string | null {
  const trimmed = line.trim();
  if (
    trimmed === '' ||
    is_code_like(trimmed) ||
    is_related_heading(trimmed) ||
    is_section_heading(trimmed) ||
    is_image_line(trimmed) ||
    is_date_line(trimmed)
  ) {
    return null;
  }
  const unlisted = trimmed.replace(LEADING_BULLET, '').replace(LEADING_NUMBER, '');
  let text = unlisted;
  for (let i = 0; i < 2; i++) text = text.replace(VERB_PREFIX, '').trim();
  const base = text !== '' ? text : unlisted !== '' ? unlisted : trimmed;
  const result = collapse_blanks(base)
    .replace(/已知\s*BUG/gi, '已知问题')
    .replace(/\bbugs?\b/gi, '问题')
    .replace(/^修复了?/, '')
    .replace(/问题。?问题/, '问题')
    .replace(/初始版本发布。?/, '首次发布')
    .replace(/[。；;]\s*$/, '')
    .trim();
  if (result === '' || is_boilerplate_line(result) || is_code_like(result)) return null;
  return cut_text(result, MAX_ITEM_CHARS);
}

/** The lines of a version block that may become items. */
function candidate_lines(lines: string[]): string[] {
  const candidates = lines.filter((line) => {
    const t = line.trim();
    return !(
      t === '' ||
      is_version_line(t) ||
      is_date_line(t) ||
      is_related_heading(t) ||
      is_section_heading(t) ||
      is_image_line(t) ||
      is_code_like(t)
    );
  });
  const verbs = candidates.filter(is_change_verb_line);
  if (verbs.length > 0) return verbs;
  return candidates.filter((line) => /^[-*•]\s/.test(line.trim()) || !is_boilerplate_line(line));
}

function items_of(candidates: string[]): string[] {
  const items: string[] = [];
  for (const line of candidates) {
    const item = clean_item(line);
    if (item !== null && !items.includes(item)) items.push(item);
    if (items.length === MAX_ITEMS) break;
  }
  return items;
}

export function change_type(candidates: string[]): ChangeType {
  const starts = candidates.map((line) => line.replace(/^\s*/, '').replace(LEADING_BULLET, ''));
  const any = (...words: string[]) => starts.some((s) => words.some((w) => s.startsWith(w)));
  if (any('新增') && !any('修复', '优化', '调整', '改进')) return 'feature';
  if (any('修复') && !any('新增', '优化', '调整', '改进')) return 'fix';
  return 'improvement';
}

export function record_title(type: ChangeType, itemCount: number): string {
  if (type === 'feature') return '功能新增';
  if (type === 'fix') return '问题修复';
  return itemCount > 1 ? '版本更新' : '功能优化';
}

function make_record(version: string, date: string, candidates: string[]): ChangelogRecord | null {
  const items = items_of(candidates);
  if (items.length === 0) return null;
  const type = change_type(candidates);
  return { version: version_display(version), date: date || NONE, type, title: record_title(type, items.length), items };
}

/** Keeps the first record of each version, each with at most five distinct items. */
function finish_records(records: ChangelogRecord[]): ChangelogRecord[] {
  const seen = new Set<string>();
  const out: ChangelogRecord[] = [];
  for (const record of records) {
    const key = record.version.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    const items = [...new Set(record.items)].slice(0, MAX_ITEMS);
    if (items.length === 0) continue;
    out.push({ ...record, items, title: record_title(record.type, items.length) });
  }
  return out;
}

export function split_description(descriptionMd: string | null | undefined): {
  overview: string;
  records: ChangelogRecord[];
} {
  const text = clean_description(descriptionMd);
  if (text === '') return { overview: '', records: [] };
  const lines = text.split('\n');
  const starts = lines.flatMap((line, i) => (is_version_line(line) ? [i] : []));
  if (starts.length === 0) return { overview: text, records: [] };

  const overview = trim_empty_lines(lines.slice(0, starts[0]).filter((line) => !is_section_heading(line)))
    .join('\n')
    .trim();

  const records: ChangelogRecord[] = [];
  starts.forEach((start, n) => {
    const head = version_line(lines[start])!;
    let date = head.date;
    let awaitingDate = date === '';
    const kept: string[] = [];
    for (const line of lines.slice(start + 1, starts[n + 1] ?? lines.length)) {
      if (line.trim() === '') continue;
      if (is_related_heading(line) || is_section_heading(line)) break;
      if (awaitingDate) {
        awaitingDate = false;
        if (is_date_line(line)) {
          date = collapse_blanks(line).trim();
          continue;
        }
      }
      kept.push(line);
    }
    const record = make_record(head.version, date, candidate_lines(kept));
    if (record) records.push(record);
  });
  return { overview, records: finish_records(records) };
}

function records_from_changelog(entries: DescribedItem['changelog']): ChangelogRecord[] {
  const records: ChangelogRecord[] = [];
  for (const entry of entries ?? []) {
    const lines = normalise_breaks(entry.bodyMd ?? '')
      .trim()
      .split('\n')
      .filter((line) => !is_version_line(line));
    const record = make_record(entry.version ?? '', entry.date ?? '', candidate_lines(lines));
    if (record) records.push(record);
  }
  return records;
}

/** The record that stands for a catalogue version the notes do not describe yet. */
function current_release_record(item: DescribedItem): ChangelogRecord {
  const platforms = (item.platforms ?? []).join(' / ') || '当前平台';
  return {
    version: version_display(item.version ?? ''),
    date: item.publishDate || NONE,
    type: 'improvement',
    title: '当前版本发布',
    items: [`同步 ${platforms} 安装包与版本信息`, '整理功能介绍与技术规格，安装前更容易确认'],
  };
}

export function changelog_records(item: DescribedItem): ChangelogRecord[] {
  let records = records_from_changelog(item.changelog);
  if (records.length === 0) records = split_description(item.descriptionMd).records;
  records = finish_records(records);
  const current = current_release_record(item);
  if (records.length === 0) return [current];
  return compare_versions(item.version ?? '', records[0].version) > 0 ? [current, ...records] : records;
}

function version_parts(version: string): number[] {
  return version
    .trim()
    .replace(/^version\s*/i, '')
    .replace(/^[vV]/, '')
    .split(/[.-]/)
    .flatMap((part) => {
      const m = /^\d+/.exec(part);
      return m ? [Number(m[0])] : [];
    });
}

export function compare_versions(a: string, b: string): number {
  const pa = version_parts(a);
  const pb = version_parts(b);
  const n = Math.max(pa.length, pb.length, 3);
  for (let i = 0; i < n; i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

function clean_sentence(sentence: string): string | null {
  const text = collapse_blanks(
    sentence
      .replace(/[*_`]/g, '')
      .replace(/^Tovrin[:：]\s*/, '')
      .replace(/^这是我最近亲自编写的一款\s*/, '')
      .replace(/^这是一款\s*/, '')
      .replace(/[。；;]\s*$/, ''),
  ).trim();
  if (text === '' || char_count(text) < MIN_SENTENCE_CHARS || is_noise_line(text)) return null;
  return cut_text(text, MAX_SENTENCE_CHARS);
}

export function overview_summary(item: DescribedItem): string {
  const overview = split_description(item.descriptionMd)
    .overview.split('\n')
    .filter((line) => !is_image_line(line))
    .join('\n')
    .trim();
  const sentences: string[] = [];
  for (const raw of overview.split('\n')) {
    const line = strip_heading_marks(raw.trim()).replace(LEADING_BULLET, '').trim();
    if (line === '' || is_noise_line(line)) continue;
    for (const piece of line.split(/(?<=[。！？!?])\s*/)) {
      const sentence = clean_sentence(piece.trim());
      if (sentence !== null && !sentences.includes(sentence)) sentences.push(sentence);
    }
  }
  if (sentences.length === 0) return '';
  let lead = sentences[0];
  let next = 1;
  if (char_count(lead) < MIN_LEAD_CHARS && sentences.length > 1) {
    lead = `${lead}，${sentences[1]}`;
    next = 2;
  }
  const bullets = sentences.slice(next, next + MAX_BULLETS).map((s) => `- ${s}`);
  return [lead, ...bullets].join('\n\n');
}

const IMAGE = /!\[([^\]]*)\]\((https?:\/\/[^)\s]+)\)/g;

export function screenshot_images(item: DescribedItem): Screenshot[] {
  const overview = split_description(item.descriptionMd).overview;
  return Array.from(overview.matchAll(IMAGE), (m) => ({ alt: m[1], url: m[2] }));
}
