// Paints the first screen into the page document after `vite build`: renders src/first_screen.tsx with
// the page's own build settings and writes dist/first-screen/<language>-<part of the day>.html, the
// built document with the frame and the dashboard in its root element, marked with the language it
// was painted in. The back end serves one of them in the settings' language (the blank dist/index.html
// stays for every other address).
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { build } from 'vite';

const ui = fileURLToPath(new URL('..', import.meta.url));
const dist = `${ui}dist`;
const server = `${ui}node_modules/.first-screen`;

// English first: the page in English has no Chinese texts before its first screen is up.
export const LANGUAGES = ['en-US', 'zh-CN'];
// An hour in each part of the day the dashboard greets by.
export const PARTS = { morning: 9, afternoon: 15, evening: 20 };

const ROOT = '<div id="root" class="h-full"></div>';
const HTML = '<html lang="zh-CN" class="h-full">';

/**
 * The built document with `markup` in its root element, painted in `language`; the script of that
 * language's dictionary (`dictionary`, under /assets/) is fetched beside the page's own.
 */
export function with_first_screen(document, language, markup, dictionary) {
  if (!document.includes(ROOT) || !document.includes(HTML) || !document.includes('</head>'))
    throw new Error('the built document has no empty root element or root language to paint into');
  return document
    .replace(HTML, `<html lang="${language}" class="h-full" data-first-screen="${language}">`)
    .replace('</head>', `  <link rel="modulepreload" crossorigin href="/assets/${dictionary}">\n  </head>`)
    .replace(ROOT, `<div id="root" class="h-full">${markup}</div>`);
}

const STYLESHEET = /<link rel="stylesheet" crossorigin href="\/assets\/([^"/]+\.css)">/;

/**
 * The built document with its stylesheet written into it: the first screen is painted as soon as the
 * document has been read, instead of after one more request to the back end.
 */
export function with_inline_stylesheet(document, read_asset) {
  const link = STYLESHEET.exec(document);
  if (!link) throw new Error('the built document links no stylesheet of its own');
  const css = read_asset(link[1]);
  if (/<\/style/i.test(css)) throw new Error(`the stylesheet ${link[1]} cannot be written into the document`);
  return document.replace(link[0], () => `<style>${css}</style>`);
}

/** The file name of a dictionary's script in the build ("zh-CN-<hash>.js"). */
function dictionary_script(language) {
  const named = readdirSync(`${dist}/assets`).filter((f) => f.startsWith(`${language}-`) && f.endsWith('.js'));
  if (named.length !== 1) throw new Error(`the build has ${named.length} scripts of the ${language} dictionary`);
  return named[0];
}

async function main() {
  await build({
    root: ui,
    logLevel: 'warn',
    build: {
      ssr: 'src/first_screen.tsx',
      outDir: server,
      emptyOutDir: true,
      rollupOptions: { output: { entryFileNames: 'first_screen.mjs' } },
    },
  });
  const { render_first_screen } = await import(pathToFileURL(`${server}/first_screen.mjs`).href);
  const document = with_inline_stylesheet(readFileSync(`${dist}/index.html`, 'utf8'), (name) =>
    readFileSync(`${dist}/assets/${name}`, 'utf8'),
  );
  rmSync(`${dist}/first-screen`, { recursive: true, force: true });
  mkdirSync(`${dist}/first-screen`);
  for (const language of LANGUAGES) {
    const dictionary = dictionary_script(language);
    for (const [part, hour] of Object.entries(PARTS)) {
      const page = with_first_screen(document, language, await render_first_screen(language, hour), dictionary);
      writeFileSync(`${dist}/first-screen/${language}-${part}.html`, page);
    }
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
