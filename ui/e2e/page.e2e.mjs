// End-to-end: the page in headless Chromium against the test bridge of the real back end, in the demo
// world (e2e/world.mjs). Run by e2e/run.sh; screenshots go to test-results/.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { pageTakenOver } from './page-helpers.mjs';
import { BROWSER_ARGS, startWorld } from './world.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const results = resolve(here, '../test-results');
const CHROMIUM = process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium';

let world, base, token, context, page;
const consoleLines = [];

async function open(path = '') {
  const res = await page.goto(`${base}${path}?token=${token}`);
  await page.waitForSelector('[data-testid="app-layout"], [role="alert"]', { timeout: 15000 }).catch(() => {});
  await pageTakenOver(page, 15000).catch(() => {});
  return res;
}

/** Raises a back-end event through the bridge's test hook (POST /emit/NAME). */
async function raiseEvent(name, payload) {
  await world.emit(name, payload);
  return true;
}

before(async () => {
  mkdirSync(results, { recursive: true });
  world = await startWorld();
  ({ base, token } = world);
  context = await chromium.launchPersistentContext(join(world.dir, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    args: [...BROWSER_ARGS],
    viewport: { width: 1280, height: 800 },
    locale: 'zh-CN',
  });
  // The first-run guide would cover the window buttons these tests press.
  await context.addInitScript(() => localStorage.setItem('kelvra.welcome_shown', 'v2'));
  await world.snoozeSelfUpdate(context);
  page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
});

after(async () => {
  await context?.close().catch(() => {});
  await world?.stop();
});

describe('page under the test bridge', () => {
  it('loads under the content policy and shows ping and settings', async () => {
    const res = await open();
    assert.equal(res.status(), 200);
    const csp = res.headers()['content-security-policy'] ?? '';
    assert.match(csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')+/);
    await page.waitForSelector('[data-testid="app-layout"]', { timeout: 15000 });
    const ping = await page.evaluate(() => window.__ZRV_TEST__.CommandApi.ping());
    assert.equal(ping.name, 'Kelvra工具箱');
    assert.equal(ping.version, '1.0.6');
    assert.match(ping.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
    const settings = await page.evaluate(() => window.__ZRV_TEST__.CommandApi.getSettings());
    assert.equal(settings.language, 'zh-CN');
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    const violations = consoleLines.filter((l) => /Content Security Policy|Refused to/i.test(l));
    assert.deepEqual(violations, [], 'no content-policy violations');
  });

  it('a shell command outside the grant is refused, granted ones answer', async () => {
    const refused = await page.evaluate(() =>
      window.__ZRV_TEST__.invoke_command('plugin:window|set_title', { title: 'x' }).then(
        () => null,
        (e) => window.__ZRV_TEST__.normalize_error(e),
      ),
    );
    assert.deepEqual(refused, {
      code: 'SYSTEM.INTERNAL',
      message: 'Command plugin:window|set_title not allowed by ACL',
      recoverable: false,
    });
    const unknown = await page.evaluate(() =>
      window.__ZRV_TEST__.invoke_command('zrv_no_such_command').then(
        () => null,
        (e) => window.__ZRV_TEST__.normalize_error(e).message,
      ),
    );
    assert.equal(unknown, 'Command zrv_no_such_command not found');
    const before = consoleLines.length;
    await page.click('button[aria-label="最小化"]');
    await page.click('button[aria-label="最大化或还原"]');
    await page.waitForTimeout(300);
    assert.deepEqual(consoleLines.slice(before).filter((l) => l.includes('Window action failed')), []);
  });

  it('receives back-end events', async () => {
    // The start-up registers its listeners right after the first render.
    await page.waitForTimeout(1000);
    assert.ok(await raiseEvent('zarvio://toast', { level: 'success', message: 'e2e toast' }), 'POST /emit/NAME');
    await page.waitForSelector('[data-sonner-toast][data-type="success"]:has-text("e2e toast")', { timeout: 10000 });
  });

  it('a route path reloads into the page document', async () => {
    const res = await page.goto(`${base}store/abc?token=${token}`);
    assert.equal(res.status(), 200);
    assert.match(res.headers()['content-type'], /^text\/html/);
    await page.waitForSelector('nav a[aria-current="page"][href="/store"]', { timeout: 15000 });
  });

  for (const language of ['zh-CN', 'en-US']) {
    for (const theme of ['light', 'dark']) {
      it(`language and theme ${language} ${theme}`, async () => {
        await page.goto(`${base}?token=${token}`);
        await page.evaluate(
          ([l, th]) => {
            localStorage.setItem('zarvio.language', l);
            localStorage.setItem('zarvio.theme', th);
          },
          [language, theme],
        );
        await open();
        await page.waitForSelector('[data-testid="app-layout"]', { timeout: 15000 });
        const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
        assert.equal(dark, theme === 'dark');
        const label = await page.textContent('[data-nav="dashboard"]');
        assert.equal(label, language === 'zh-CN' ? '仪表盘' : 'Dashboard');
      });
    }
  }
});
