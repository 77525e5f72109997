// A deliberately small Markdown reading for catalogue texts. The texts come from the network, so the
// result is a list of plain blocks and spans that the view renders as text: no HTML is ever taken
// from the source, and only http(s) addresses become links or images.

export type Span =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'bold'; text: string }
  | { kind: 'italic'; text: string }
  | { kind: 'link'; url: string };

export type Block =
  | { kind: 'heading'; level: 1 | 2 | 3; spans: Span[] }
  | { kind: 'image'; alt: string; url: string }
  | { kind: 'list'; items: Span[][] }
  | { kind: 'paragraph'; lines: Span[][] };

const IMAGE_LINE = /^!\[([^\]]*)\]\((https?:\/\/[^)\s]+)\)\s*[.。]?\s*$/;
const HEADING = /^(#{1,3}) +(\S.*)$/;
const LIST_ITEM = /^[-*] +(\S.*)$/;
const CODE = /`([^`]+)`/g;
const EMPHASIS_OR_LINK = /\*\*([^*\n]+)\*\*|\*([^*\n]+)\*|(https?:\/\/[^\s<>]+)/g;

function emphasis_and_links(text: string, out: Span[]): void {
  let at = 0;
  for (const m of text.matchAll(EMPHASIS_OR_LINK)) {
    if (m.index > at) out.push({ kind: 'text', text: text.slice(at, m.index) });
    if (m[1] !== undefined) out.push({ kind: 'bold', text: m[1] });
    else if (m[2] !== undefined) out.push({ kind: 'italic', text: m[2] });
    else out.push({ kind: 'link', url: m[3] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ kind: 'text', text: text.slice(at) });
}

export function inline_spans(text: string): Span[] {
  const out: Span[] = [];
  let at = 0;
  for (const m of text.matchAll(CODE)) {
    emphasis_and_links(text.slice(at, m.index), out);
    out.push({ kind: 'code', text: m[1] });
    at = m.index + m[0].length;
  }
  emphasis_and_links(text.slice(at), out);
  return out;
}

export function markdown_blocks(source: string): Block[] {
  const blocks: Block[] = [];
  // Whether the last block may still take the next line (a blank line or a heading closes it).
  let open = false;
  for (const raw of source.replace(/\r\n/g, '\n').split('\n')) {
    const line = raw.replace(/\s+$/, '');
    const last = blocks[blocks.length - 1];
    if (line.trim() === '') {
      open = false;
      continue;
    }
    const image = IMAGE_LINE.exec(line.trim());
    if (image) {
      blocks.push({ kind: 'image', alt: image[1], url: image[2] });
      open = false;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: 'heading', level: heading[1].length as 1 | 2 | 3, spans: inline_spans(heading[2]) });
      open = false;
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      if (open && last?.kind === 'list') last.items.push(inline_spans(item[1]));
      else blocks.push({ kind: 'list', items: [inline_spans(item[1])] });
    } else if (open && last?.kind === 'paragraph') {
      last.lines.push(inline_spans(line));
    } else {
      blocks.push({ kind: 'paragraph', lines: [inline_spans(line)] });
    }
    open = true;
  }
  return blocks;
}
