import { describe, expect, it } from 'vitest';

import { inline_spans, markdown_blocks } from './markdown';

describe('markdown_blocks', () => {
  it('reads headings, images, lists and paragraphs', () => {
    const source = [
      '# 标题',
      '#### 四级',
      '第二行',
      '',
      '- 甲',
      '* 乙',
      '  - 缩进',
      '![图一](https://a.example/1.png)。',
      '![本地](file:///c/1.png)',
      '<img src=x onerror=alert(1)>',
    ].join('\r\n');
    expect(markdown_blocks(source)).toEqual([
      { kind: 'heading', level: 1, spans: [{ kind: 'text', text: '标题' }] },
      { kind: 'paragraph', lines: [[{ kind: 'text', text: '#### 四级' }], [{ kind: 'text', text: '第二行' }]] },
      { kind: 'list', items: [[{ kind: 'text', text: '甲' }], [{ kind: 'text', text: '乙' }]] },
      { kind: 'paragraph', lines: [[{ kind: 'text', text: '  - 缩进' }]] },
      { kind: 'image', alt: '图一', url: 'https://a.example/1.png' },
      {
        kind: 'paragraph',
        lines: [[{ kind: 'text', text: '![本地](file:///c/1.png)' }], [{ kind: 'text', text: '<img src=x onerror=alert(1)>' }]],
      },
    ]);
  });

  it('is empty for a blank source', () => {
    expect(markdown_blocks('  \n\t\n')).toEqual([]);
  });
});

describe('inline_spans', () => {
  it('finds code, bold, italic and http(s) links; code hides emphasis', () => {
    expect(inline_spans('a `**x**` **b** *c* see https://x.example/p?q=1 <b>javascript:alert(1)')).toEqual([
      { kind: 'text', text: 'a ' },
      { kind: 'code', text: '**x**' },
      { kind: 'text', text: ' ' },
      { kind: 'bold', text: 'b' },
      { kind: 'text', text: ' ' },
      { kind: 'italic', text: 'c' },
      { kind: 'text', text: ' see ' },
      { kind: 'link', url: 'https://x.example/p?q=1' },
      { kind: 'text', text: ' <b>javascript:alert(1)' },
    ]);
  });
});
