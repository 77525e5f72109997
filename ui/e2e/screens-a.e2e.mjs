// End-to-end: the screens that look after installed items (library, update centre, install matrix,
// backups) in the demo world, then their screenshots in both languages and both themes.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { pageTakenOver } from './page-helpers.mjs';
import { BROWSER_ARGS, DEMO_FACTS, startWorld } from './world.mjs';

const results = resolve(fileURLToPath(new URL('.', import.meta.url)), '../test-results');
const PENDING = DEMO_FACTS.pendingItemId;
const SECOND = 'kv-session-boxes'; // MT5 only, 1.2.3 in the catalogue
const SECOND_OLD = ['1.2.0', 10200];

let world, context, page, profile;
const pageErrors = [];
const term = (key) => world.terminals.find((t) => t.key === key);

async function library() {
  return world.invoke('zrv_list_library');
}
async function installed(indicatorId, terminalKey) {
  return (await library()).find((i) => i.indicatorId === indicatorId && i.terminalId === term(terminalKey).id);
}

/** Makes an install look older than the catalogue, as if installed before the last release. */
function age(indicatorId, terminalKey, version, versionCode) {
  const file = join(world.dataDir, 'library.json');
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  const item = doc.items.find((i) => i.indicatorId === indicatorId && i.terminalId === term(terminalKey).id);
  Object.assign(item, { version, versionCode });
  // Written aside and renamed into place, as the program writes it: the back end may read the file at
  // any moment, and a half-written library.json is one it restores from its last good copy.
  writeFileSync(`${file}.e2e`, JSON.stringify(doc, null, 2));
  renameSync(`${file}.e2e`, file);
}

async function open(path, ready) {
  await page.goto(world.url(path));
  await page.waitForSelector(ready, { timeout: 20000 });
  await pageTakenOver(page);
}

async function settings(language, theme) {
  await page.goto(world.url('/dashboard'));
  await page.evaluate(
    ([l, t]) => {
      localStorage.setItem('zarvio.language', l);
      localStorage.setItem('zarvio.theme', t);
      localStorage.setItem('kelvra.welcome_shown', 'v2');
    },
    [language, theme],
  );
}

/** Holds the page's update calls until released; records the order in which they were asked for. */
async function gateUpdates() {
  const gate = { asked: [], waiting: [], open: false };
  await page.route('**/invoke/zrv_update_indicator', async (route) => {
    gate.asked.push(JSON.parse(route.request().postData()).indicatorId);
    if (!gate.open) await new Promise((go) => gate.waiting.push(go));
    await route.continue();
  });
  gate.release = () => {
    gate.open = true;
    for (const go of gate.waiting.splice(0)) go();
  };
  gate.stop = () => page.unroute('**/invoke/zrv_update_indicator');
  return gate;
}

async function until(check, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

const card = (indicatorId, terminalKey) =>
  `[data-testid="library-card"][data-indicator-id="${indicatorId}"][data-terminal-id="${term(terminalKey).id}"]`;
const row = (indicatorId) => `[data-testid="update-row"][data-indicator-id="${indicatorId}"]`;
const cell = (itemId, terminalKey) =>
  `[data-testid="matrix-row"][data-item-id="${itemId}"] td[data-terminal-id="${term(terminalKey).id}"] [data-testid="matrix-cell"]`;

before(async () => {
  world = await startWorld({ log: () => {} });
  mkdirSync(results, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), 'zrv-screens-a-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...BROWSER_ARGS],
    viewport: { width: 1280, height: 800 },
  });
  await world.snoozeSelfUpdate(context);
  page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await settings('zh-CN', 'light');
  // A second install on another terminal: the library then has two groups.
  await world.invoke('zrv_install_indicator', { indicatorId: SECOND, targetTerminalId: term('mt5-hashed').id });
});

