// End-to-end: the first screen that comes with the page document. In the language the settings and
// the page agree on, the document's frame and dashboard are taken over as they are (no element of them
// drawn anew, no warning); where the page's language differs the document's screen never shows; the
// dashboard's loads leave after the first screen is up; only the dictionary of the page's language loads.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { LOOKS, shot } from './page-helpers.mjs';
import { BROWSER_ARGS, startWorld } from './world.mjs';

const CHROMIUM = process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium';
const GREETINGS = { 'zh-CN': /^(早上好|下午好|晚上好)/, 'en-US': /^Good (morning|afternoon|evening)/ };

let world, browser;

/**
 * Opens the page with `stored` as the page's stored language and `settings` as the back end's, and
 * watches from the document's start: whether the frame the document brought was ever taken out, the
 * document's first-screen mark once it was parsed, the calls in their order and the dictionaries fetched.
 */
async function open({ settings, stored, theme = 'light' }) {
  await world.invoke('zrv_update_settings', { patch: { language: settings } });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  await world.snoozeSelfUpdate(context);
  await context.addInitScript(
    ([language, th]) => {
      localStorage.setItem('zarvio.language', language);
      localStorage.setItem('zarvio.theme', th);
      localStorage.setItem('kelvra.welcome_shown', 'v2');
      const seen = (window.__firstScreen = { removed: false, mark: null });
      new MutationObserver((changes) => {
        for (const c of changes)
          for (const n of c.removedNodes) if (n.nodeType === 1 && n.matches('[data-testid="app-layout"]')) seen.removed = true;
      }).observe(document, { childList: true, subtree: true });
      document.addEventListener('readystatechange', () => {
        if (document.readyState === 'interactive') {
          seen.mark = document.documentElement.dataset.firstScreen ?? null;
          seen.parsedGreeting = document.querySelector('[data-testid="greeting"]')?.textContent ?? null;
        }
      });
    },
    [stored, theme],
  );
  const page = await context.newPage();
  const warnings = [];
  page.on('console', (m) => m.type() === 'warning' && m.text().includes('[ZRV]') && warnings.push(m.text()));
  page.on('pageerror', (e) => warnings.push(e.message));
  const calls = [];
  const dictionaries = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    const call = /^\/invoke\/(.+)$/.exec(url.pathname);
    if (call) calls.push(decodeURIComponent(call[1]));
    const dictionary = /^\/assets\/(zh-CN|en-US)-[\w-]+\.js$/.exec(url.pathname);
    if (dictionary) dictionaries.push(dictionary[1]);
  });
  await page.goto(world.url('/'));
  await page.waitForSelector('[data-testid="kpi-terminals-value"]:not(:text("— / —"))', { timeout: 20000 });
  const seen = await page.evaluate(() => window.__firstScreen);
  return { page, context, seen, warnings, calls, dictionaries };
}

before(async () => {
  world = await startWorld();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_ARGS] });
});

after(async () => {
  await browser?.close();
  await world?.stop();
});

describe('the first screen of the document', () => {
  for (const [language, theme] of LOOKS) {
    it(`in ${language}, ${theme}: taken over as it was painted`, async () => {
      const { page, context, seen, warnings, calls, dictionaries } = await open({
        settings: language,
        stored: language,
        theme,
      });
      try {
        assert.equal(seen.mark, language, 'the document was painted in the page language');
        assert.match(seen.parsedGreeting ?? '', GREETINGS[language], 'the document itself greets');
        assert.equal(seen.removed, false, 'the frame the document brought stays');
        assert.deepEqual(warnings, []);
        assert.match(await page.getByTestId('greeting').textContent(), GREETINGS[language]);
        // The page's report of its first screen goes out before the dashboard's loads.
        const reported = calls.indexOf('plugin:log|log');
        assert.ok(reported >= 0, `first screen reported (${calls.join(', ')})`);
        for (const load of ['zrv_list_library', 'zrv_get_manifest', 'zrv_list_terminals']) {
          assert.ok(calls.indexOf(load) > reported, `${load} after the first screen (${calls.join(', ')})`);
        }
        // Chinese needs no other dictionary; English takes the Chinese one as its fallback afterwards.
        assert.equal(dictionaries[0], language);
        if (language === 'zh-CN') assert.deepEqual(dictionaries, ['zh-CN']);
        await shot(page, `first-screen-${language}-${theme}`);
      } finally {
        await context.close();
      }
    });
  }

  it('in another language than the settings: never shown, the page draws its own', async () => {
    const { page, context, seen, warnings } = await open({ settings: 'zh-CN', stored: 'en-US' });
    try {
      assert.equal(seen.mark, 'stale');
      assert.match(seen.parsedGreeting ?? '', GREETINGS['zh-CN']);
      assert.equal(seen.removed, true, 'the Chinese frame was taken out');
      assert.deepEqual(warnings, []);
      assert.match(await page.getByTestId('greeting').textContent(), GREETINGS['en-US']);
      assert.equal(await page.locator('#root').evaluate((r) => getComputedStyle(r).visibility), 'visible');
    } finally {
      await context.close();
    }
  });
});
