// End-to-end: what the terminals, tools, account and settings screens and their dialogs tell the user
// in the demo world - one terminal setup at a time, one diagnosis per visit, dialogs that show what
// really happened, texts a user can read, and the focus given back when a dialog closes.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { RESULTS, openAt, setLook, shot, until } from './page-helpers.mjs';
import { BROWSER_ARGS, startWorld } from './world.mjs';

const CHROMIUM = process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium';

let world, browser, context, page;
const pageErrors = [];

const open = (path, ready) => openAt(world, page, path, ready);

/** Moves inside the page, as the sidebar does: the stores keep what they hold. */
async function go(nav, ready) {
  await page.click(`a[data-nav="${nav}"]`);
  await page.waitForSelector(ready, { timeout: 20000 });
}

/** Counts the page's calls of a command; hold() keeps them waiting until release(). */
async function watchCommand(name) {
  const watch = { calls: 0, held: false, waiting: [] };
  await page.route(`**/invoke/${name}`, async (route) => {
    watch.calls += 1;
    if (watch.held) await new Promise((go) => watch.waiting.push(go));
    await route.continue();
  });
  watch.hold = () => (watch.held = true);
  watch.release = () => {
    watch.held = false;
    for (const go of watch.waiting.splice(0)) go();
  };
  watch.stop = () => page.unroute(`**/invoke/${name}`);
  return watch;
}

const toast = (text) => page.locator('[data-sonner-toast]', { hasText: text });

before(async () => {
  mkdirSync(RESULTS, { recursive: true });
  world = await startWorld({ log: () => {} });
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...BROWSER_ARGS] });
  context = await browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'zh-CN' });
  await world.snoozeSelfUpdate(context);
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  await browser?.close().catch(() => {});
  await world?.stop();
});

describe('terminals', () => {
  it('a visit diagnoses the terminals once', async () => {
    await setLook(world, page, 'zh-CN');
    await open('/matrix', '[data-testid="matrix-screen"]');
    // The list the matrix left in the store, then the visit's own scan: one diagnosis.
    const diagnoses = await watchCommand('zrv_diagnose_all_terminals');
    await go('terminals', '[data-testid="health-pill"]');
    await page.waitForTimeout(1500);
    assert.equal(diagnoses.calls, 1);
    await go('matrix', '[data-testid="matrix-screen"]');
    await go('terminals', '[data-testid="health-pill"]');
    await page.waitForTimeout(1500);
    assert.equal(diagnoses.calls, 2);
    await diagnoses.stop();
  });

  it('a terminal setup under way is still seen after leaving the screen, and a second one is refused', async () => {
    await setLook(world, page, 'en-US');
    await open('/terminals', '[data-testid="terminal-card"]');
    const setups = await watchCommand('zrv_install_metaquotes_terminal');
    setups.hold();
    await world.answerDialogs({ message: [true] });
    const mt4 = () => page.getByRole('button', { name: /install mt4/i });
    await mt4().click();
    await until(() => setups.calls === 1, 'the setup to start');

    await go('store', '[data-testid="store-screen"], main');
    await go('terminals', '[data-testid="terminal-card"]');
    assert.equal(await mt4().isDisabled(), true, 'Install MT4 shows the setup under way');
    await page.getByRole('button', { name: /install mt5/i }).click();
    await page.waitForTimeout(500);
    const asked = (await world.dialogReport()).asked.filter((d) => d.dialog === 'message');
    assert.equal(asked.length, 1, 'no second confirmation');
    assert.equal(setups.calls, 1, 'no second setup');
    await shot(page, 'terminals-installing-en-light');

    setups.release();
    await toast('The MT4 setup program has finished').waitFor({ timeout: 60000 });
    await until(async () => !(await mt4().isDisabled()), 'the mark to clear');
    await setups.stop();
  });
});

describe('test bridge', () => {
  it('closed event streams give back their places: the bridge serves on after many', async () => {
    // More pages than the bridge holds connections at once: each page's event stream is closed by the
    // browser as a page's is when the page goes, without a word to the bridge.
    await open('/settings', '[data-testid="settings-screen"]');
    const opened = await page.evaluate(async (url) => {
      let count = 0;
      for (let i = 0; i < 80; i++) {
        const stream = new EventSource(url);
        const ok = await new Promise((done) => {
          stream.onopen = () => done(true);
          stream.onerror = () => done(false);
        });
        stream.close();
        if (ok) count += 1;
        else await new Promise((r) => setTimeout(r, 200));
      }
      return count;
    }, world.url('/events'));
    assert.ok(opened >= 64, `${opened} event streams opened`);
    await until(async () => {
      try {
        await world.emit('zarvio://toast', { level: 'info', message: 'still here' });
        return true;
      } catch {
        return false;
      }
    }, 'the emit route to answer', 15000);
    await open('/dashboard', 'main');
    await world.emit('zarvio://toast', { level: 'info', message: 'still here' });
    await toast('still here').waitFor({ timeout: 10000 });
  });
});