after(async () => {
  await context?.close().catch(() => {});
  await world?.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

describe('installed items', () => {
  it('lists the installs grouped by terminal', async () => {
    await open('/library', '[data-testid="library-group"]');
    const groups = () =>
      page.$$eval('[data-testid="library-group"]', (els) =>
        els.map((g) => [g.dataset.terminalId, g.querySelector('h2').textContent.slice(0, 6), g.querySelectorAll('[data-testid="library-card"]').length]),
      );
    const expected = [
      [term('mt4-ready').id, 'MT4 · ', 1],
      [term('mt5-hashed').id, 'MT5 · ', 1],
    ];
    // A heading names its terminal once the terminal list has come in, which on a busy machine can
    // be after the groups are drawn.
    await until(async () => JSON.stringify(await groups()) === JSON.stringify(expected), 'the groups named by their terminals').catch(() => {});
    assert.deepEqual(await groups(), expected);
    await page.waitForSelector(`${card(PENDING, 'mt4-ready')} [data-file-state="success"]`);
    assert.match(await page.textContent(`${card(PENDING, 'mt4-ready')} [data-testid="library-version"]`), /v1\.3\.0 → v1\.4\.2/);
  });

  it('shows a removed file as missing and repairs it', async () => {
    const item = await installed(SECOND, 'mt5-hashed');
    const file = join(item.deployPath, item.deployedFiles[0]);
    unlinkSync(file);
    await open('/library', `${card(SECOND, 'mt5-hashed')} [data-file-state="missing"]`);
    assert.equal(await page.textContent(`${card(SECOND, 'mt5-hashed')} [data-testid="file-chip"]`), '缺 1 个文件');
    await page.click(`${card(SECOND, 'mt5-hashed')} [data-testid="card-repair"]`);
    await page.waitForSelector(`${card(SECOND, 'mt5-hashed')} [data-file-state="success"]`, { timeout: 30000 });
    assert.ok(existsSync(file));
    assert.equal(await page.$(`${card(SECOND, 'mt5-hashed')} [data-testid="card-repair"]`), null);
  });

  it('skips an update until unskipped, across reloads, and the sidebar badge follows', async () => {
    // Until the catalogue has come the version to skip is not known: the skip waits for it, and one
    // pressed meanwhile changes nothing.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/invoke/zrv_get_manifest', async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    await open('/upgrades', row(PENDING));
    const skip = `${row(PENDING)} [data-testid="update-row-skip"]`;
    assert.equal(await page.getAttribute(skip, 'aria-disabled'), 'true');
    assert.equal(await page.getAttribute(skip, 'title'), '目录加载完成后才能跳过版本');
    const stored = () => page.evaluate(() => localStorage.getItem('zarvio.skippedUpdates'));
    const before = await stored();
    await page.focus(skip);
    await page.keyboard.press('Enter');
    await page.waitForTimeout(300);
    assert.equal(await page.$(`${row(PENDING)}[data-skipped]`), null);
    assert.equal(await stored(), before);
    release();
    await page.waitForSelector(`${skip}:not([aria-disabled])`);
    await page.unroute('**/invoke/zrv_get_manifest');
    assert.equal(await page.getAttribute(skip, 'title'), null);
    assert.equal(await page.textContent('[data-testid="badge-upgrades"]'), '1');
    await page.click(`${row(PENDING)} [data-testid="update-row-skip"]`);
    await page.waitForSelector(row(PENDING), { state: 'detached' });
    await page.waitForSelector('[data-testid="badge-upgrades"]', { state: 'detached' });
    assert.match(await page.textContent('[data-testid="upgrades-subtitle"]'), /0.*1.*1/);

    await open('/upgrades', '[data-testid="upgrades-toggle-skipped"]');
    assert.equal(await page.$(row(PENDING)), null);
    assert.equal(await page.$('[data-testid="badge-upgrades"]'), null);
    await page.click('[data-testid="upgrades-toggle-skipped"]');
    await page.click(`${row(PENDING)}[data-skipped] [data-testid="update-row-unskip"]`);
    await page.waitForSelector('[data-testid="badge-upgrades"]');

    await open('/upgrades', row(PENDING));
    assert.equal(await page.textContent('[data-testid="badge-upgrades"]'), '1');
    assert.equal(await page.$(`${row(PENDING)}[data-skipped]`), null);
  });

  it('updates from the update centre to the newer version and leaves a backup', async () => {
    const before = await world.invoke('zrv_list_backups');
    await open('/upgrades', row(PENDING));
    await page.click(`${row(PENDING)} [data-testid="update-row-update"]`);
    await page.waitForSelector(row(PENDING), { state: 'detached', timeout: 30000 });
    assert.equal((await installed(PENDING, 'mt4-ready')).version, DEMO_FACTS.pendingCatalogueVersion);
    const backups = await world.invoke('zrv_list_backups');
    assert.equal(backups.length, before.length + 1);
    assert.deepEqual([backups[0].indicatorId, backups[0].previousVersion, backups[0].deployedVersion], [
      PENDING,
      DEMO_FACTS.pendingInstalledVersion,
      DEMO_FACTS.pendingCatalogueVersion,
    ]);
  });

  it("rolls a backup back: the previous version's files return", async () => {
    const backup = (await world.invoke('zrv_list_backups')).find(
      (b) => b.indicatorId === PENDING && b.previousVersion === DEMO_FACTS.pendingInstalledVersion,
    );
    const file = join(backup.deployPath, backup.files[0]);
    const newer = readFileSync(file);
    await open('/backups', `[data-backup-id="${backup.id}"]`);
    await page.click(`[data-backup-id="${backup.id}"] [data-testid="backup-rollback"]`);
    assert.match(await page.textContent('[data-testid="rollback-action"]'), /1\.4\.2.*1\.3\.0/);
    await page.click('[data-testid="rollback-confirm"]');
    await page.waitForSelector('[data-testid="rollback-dialog"]', { state: 'detached', timeout: 30000 });
    assert.notDeepEqual(readFileSync(file), newer);
    assert.ok(readFileSync(file).includes(Buffer.from(DEMO_FACTS.pendingInstalledVersion)));
    assert.equal((await installed(PENDING, 'mt4-ready')).version, DEMO_FACTS.pendingInstalledVersion);
  });

  it('bulk upgrade stops before the second update when cancelled during the first', async () => {
    age(SECOND, 'mt5-hashed', ...SECOND_OLD);
    const order = (await world.invoke('zrv_check_updates')).map((u) => u.indicatorId);
    assert.equal(order.length, 2);
    await open('/library', '[data-testid="library-upgrade-all"]');
    const gate = await gateUpdates();
    try {
      await page.click('[data-testid="library-upgrade-all"]');
      await until(() => gate.asked.length === 1, 'the first update');
      // The dialog cannot be closed while it runs.
      await page.keyboard.press('Escape');
      assert.equal(await page.getAttribute('[data-testid="bulk-dialog"]', 'data-state'), 'running');
      await page.click('[data-testid="bulk-cancel"]');
      gate.release();
      await page.waitForSelector('[data-testid="bulk-dialog"][data-state="cancelled"]', { timeout: 30000 });
    } finally {
      await gate.stop();
    }
    assert.deepEqual(gate.asked, [order[0]]);
    const versions = [(await installed(PENDING, 'mt4-ready')).version, (await installed(SECOND, 'mt5-hashed')).version];
    const expected = order[0] === PENDING ? [DEMO_FACTS.pendingCatalogueVersion, SECOND_OLD[0]] : [DEMO_FACTS.pendingInstalledVersion, '1.2.3'];
    assert.deepEqual(versions, expected);
    await page.click('[data-testid="bulk-close"]');
    await page.waitForSelector('[data-testid="bulk-dialog"]', { state: 'detached' });
  });

  it('bulk upgrade from the update centre updates two items in order', async () => {
    age(PENDING, 'mt4-ready', DEMO_FACTS.pendingInstalledVersion, 10300);
    age(SECOND, 'mt5-hashed', ...SECOND_OLD);
    const order = (await world.invoke('zrv_check_updates')).map((u) => u.indicatorId);
    assert.equal(order.length, 2);
    const gate = await gateUpdates();
    gate.release();
    try {
      await open('/upgrades', '[data-testid="upgrades-upgrade-all"]');
      await page.click('[data-testid="upgrades-upgrade-all"]');
      await page.waitForSelector('[data-testid="bulk-dialog"][data-state="finished"]', { timeout: 60000 });
    } finally {
      await gate.stop();
    }
    assert.deepEqual(gate.asked, order);
    assert.equal(await page.textContent('[data-testid="bulk-count"]'), '2 / 2');
    assert.equal(await page.$('[data-testid="bulk-failures"]'), null);
    assert.equal((await installed(PENDING, 'mt4-ready')).version, DEMO_FACTS.pendingCatalogueVersion);
    assert.equal((await installed(SECOND, 'mt5-hashed')).version, '1.2.3');
    await page.click('[data-testid="bulk-close"]');
  });

  it('a running bulk upgrade keeps the keyboard and its screen until its summary', async () => {
    age(PENDING, 'mt4-ready', DEMO_FACTS.pendingInstalledVersion, 10300);
    // Reached through the sidebar, so that the browser has a page to go back to.
    await open('/dashboard', '[data-testid="app-layout"]');
    await page.click('[data-nav="library"]');
    await page.waitForSelector('[data-testid="library-upgrade-all"]', { timeout: 20000 });
    const gate = await gateUpdates();
    try {
      await page.click('[data-testid="library-upgrade-all"]');
      await until(() => gate.asked.length === 1, 'the first update');
      // Neither the palette's key nor its window event opens it under the dialog...
      await page.keyboard.press('Control+k');
      await page.keyboard.type('dashboard');
      await page.keyboard.press('Enter');
      await page.evaluate(() => window.dispatchEvent(new Event('kelvra:open-command-palette')));
      await page.waitForTimeout(300);
      assert.equal(await page.locator('[data-testid="command-palette"]').count(), 0);
      // ...and the browser's way back does not leave the screen either.
      await page.evaluate(() => history.back());
      await page.waitForTimeout(500);
      assert.equal(new URL(page.url()).pathname, '/library');
      assert.equal(await page.getAttribute('[data-testid="bulk-dialog"]', 'data-state'), 'running');
      gate.release();
      await page.waitForSelector('[data-testid="bulk-dialog"][data-state="finished"]', { timeout: 30000 });
    } finally {
      await gate.stop();
    }
    assert.deepEqual(gate.asked, [PENDING]);
    await page.click('[data-testid="bulk-close"]');
    await page.waitForSelector('[data-testid="bulk-dialog"]', { state: 'detached' });
    // Once the dialog is gone the palette answers again.
    await page.keyboard.press('Control+k');
    await page.waitForSelector('[data-testid="command-palette"]');
    await page.keyboard.press('Escape');
  });

  it('an update by keyboard keeps the item, its group and the focus where they were', async () => {
    // Two items behind the catalogue on the first terminal, and another terminal's group after them.
    const THIRD = 'kv-currency-strength';
    await world.invoke('zrv_install_indicator', { indicatorId: THIRD, targetTerminalId: term('mt4-ready').id });
    age(PENDING, 'mt4-ready', DEMO_FACTS.pendingInstalledVersion, 10300);
    age(THIRD, 'mt4-ready', '0.0.1', 1);
    const pairs = async () => (await library()).map((i) => `${i.indicatorId}@${i.terminalId}`);
    const cards = () => page.$$eval('[data-testid="library-card"]', (els) => els.map((e) => `${e.dataset.indicatorId}@${e.dataset.terminalId}`));
    const update = `${card(PENDING, 'mt4-ready')} [data-testid="card-update"]`;
    await open('/library', `${card(THIRD, 'mt4-ready')} [data-testid="card-update"]`);
    await page.waitForSelector(update);
    const [libraryBefore, cardsBefore] = [await pairs(), await cards()];
    await page.focus(update);
    await page.keyboard.press('Enter');
    await page.waitForSelector(update, { state: 'detached', timeout: 30000 });
    await page.waitForTimeout(800);
    assert.equal((await installed(PENDING, 'mt4-ready')).version, DEMO_FACTS.pendingCatalogueVersion);
    assert.deepEqual(await pairs(), libraryBefore, 'the item keeps its place in library.json');
    assert.deepEqual(await cards(), cardsBefore, 'the groups and cards keep their places');
    // So a second Enter acts on the item the user chose, not on the next card's update.
    const at = await page.evaluate(() => {
      const a = document.activeElement;
      return [a?.closest('[data-testid="library-card"]')?.dataset.indicatorId ?? null, a?.dataset.testid ?? null];
    });
    assert.equal(at[0], PENDING, `the focus stays on the updated item's card (${at[1]})`);
    await world.invoke('zrv_uninstall_indicator', { indicatorId: THIRD, targetTerminalId: term('mt4-ready').id });
  });

  it('an uninstall takes its update off "upgrade all" and the badge, which leave skipped updates out alike', async () => {
    age(PENDING, 'mt4-ready', DEMO_FACTS.pendingInstalledVersion, 10300);
    const pending = await world.invoke('zrv_check_updates');
    assert.deepEqual(pending.map((u) => u.indicatorId), [PENDING]);
    await open('/library', '[data-testid="library-upgrade-all"]');
    await page.waitForSelector('[data-testid="badge-upgrades"]');
    assert.match(await page.textContent('[data-testid="library-upgrade-all"]'), /\(1\)$/);

    // A skip of the catalogue's version takes the update off both; an unskip brings it back to both.
    const code = (await world.invoke('zrv_get_manifest', { forceRefresh: false })).indicators.find((i) => i.id === PENDING).versionCode;
    const setSkips = (map) =>
      page.evaluate((text) => {
        localStorage.setItem('zarvio.skippedUpdates', text);
        window.dispatchEvent(new Event('zarvio:skipped-updates-change'));
      }, JSON.stringify(map));
    await setSkips({ [`${PENDING}|${term('mt4-ready').id}`]: code });
    await page.waitForSelector('[data-testid="library-upgrade-all"]', { state: 'detached' });
    await page.waitForSelector('[data-testid="badge-upgrades"]', { state: 'detached' });
    await setSkips({});
    await page.waitForSelector('[data-testid="library-upgrade-all"]');
    await page.waitForSelector('[data-testid="badge-upgrades"]');

    await page.click(`${card(PENDING, 'mt4-ready')} [data-testid="card-uninstall"]`);
    await page.waitForSelector(card(PENDING, 'mt4-ready'), { state: 'detached', timeout: 30000 });
    await page.waitForSelector('[data-testid="badge-upgrades"]', { state: 'detached', timeout: 10000 });
    assert.equal(await page.$('[data-testid="library-upgrade-all"]'), null);
    assert.equal(await installed(PENDING, 'mt4-ready'), undefined);

    // Back as the tests after this one expect it.
    await world.invoke('zrv_install_indicator', { indicatorId: PENDING, targetTerminalId: term('mt4-ready').id });
  });

  it('the matrix shows the four cell states and installs from an empty cell', async () => {
    age(PENDING, 'mt4-ready', DEMO_FACTS.pendingInstalledVersion, 10300);
    await open('/matrix', '[data-testid="matrix-grid"]');
    await page.waitForSelector(`${cell(PENDING, 'mt4-ready')}[data-state="upgradable"]`);
    const states = {
      upgradable: await page.getAttribute(cell(PENDING, 'mt4-ready'), 'data-state'),
      installed: await page.getAttribute(cell(SECOND, 'mt5-hashed'), 'data-state'),
      na: await page.getAttribute(cell(SECOND, 'mt4-ready'), 'data-state'),
      empty: await page.getAttribute(cell('kv-currency-strength', 'mt4-portable'), 'data-state'),
    };
    assert.deepEqual(Object.entries(states).map(([k, v]) => k === v), [true, true, true, true]);
    assert.match(await page.textContent(cell(PENDING, 'mt4-ready')), /v1\.4\.2/);

    // One menu at a time; Escape closes it.
    await page.click(cell(PENDING, 'mt4-ready'));
    await page.click(cell(SECOND, 'mt5-hashed'));
    assert.equal(await page.$$eval('[data-testid="cell-menu"]', (m) => m.length), 1);
    assert.ok(await page.$('[data-testid="cell-menu"] [data-testid="cell-uninstall"]'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="cell-menu"]', { state: 'detached' });

    await page.click(cell('kv-currency-strength', 'mt4-portable'));
    await page.click('[data-testid="cell-install"]');
    await page.waitForSelector(`${cell('kv-currency-strength', 'mt4-portable')}[data-state="installed"]`, { timeout: 30000 });
    assert.ok(await installed('kv-currency-strength', 'mt4-portable'));
  });

  it('a clean-up of "all" keeps only what installed items need to put back, until they go', async () => {
    // The pending item's first install replaced an older file no record knew: its backup is that file's
    // only copy, and the item's uninstall puts it back.
    const needed = new Set((await library()).flatMap((i) => (i.replacedFiles ?? []).map((r) => r.backupId)));
    assert.ok(needed.size > 0, 'an installed item that replaced a file');
    await open('/backups', '[data-testid="backup-row"]');
    await page.click('[data-testid="backups-prune"]');
    assert.equal(await page.getAttribute('[data-testid="cleanup-days-30"]', 'aria-checked'), 'true');
    await page.click('[data-testid="cleanup-days-0"]');
    await page.click('[data-testid="cleanup-confirm"]');
    await page.waitForSelector('[data-testid="cleanup-dialog"]', { state: 'detached', timeout: 30000 });
    const kept = await world.invoke('zrv_list_backups');
    assert.deepEqual(new Set(kept.map((b) => b.id)), needed);
    await page.locator('[data-sonner-toast]', { hasText: new RegExp(`${needed.size} 个备份仍被已安装的项目|${needed.size} kept because installed items`) }).waitFor();
    assert.equal(await page.locator('[data-testid="backups-screen"] [data-testid="backup-row"]').count(), needed.size);
    // Each kept backup says so, with the reason and the item that needs it.
    const reasons = await page.$$eval('[data-testid="backup-row"]', (rows) =>
      rows.map((r) => [r.dataset.backupId, Boolean(r.querySelector('[data-testid="backup-kept"]')), r.querySelector('[data-testid="backup-kept-reason"]')?.textContent]),
    );
    for (const [id, badge, reason] of reasons) {
      assert.ok(needed.has(id) && badge, `${id} is marked kept`);
      assert.match(reason ?? '', /卸载时要用它还原被替换的文件/);
    }
    await page.screenshot({ path: join(results, 'backups-cleanup-kept.png') });

    const first = kept.find((b) => b.indicatorId === PENDING);
    const older = readFileSync(join(world.dataDir, 'backups', first.id, first.files[0]));
    assert.notDeepEqual(readFileSync(join(first.deployPath, first.files[0])), older);
    await world.invoke('zrv_uninstall_indicator', { indicatorId: PENDING, targetTerminalId: term('mt4-ready').id });
    assert.deepEqual(readFileSync(join(first.deployPath, first.files[0])), older, 'the older file is back');

    await open('/backups', '[data-testid="backup-row"]');
    await page.click('[data-testid="backups-prune"]');
    await page.click('[data-testid="cleanup-days-0"]');
    await page.click('[data-testid="cleanup-confirm"]');
    await page.waitForSelector('[data-testid="cleanup-dialog"]', { state: 'detached', timeout: 30000 });
    assert.deepEqual(await world.invoke('zrv_list_backups'), []);
    await page.waitForSelector('[data-testid="backups-screen"] [data-testid="backup-row"]', { state: 'detached' });
    assert.equal(await page.isDisabled('[data-testid="backups-prune"]'), true);
    assert.deepEqual(pageErrors, []);

    // Back as the screenshots expect it.
    await world.invoke('zrv_install_indicator', { indicatorId: PENDING, targetTerminalId: term('mt4-ready').id });
  });
});

describe('screenshots', () => {
  for (const language of ['zh-CN', 'en-US']) {
    for (const theme of ['light', 'dark']) {
      it(`${language} ${theme}`, async () => {
        const shot = async (name) => {
          await page.waitForTimeout(350);
          await page.screenshot({ path: join(results, `${name}-${language}-${theme}.png`) });
        };
        // Something to show on every screen: a pending update and a fresh backup.
        age(PENDING, 'mt4-ready', DEMO_FACTS.pendingInstalledVersion, 10300);
        await world.invoke('zrv_install_indicator', { indicatorId: 'kv-atr-bands', targetTerminalId: term('mt5-logs').id });
        await settings(language, theme);

        await open('/library', '[data-testid="library-card"] [data-file-state="success"]');
        await shot('library');
        const gate = await gateUpdates();
        try {
          await page.click('[data-testid="library-upgrade-all"]');
          await until(() => gate.asked.length === 1, 'the update');
          await shot('library-bulk-running');
          gate.release();
          await page.waitForSelector('[data-testid="bulk-dialog"][data-state="finished"]', { timeout: 30000 });
          await shot('library-bulk-summary');
        } finally {
          await gate.stop();
        }
        age(PENDING, 'mt4-ready', DEMO_FACTS.pendingInstalledVersion, 10300);

        await open('/upgrades', row(PENDING));
        await shot('upgrades');
        await page.click(`${row(PENDING)} [data-testid="update-row-changelog"]`);
        await page.waitForSelector('[data-testid="whats-new-dialog"]');
        await shot('upgrades-whatsnew');

        await open('/matrix', `${cell(PENDING, 'mt4-ready')}[data-state="upgradable"]`);
        await shot('matrix');
        await page.click(cell(PENDING, 'mt4-ready'));
        await page.waitForSelector('[data-testid="cell-menu"]');
        await shot('matrix-menu');

        await open('/backups', '[data-testid="backup-row"]');
        await shot('backups');
        await page.click('[data-testid="backup-rollback"] >> nth=0');
        await page.waitForSelector('[data-testid="rollback-dialog"]');
        await shot('backups-rollback');
        await page.keyboard.press('Escape');
        await page.click('[data-testid="backups-prune"]');
        await page.click('[data-testid="cleanup-days-0"]');
        await shot('backups-cleanup');
        // What the clean-up kept, and why.
        await page.click('[data-testid="cleanup-confirm"]');
        await page.waitForSelector('[data-testid="cleanup-dialog"]', { state: 'detached', timeout: 30000 });
        await page.waitForSelector('[data-testid="backup-kept-reason"]');
        await shot('backups-kept');
      });
    }
  }
});
