import { describe, expect, it } from 'vitest';

import { with_inline_stylesheet } from './first-screen.mjs';

const DOCUMENT =
  '<head>\n    <script type="module" crossorigin src="/assets/index-a1.js"></script>\n' +
  '    <link rel="stylesheet" crossorigin href="/assets/index-B2.css">\n  </head>';

describe('the stylesheet written into the first screen document', () => {
  it('takes the place of the link, its text as it is', () => {
    const css = '.a{content:"$&"}.b::after{content:"$1"}';
    const asked = [];
    const out = with_inline_stylesheet(DOCUMENT, (name) => (asked.push(name), css));
    expect(asked).toEqual(['index-B2.css']);
    expect(out).toContain(`<style>${css}</style>`);
    expect(out).not.toContain('rel="stylesheet"');
    expect(out).toContain('src="/assets/index-a1.js"');
  });

  it.each([
    ['a document without its stylesheet', '<head></head>', 'body{}'],
    ['a stylesheet that would end the element', DOCUMENT, 'a{}</STYLE><script>x()</script>'],
  ])('refuses %s', (_, document, css) => {
    expect(() => with_inline_stylesheet(document, () => css)).toThrow();
  });
});
