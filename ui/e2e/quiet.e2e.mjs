// End-to-end: a screen at rest animates nothing for ever. With a terminal of the sample computer
// running, every route is opened in both themes and left to settle; then no animation of the page may
// still run (an endless one keeps the web engine painting, in software whole cores of the computer
// the terminals run on). The Install Matrix marks the running terminal with a dot that pulses a few
// times and stops. With the system's reduced-motion choice nothing moves at all.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { RESULTS, pageTakenOver, until } from './page-helpers.mjs';
import { BROWSER_ARGS, startWorld } from './world.mjs';

let world, browser, running, itemId;

before(async () => {
  mkdirSync(RESULTS, { recursive: true });
  world = await startWorld();
  running = await world.startRunningTerminal(world.terminals.find((t) => t.key === 'mt4-ready').installPath);
  const manifest = await world.invoke('zrv_get_manifest', { forceRefresh: false });
  itemId = manifest.indicators[0].id;
  browser = await chromium.launch({ executablePath: process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium', args: [...BROWSER_ARGS] });
});

after(async () => {
  await browser?.close();
  await running?.stop();
  await world?.stop();
});

async function openPage({ lang, theme, reducedMotion = 'no-preference' }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: theme, reducedMotion });
  await world.snoozeSelfUpdate(context);
  await context.addInitScript(
    ([l, th]) => {
      localStorage.setItem('zarvio.language', l);
      localStorage.setItem('zarvio.theme', th);
      localStorage.setItem('kelvra.welcome_shown', 'v2');
    },
    [lang, theme],
  );
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  return { page, context };
}

/** The page's animations that still run (or wait to), each with what it moves and how often. */
function movingAnimations(page) {
  return page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === 'running' || a.pending)
      .map((a) => {
        const target = a.effect?.target;
        const iterations = a.effect?.getComputedTiming().iterations;
        return {
          name: a.animationName ?? a.transitionProperty ?? a.constructor.name,
          iterations: iterations === Infinity ? 'for ever' : iterations,
          target: target ? `${target.tagName.toLowerCase()}.${[...target.classList].join('.')}` : '',
          within: target?.closest('[data-testid]')?.getAttribute('data-testid') ?? '',
        };
      }),
  );
}

/** Waits (bounded) until nothing moves on the page; the list of what still moves when it does not. */
async function settle(page, ms = 20000) {
  let moving = [];
  await until(async () => {
    moving = await movingAnimations(page);
    return moving.length === 0;
  }, 'the page to come to rest', ms).catch(() => {});
  return moving;
}

const ROUTES = () => [
  ['/dashboard', '[data-testid="greeting"]'],
  ['/store', '[data-testid="store-card"]'],
  ['/store/pro', '[data-testid="store-screen"]'],
  [`/store/${itemId}`, 'main h1'],
  ['/ea', '[data-testid="store-screen"]'],
  ['/ea/pro', '[data-testid="store-screen"]'],
  ['/library', '[data-testid="library-card"]'],
  ['/upgrades', '[data-testid="update-row"]'],
  ['/matrix', '[data-testid="matrix-running"]'],
  ['/backups', '[data-testid="backups-screen"], main h1'],
  ['/tools', '[data-testid="tools-screen"]'],
  ['/terminals', '[data-testid="terminal-card"]'],
  ['/account', '[data-testid="account-screen"]'],
  ['/settings', '[data-testid="settings-screen"]'],
];

describe('a screen at rest', () => {
  for (const [lang, theme] of [
    ['zh-CN', 'light'],
    ['en-US', 'dark'],
  ]) {
    it(`animates nothing for ever on any route with a terminal running (${theme}, ${lang})`, async () => {
      const { page, context } = await openPage({ lang, theme });
      try {
        const restless = [];
        for (const [path, ready] of ROUTES()) {
          await page.goto(world.url(path));
          await page.waitForSelector(ready, { timeout: 30000 });
          await pageTakenOver(page);
          const moving = await settle(page);
          if (moving.length) restless.push({ path, moving });
          if (path === '/matrix') {
            // The running terminal's mark stays, still.
            assert.equal(await page.locator('[data-testid="matrix-running"]').count(), 1);
            await page.screenshot({ path: join(RESULTS, `quiet-matrix-running-${theme}.png`) });
          }
        }
        assert.deepEqual(restless, []);
      } finally {
        await context.close();
      }
    });
  }

  it('moves nothing at all under the reduced-motion choice', async () => {
    const { page, context } = await openPage({ lang: 'zh-CN', theme: 'light', reducedMotion: 'reduce' });
    try {
      await page.goto(world.url('/matrix'));
      await page.waitForSelector('[data-testid="matrix-running"]', { timeout: 30000 });
      // No endless animation even while the screen still loads, and the mark never pulses.
      const endless = await page.evaluate(() =>
        document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations === Infinity).length,
      );
      assert.equal(endless, 0);
      const mark = await page.evaluate(() => {
        const dot = document.querySelector('[data-testid="matrix-running"] > span');
        const style = getComputedStyle(dot);
        return { count: style.animationIterationCount, duration: style.animationDuration };
      });
      assert.deepEqual(mark, { count: '1', duration: '1e-05s' });
      assert.deepEqual(await settle(page, 5000), []);
    } finally {
      await context.close();
    }
  });
});
