import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';

import { is_nav_active } from './components/Sidebar';

const html = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

interface Run {
  /** The storage's values by key, or the error every read of it throws. */
  storage?: Record<string, string> | Error;
  systemDark?: boolean;
  browserLanguage?: string;
  /** The language the document's first screen was painted in. */
  firstScreen?: string;
}

/** Runs the document's inline script; returns the root element's classes and attributes after it. */
function runInlineScript({ storage = {}, systemDark = false, browserLanguage = 'en-US', firstScreen }: Run) {
  const classes = new Set<string>();
  const attributes = new Map<string, string>(firstScreen ? [['data-first-screen', firstScreen]] : []);
  const localStorage = {
    getItem: (key: string) => {
      if (storage instanceof Error) throw storage;
      return storage[key] ?? null;
    },
  };
  runInNewContext(inline[0], {
    localStorage,
    navigator: { language: browserLanguage },
    window: { matchMedia: (q: string) => ({ matches: systemDark && q === '(prefers-color-scheme: dark)' }) },
    document: {
      documentElement: {
        classList: { add: (c: string) => classes.add(c) },
        getAttribute: (name: string) => attributes.get(name) ?? null,
        setAttribute: (name: string, value: string) => attributes.set(name, value),
      },
    },
  });
  return { dark: classes.has('dark'), firstScreen: attributes.get('data-first-screen') };
}

/** Runs the document's inline theme script; returns whether it made the page dark. */
function runThemeScript(stored: string | null | Error, systemDark: boolean): boolean {
  const storage: Run['storage'] = stored instanceof Error ? stored : stored === null ? {} : { 'zarvio.theme': stored };
  return runInlineScript({ storage, systemDark }).dark;
}

describe('page document', () => {
  it('has exactly one inline script, before the bundle', () => {
    expect(inline).toHaveLength(1);
    expect(html.indexOf('<script>')).toBeLessThan(html.indexOf('type="module"'));
    expect(html).toMatch(/<html lang="zh-CN" class="h-full">/);
  });

  it.each([
    ['dark', false, true],
    ['light', true, false],
    [null, true, true],
    ['', false, false],
    ['system', true, true],
    ['system', false, false],
    ['sepia', true, false],
    [new Error('denied'), true, false],
  ] as const)('stored %s with system dark %s gives dark %s', (stored, sys, dark) => {
    expect(runThemeScript(stored as string | null | Error, sys)).toBe(dark);
  });
});

describe('first screen of the document', () => {
  it.each([
    // painted in, stored language, browser language: what the page shows decides
    ['zh-CN', null, 'zh-CN', 'zh-CN'],
    ['zh-CN', null, 'zh-TW', 'zh-CN'],
    ['zh-CN', null, 'en-US', 'stale'],
    ['en-US', null, 'C', 'en-US'],
    ['en-US', 'en-US', 'zh-CN', 'en-US'],
    ['zh-CN', 'en-US', 'zh-CN', 'stale'],
    ['en-US', 'zh-CN', 'en-US', 'stale'],
    // a stored language without a dictionary shows Chinese texts the document was not painted with
    ['zh-CN', 'fr', 'zh-CN', 'stale'],
  ] as const)('painted in %s, stored %s, browser %s: %s', (painted, stored, browser, after) => {
    const storage: Record<string, string> = stored ? { 'zarvio.language': stored } : {};
    expect(runInlineScript({ firstScreen: painted, storage, browserLanguage: browser }).firstScreen).toBe(after);
  });

  it('storage that cannot be read leaves the browser language to decide, the theme light', () => {
    const run = runInlineScript({ firstScreen: 'zh-CN', storage: new Error('denied'), browserLanguage: 'en-GB' });
    expect(run).toEqual({ dark: false, firstScreen: 'stale' });
  });

  it('a document without a first screen gets no mark', () => {
    expect(runInlineScript({ storage: { 'zarvio.language': 'en-US' } }).firstScreen).toBeUndefined();
  });
});

describe('is_nav_active', () => {
  it.each([
    ['/store/pro', '/store', false],
    ['/store/abc', '/store', true],
    ['/store', '/store', true],
    ['/ea/pro', '/ea', true],
    ['/storex', '/store', false],
    ['/dashboard', '/dashboard', true],
  ] as const)('%s under %s: %s', (path, target, active) => expect(is_nav_active(path, target)).toBe(active));
});

describe('build settings', () => {
  it('the page\'s manifest address is the back end\'s default endpoint', async () => {
    const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
    const m = /set\(ZRV_MANIFEST_ENDPOINT "([^"]+)"/.exec(cmake);
    const { default_manifest_url, default_service_base } = await import('./lib/build');
    expect(default_manifest_url).toBe(m?.[1]);
    expect(default_service_base).toBe(m?.[1].replace(/\/manifest$/, ''));
  });
});
