// Small helpers that the end-to-end files share: the browser, the page's look, opening a route, waiting
// for a condition and taking a screenshot into ui/test-results/.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { BROWSER_ARGS } from './world.mjs';

/** The languages and themes every touched screen is shot in. */
export const LOOKS = Object.freeze([
  ['zh-CN', 'light'],
  ['zh-CN', 'dark'],
  ['en-US', 'light'],
  ['en-US', 'dark'],
]);

export const RESULTS = resolve(fileURLToPath(new URL('.', import.meta.url)), '../test-results');

/** Sets the language (settings and the page's stored choice, as the settings screen does) and theme. */
export async function setLook(world, page, language, theme = 'light') {
  await world.invoke('zrv_update_settings', { patch: { language } });
  await page.goto(world.url('/'));
  await page.evaluate(
    ([l, th]) => {
      localStorage.setItem('zarvio.language', l);
      localStorage.setItem('zarvio.theme', th);
      localStorage.setItem('kelvra.welcome_shown', 'v2');
    },
    [language, theme],
  );
}

/**
 * Waits until the page answers: a first screen that came with the document shows before the page's
 * script has taken it over (and listens to the back end's events), which then drops the document's mark.
 */
export async function pageTakenOver(page, timeout = 30000) {
  await page.waitForFunction(() => !document.documentElement.dataset.firstScreen, null, { timeout });
}

/** Loads a route of the page and waits for a selector of it, with the page answering. */
export async function openAt(world, page, path, ready, timeout = 30000) {
  await page.goto(world.url(path));
  await page.waitForSelector(ready, { timeout });
  await pageTakenOver(page, timeout);
}

/** Resolves with check()'s first truthy value; rejects after `ms`. */
export async function until(check, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The digest of the catalogue the page keeps in the browser's storage; null when it keeps none. */
export function keptDigest(page) {
  return page.evaluate(
    () =>
      new Promise((done) => {
        const open = indexedDB.open('kelvra-catalogue');
        open.onerror = () => done(null);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains('kept')) return done(null);
          const get = db.transaction('kept').objectStore('kept').get('catalogue');
          get.onsuccess = () => done(get.result?.digest ?? null);
          get.onerror = () => done(null);
        };
      }),
  );
}

export async function shot(page, name) {
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(RESULTS, `${name}.png`) });
}

/**
 * Headless Chromium with a profile of its own (named after `name`) for the world's page, the
 * self-update offer snoozed; the page's errors are pushed to `pageErrors`. Close with closeBrowser.
 */
export async function openBrowser(world, name, pageErrors) {
  mkdirSync(RESULTS, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), `zrv-${name}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...BROWSER_ARGS],
    viewport: { width: 1280, height: 800 },
  });
  await world.snoozeSelfUpdate(context);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
  return { context, page, profile };
}

export async function closeBrowser(browser) {
  await browser?.context.close().catch(() => {});
  if (browser?.profile) rmSync(browser.profile, { recursive: true, force: true });
}
