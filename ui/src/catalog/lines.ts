// Line classes of catalogue descriptions. Descriptions are written for the maker's web pages, so they
// carry headings, screenshots, version notes and stray script and style lines; these tests tell them
// apart. Every test takes one line without its line break.

const HEADING = '(?:#{1,6}\\s*)?';
const VERSION_NUMBER = '\\d+(?:\\.\\d+){0,3}(?:[-+][A-Za-z0-9_.-]+)?';
const VERSION_LINE = new RegExp(`^\\s*${HEADING}(?:version|版本)\\s*[vV]?\\s*(${VERSION_NUMBER})(.*)$`, 'i');
const DATE_LINE = /^\s*(?:\d{4}[年/-]\d{1,2}(?:[月/-]\d{1,2}日?)?|\d{4}年\d{1,2}月\d{1,2}日)\s*$/;
const IMAGE_LINE = /^!\[[^\]]*\]\(https?:\/\/[^)\s]+\)\s*[.。]?\s*$/;
const RELATED_HEADING = new RegExp(`^\\s*${HEADING}(?:相关文章阅读|相关推荐|相关阅读)\\s*$`);
const CHANGELOG_HEADING = new RegExp(`^\\s*${HEADING}(?:🛠️)?\\s*(?:更新日志|版本记录|版本迭代记录)\\s*$`);
const FEATURE_HEADING = new RegExp(`^\\s*${HEADING}(?:📈)?\\s*功能介绍\\s*$`);
const INSTALL_HEADING = new RegExp(`^\\s*${HEADING}(?:📂)?\\s*安装提示\\s*$`);
const HIGHLIGHT_EMOJI = '(?:🚀|⚙️|⚠️|📂)?';
const HIGHLIGHT_HEADING = new RegExp(
  `^${HIGHLIGHT_EMOJI}\\s*(?:指标核心亮点|EA 核心亮点|核心亮点|参数设置|注意事项|安装提示|截图展示|标签)$`,
);
const BOILERPLATE_HEADING = new RegExp(`^${HEADING}${HIGHLIGHT_EMOJI}\\s*(?:指标核心亮点|EA 核心亮点|参数设置|注意事项|安装提示)`);
const FIGURE_CAPTION = /^图[:：]/;
const DOWNLOAD_NOTE = '下载的程序文件放在';

const CODE_LIKE: RegExp[] = [
  /^(?:\/\*|\*\/|@keyframes\b)/,
  /^function\s+[A-Za-z_$][\w$]*\s*\(/,
  /^(?:var|let|const)\s+[\w$,\s]*;?$/,
  /^(?:for|if)\s*\(.*\)\s*\{?$/,
  /^(?:content|btns|document|evt)\b.*(?:=|classList|getElement|currentTarget)/,
  /^[.#][A-Za-z0-9_-]+[\s.#:[\]A-Za-z0-9_-]*\s*\{/,
  /^[.#][A-Za-z0-9_-]+\s*\{[^}]*\}$/,
  /^[A-Za-z-]+\s*:\s*[^;{}]*;?$/,
  /^[})]$/,
  /font-family|border-radius|box-shadow|background:|classList|document\.get/,
];

export const CHANGE_VERBS = ['新增', '优化', '修复', '调整', '改进', '发布', '升级', '适配', '移除', '删除'];
const VERB = `(?:${CHANGE_VERBS.join('|')})`;
const CHANGE_VERB_LINE = new RegExp(`^${VERB}(?:[\\s:：、-]|$)`);
/** A list bullet with its blanks; "•" is often written without one. */
export const LEADING_BULLET = /^(?:[-*]\s+|•\s*)/;
export const LEADING_NUMBER = /^\d+[.)、]\s*/;

/** The version number and the date text of a version line, or null for any other line. */
export function version_line(line: string): { version: string; date: string } | null {
  const m = VERSION_LINE.exec(line);
  if (!m) return null;
  return { version: m[1], date: collapse_blanks(m[2]).trim() };
}

export const is_version_line = (line: string) => VERSION_LINE.test(line);
export const is_date_line = (line: string) => DATE_LINE.test(line);
export const is_image_line = (line: string) => IMAGE_LINE.test(line.trim());
export const is_related_heading = (line: string) => RELATED_HEADING.test(line);
export const is_changelog_heading = (line: string) => CHANGELOG_HEADING.test(line);

export function is_section_heading(line: string): boolean {
  if (line.trim() === '') return false;
  return CHANGELOG_HEADING.test(line) || FEATURE_HEADING.test(line) || INSTALL_HEADING.test(line);
}

export function is_code_like(line: string): boolean {
  const t = line.trim();
  return t !== '' && CODE_LIKE.some((re) => re.test(t));
}

export const is_highlight_heading = (line: string) => HIGHLIGHT_HEADING.test(line.trim());

export function is_noise_line(line: string): boolean {
  const t = line.trim();
  return (
    is_version_line(t) ||
    is_date_line(t) ||
    is_section_heading(t) ||
    is_related_heading(t) ||
    is_image_line(t) ||
    is_code_like(t) ||
    is_highlight_heading(t) ||
    FIGURE_CAPTION.test(t) ||
    t.startsWith(DOWNLOAD_NOTE)
  );
}

export function is_boilerplate_line(line: string): boolean {
  const t = line.trim();
  return (
    BOILERPLATE_HEADING.test(t) ||
    t.startsWith('Tovrin') ||
    t.startsWith('作者') ||
    FIGURE_CAPTION.test(t) ||
    t.startsWith(DOWNLOAD_NOTE)
  );
}

export function is_change_verb_line(line: string): boolean {
  const t = line.trim().replace(LEADING_BULLET, '').replace(LEADING_NUMBER, '');
  return CHANGE_VERB_LINE.test(t);
}

/** Heading marks and the blanks after them, at the start of a line. */
export function strip_heading_marks(line: string): string {
  return line.replace(/^#{1,6}\s*/, '');
}

export function collapse_blanks(text: string): string {
  return text.replace(/\s+/g, ' ');
}

/** Cuts a text longer than `max` characters to its first max − 1 and an ellipsis. */
export function cut_text(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max - 1).join('') + '…' : text;
}

export function char_count(text: string): number {
  return Array.from(text).length;
}
