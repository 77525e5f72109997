import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';

import { is_nav_active } from './components/Sidebar';

const html = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

/** Runs the document's inline theme script; returns whether it made the page dark. */
function runThemeScript(stored: string | null | Error, systemDark: boolean): boolean {
  const classes = new Set<string>();
  const localStorage = {
    getItem: () => {
      if (stored instanceof Error) throw stored;
      return stored;
    },
  };
  runInNewContext(inline[0], {
    localStorage,
    window: { matchMedia: (q: string) => ({ matches: systemDark && q === '(prefers-color-scheme: dark)' }) },
    document: { documentElement: { classList: { add: (c: string) => classes.add(c) } } },
  });
  return classes.has('dark');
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
