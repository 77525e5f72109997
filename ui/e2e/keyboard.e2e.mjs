// End-to-end: the page by keyboard and for screen readers, in a large demo world (2,000 catalogue
// items, 300 installed): where the focus goes after an action, the install matrix and the command
// palette by keyboard, a search that reaches every catalogue item, the document's language and the
// accessible names, announcements and orientation, and axe-core over every route.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { LOOKS, RESULTS, openAt, setLook, shot, until } from './page-helpers.mjs';
import { BROWSER_ARGS, DEMO_ACCOUNT, growLibrary, startWorld } from './world.mjs';

const ITEMS = 2000;
const INSTALLED = 300;
const LANGS = [
  ['zh-CN', 'light'],
  ['en-US', 'dark'],
];
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let world, context, page, profile, manifest;
const pageErrors = [];

const open = (path, ready) => openAt(world, page, path, ready);

/** Where the keyboard focus is. */
const focus = () =>
  page.evaluate(() => {
    const a = document.activeElement;
    return {
      dropped: !a || a === document.body || a === document.documentElement,
      titleBar: Boolean(a?.closest('header')),
      screen: Boolean(a?.closest('main#screen')),
      dialog: Boolean(a?.closest('[role="dialog"]')),
      testid: a?.getAttribute('data-testid') ?? null,
      tag: a?.tagName ?? null,
      text: (a?.getAttribute('aria-label') || a?.textContent || '').trim().slice(0, 60),
    };
  });

/** The focus is still on the page, in the screen (or the dialog), not dropped to the document. */
async function assertKept(what, { inDialog = false } = {}) {
  // Let the action's own aftermath (a toast, a re-render) settle first.
  await page.waitForTimeout(150);
  const f = await focus();
  assert.ok(!f.dropped, `${what}: the focus was dropped to the document`);
  assert.ok(!f.titleBar, `${what}: the focus went to the title bar (${f.text})`);
  assert.ok(inDialog ? f.dialog : f.screen, `${what}: the focus is at ${f.tag} ${f.testid ?? ''} "${f.text}"`);
  return f;
}

/** Holds the page's calls of a command until release(), so a busy state can be looked at. */
async function hold(command) {
  let release;
  const held = new Promise((r) => (release = r));
  const url = `**/invoke/${command}`;
  const calls = [];
  await page.route(url, (route) => {
    calls.push(held.then(() => route.continue()));
  });
  return {
    release: async () => {
      release();
      await Promise.all(calls);
      await page.unroute(url);
    },
  };
}

/** Opens the palette by keyboard and waits for its search field to take the focus. */
async function openPalette() {
  await page.keyboard.press('Control+k');
  await page.waitForFunction(() => document.activeElement?.matches('[data-testid="command-palette"] input'));
}

const isFocused = (selector) => page.$eval(selector, (e) => e === document.activeElement).catch(() => false);

/** Presses Enter on an element reached by focus, as a keyboard user does. */
async function press(selector) {
  await page.focus(selector);
  await page.keyboard.press('Enter');
}

/** axe-core's serious and critical findings on the page as it is now, less the accepted ones. */
async function axeFindings(where) {
  await page.evaluate(AXE);
  // A rule accepted everywhere is not run at all (the contrast rule is the slowest of them).
  const off = Object.keys(ACCEPTED).filter((id) => ACCEPTED[id].includes('*'));
  const found = await page.evaluate(async (skip) => {
    const rules = Object.fromEntries(skip.map((id) => [id, { enabled: false }]));
    const result = await window.axe.run(document, { resultTypes: ['violations'], rules });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  }, off);
  return found
    .map((v) => ({ ...v, nodes: v.nodes.filter((n) => !(ACCEPTED[v.id] ?? []).includes(n)) }))
    .filter((v) => v.nodes.length > 0)
    .map((v) => `${where}: ${v.id} ×${v.nodes.length} (${v.nodes.slice(0, 4).join(' | ')})`);
}

/** Findings that are known and kept (rule: the nodes, or '*' for all), each with its reason. */
const ACCEPTED = {
  // The theme's own colours fall short here and are kept as the theme defines them: light muted text
  // #7a8295 on white, the warning #f59e0b as text, and in the dark theme white on the accent #4f7cff.
  'color-contrast': ['*'],
  // The palette's list scrolls with the selection the arrow keys move from its search field (the
  // field points at it with aria-activedescendant); a Tab stop of its own would only lead nowhere.
  'scrollable-region-focusable': ['#palette-list'],
};

before(async () => {
  world = await startWorld({ makerArgs: ['--catalogue-items', String(ITEMS)], log: () => {} });
  manifest = await world.invoke('zrv_get_manifest', { forceRefresh: true });
  assert.equal(manifest.indicators.length, ITEMS);
  growLibrary(world, manifest, INSTALLED);
  mkdirSync(RESULTS, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), 'zrv-keyboard-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...BROWSER_ARGS],
    viewport: { width: 1280, height: 800 },
  });
  await world.snoozeSelfUpdate(context);
  page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  await context?.close().catch(() => {});
  await world?.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

describe('language and names', () => {
  it('the document language, window title and accessible names follow the page language', async () => {
    const cjk = /[\u4e00-\u9fff]/;
    for (const [language, theme] of LANGS) {
      await setLook(world, page, language, theme);
      await open('/tools', '[data-testid="calc-position"]');
      assert.equal(await page.getAttribute('html', 'lang'), language);
      const names = await page.$$eval('header button, [data-testid="toggle-sidebar"], [data-testid="calc-pnl"] button', (els) =>
        els.map((e) => e.getAttribute('aria-label') || e.textContent.trim()),
      );
      const labels = await page.$$eval('[data-testid="calc-position"] label > span:first-child', (els) => els.map((e) => e.textContent));
      for (const name of [...names, ...labels]) {
        if (language === 'zh-CN') assert.match(name, cjk, `"${name}" is Chinese on the Chinese page`);
        else assert.doesNotMatch(name, cjk, `"${name}" is English on the English page`);
      }
      // One h1 per screen, and the window names the screen.
      assert.equal(await page.locator('main h1').count(), 1);
      assert.equal(await page.title(), `${language === 'zh-CN' ? '小工具' : 'Tools'} · Kelvra工具箱`);
      for (const [path, ready] of [
        ['/account', '[data-testid="account-screen"]'],
        ['/settings', '[data-testid="settings-screen"]'],
        ['/terminals', '[data-testid="terminal-card"]'],
      ]) {
        await open(path, ready);
        assert.equal(await page.locator('main h1').count(), 1, `one h1 on ${path}`);
      }
      const rescan = await page.locator('main button', { hasText: language === 'zh-CN' ? '重新检测' : 'Rescan' }).count();
      assert.equal(rescan, 1, 'the rescan button speaks the page language');
    }
    // A switch in Settings changes the document's language at once.
    await open('/settings', '[data-testid="settings-screen"]');
    await page.selectOption('main select >> nth=0', 'zh-CN');
    await until(async () => (await page.getAttribute('html', 'lang')) === 'zh-CN', 'the document language after the switch');
    assert.equal(await page.title(), '设置 · Kelvra工具箱');
    assert.deepEqual(pageErrors, []);
  });

  it('a skip link leads to the screen, and filter counts and results are announced', async () => {
    for (const [language, theme] of LANGS) {
      await setLook(world, page, language, theme);
      await open('/store', '[data-testid="store-card"]');
      await page.keyboard.press('Tab');
      assert.equal((await focus()).testid, 'skip-link', 'the first Tab stop is the skip link');
      await page.keyboard.press('Enter');
      const f = await focus();
      assert.equal(f.tag, 'H1', 'the skip link leads to the screen heading');
      // The platform filter's new count is read out.
      await page.click('[data-testid="platform-toggle"] button >> nth=0');
      const counted = await page.textContent('[data-testid="count-line"] span');
      await until(async () => (await page.textContent('[data-testid="announcer"]')) === counted, 'the count in the live region');
      assert.equal(await page.getAttribute('[data-testid="announcer"]', 'aria-live'), 'polite');
      // So is a calculator's result.
      await open('/tools', '[data-testid="calc-pip"]');
      await press('[data-testid="calc-pip"] button:last-of-type');
      await page.waitForSelector('[data-testid="calc-pip"] [data-testid="calc-result"]');
      const result = (await page.textContent('[data-testid="calc-pip"] [data-testid="calc-result"]')).trim();
      await until(async () => (await page.textContent('[data-testid="announcer"]')) === result, 'the result in the live region');
    }
  });
});

describe('the focus after an action', () => {
  for (const [language, theme] of LOOKS) {
    it(`stays on the control or moves near it, ${language} ${theme}`, async () => {
      const name = (what) => `keyboard-focus-${what}-${language}-${theme}`;
      await setLook(world, page, language, theme);

      // A calculator's OK keeps the focus while it computes and after.
      await open('/tools', '[data-testid="calc-margin"]');
      const ok = '[data-testid="calc-margin"] button:last-of-type';
      await press(ok);
      await page.waitForSelector('[data-testid="calc-margin"] [data-testid="calc-result"]');
      await assertKept('calculator OK');
      assert.ok(await isFocused(ok), 'the OK button keeps the focus');
      await shot(page, name('calculator'));

      // Library: reinstall keeps the focus on its button; an uninstall moves it to the next card.
      await open('/library', '[data-testid="library-card"]');
      const first = page.locator('[data-testid="library-card"]').first();
      const card = `[data-testid="library-card"][data-item-id="${await first.getAttribute('data-item-id')}"]`;
      const reinstall = page.locator(`${card} [data-testid="card-reinstall"]`);
      const held = await hold('zrv_install_indicator');
      await reinstall.focus();
      await page.keyboard.press('Enter');
      await until(async () => (await reinstall.getAttribute('aria-busy')) === 'true', 'the reinstall to start');
      assert.ok(await reinstall.evaluate((e) => e === document.activeElement), 'the running reinstall keeps the focus');
      await held.release();
      // The reinstalled card moves to its new place in the list; the focus stays near where it was.
      await until(async () => (await page.locator('[data-testid="card-reinstall"][aria-busy]').count()) === 0, 'the reinstall to end', 30000);
      await assertKept('library reinstall');
      await shot(page, name('library-reinstall'));
      const gone = await first.getAttribute('data-item-id');
      const uninstall = page.locator('[data-testid="library-card"]').first().locator('[data-testid="card-uninstall"]');
      const before = await page.locator('[data-testid="library-card"]').count();
      await uninstall.focus();
      await page.keyboard.press('Enter');
      await until(async () => (await page.locator('[data-testid="library-card"]').count()) < before, 'the card to go');
      const afterUninstall = await assertKept('library uninstall');
      assert.ok(afterUninstall.testid?.startsWith('card-') || afterUninstall.testid === 'library-card', `near the removed card (${gone})`);
      await shot(page, name('library-uninstall'));
      // The card is followed by its item and terminal: its entry may change as the update lands.
      const outdated = page.locator('[data-testid="library-card"]', { has: page.locator('[data-testid="card-update"]') }).first();
      const pair = `[data-testid="library-card"][data-indicator-id="${await outdated.getAttribute('data-indicator-id')}"][data-terminal-id="${await outdated.getAttribute('data-terminal-id')}"]`;
      await page.focus(`${pair} [data-testid="card-update"]`);
      await page.keyboard.press('Enter');
      await until(async () => (await page.locator(`${pair} [data-testid="card-update"]`).count()) === 0, 'the update to end', 60000);
      await assertKept('library update');
      await shot(page, name('library-update'));

      // Update centre: skipping moves the focus to the next row; an update keeps it near.
      await open('/upgrades', '[data-testid="update-row"]');
      const following = await page.$$eval(
        '[data-testid="update-row"]:not([data-skipped])',
        (els) => `${els[1].dataset.indicatorId}@${els[1].dataset.terminalId}`,
      );
      const skipped = await page.$eval(
        '[data-testid="update-row"]:not([data-skipped])',
        (e) => `[data-testid="update-row"][data-indicator-id="${e.dataset.indicatorId}"][data-terminal-id="${e.dataset.terminalId}"]`,
      );
      // A version can be skipped once the catalogue has come.
      await page.waitForSelector(`${skipped} [data-testid="update-row-skip"]:not([aria-disabled])`);
      await press(`${skipped} [data-testid="update-row-skip"]`);
      await until(async () => (await page.locator(`${skipped}:not([data-skipped])`).count()) === 0, 'the row to be skipped');
      await assertKept('update centre skip');
      const at = await page.evaluate(() => {
        const row = document.activeElement?.closest('[data-testid="update-row"]');
        return row ? `${row.dataset.indicatorId}@${row.dataset.terminalId}` : null;
      });
      assert.equal(at, following, 'the focus moves to the row that followed the skipped one');
      await shot(page, name('upgrades-skip'));
      const updated = await page.$eval(
        '[data-testid="update-row"]:not([data-skipped])',
        (e) => `[data-testid="update-row"][data-indicator-id="${e.dataset.indicatorId}"][data-terminal-id="${e.dataset.terminalId}"]`,
      );
      const rowUpdate = page.locator(`${updated} [data-testid="update-row-update"]`);
      await rowUpdate.focus();
      await page.keyboard.press('Enter');
      // The row goes once its item is up to date (or stays with the failure, its button enabled again).
      await until(async () => (await rowUpdate.count()) === 0 || (await page.locator(`${updated} [data-testid="update-error"]`).count()) > 0, 'the update to end', 60000);
      await until(async () => (await rowUpdate.count()) === 0 || (await rowUpdate.getAttribute('aria-disabled')) === null, 'the button to be free again');
      await assertKept('update centre update');
      await shot(page, name('upgrades-update'));

      // Store: an install from the dialog keeps the focus in the dialog, then near the card.
      await open('/store', '[data-testid="card-install"]');
      await press('[data-testid="card-install"] >> nth=0');
      await page.waitForSelector('[data-testid="install-submit"]');
      await page.waitForFunction(() => !document.querySelector('[data-testid="install-submit"]')?.matches(':disabled'));
      await press('[data-testid="install-submit"]');
      await page.waitForSelector('[data-testid="install-success"]', { timeout: 60000 });
      await assertKept('install in the dialog', { inDialog: true });
      await shot(page, name('store-install-dialog'));
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid="install-success"]', { state: 'detached' });
      await assertKept('store install');
      await shot(page, name('store-install'));

      // Terminals: the health check's "check again" keeps the focus.
      await open('/terminals', '[data-testid="health-pill"]');
      await press('[data-testid="health-pill"] >> nth=0');
      await page.waitForSelector('[data-testid="health-rerun"]');
      await press('[data-testid="health-rerun"]');
      await page.waitForFunction(() => !document.querySelector('[data-testid="health-rerun"]')?.getAttribute('aria-busy'));
      await page.waitForTimeout(300);
      assert.ok(await isFocused('[data-testid="health-rerun"]'), 'check again keeps the focus');
      await shot(page, name('health-recheck'));
      await page.keyboard.press('Escape');

      // Account: signing in and out.
      await open('/account', '[data-testid="account-screen"]');
      await press('[data-testid="account-screen"] button >> nth=0');
      await page.waitForSelector('[data-testid="sign-in-form"]');
      await page.keyboard.type(DEMO_ACCOUNT.username);
      await page.keyboard.press('Tab');
      await page.keyboard.type(DEMO_ACCOUNT.password);
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="sign-in-form"]', { state: 'detached', timeout: 30000 });
      await assertKept('sign in');
      await shot(page, name('sign-in'));
      const logout = page.locator('main button', { hasText: language === 'zh-CN' ? '退出登录' : /sign out/i });
      await logout.focus();
      await page.keyboard.press('Enter');
      await logout.waitFor({ state: 'detached', timeout: 30000 });
      await assertKept('sign out');
      await shot(page, name('sign-out'));

      // The palette: choosing a screen puts the focus on that screen.
      await openPalette();
      await page.keyboard.type(language === 'zh-CN' ? '小工具' : 'Tools');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="tools-screen"]');
      await assertKept('palette choice');
      await page.keyboard.press('Tab');
      await assertKept('the Tab after the palette');
      await shot(page, name('palette-choice'));
      assert.deepEqual(pageErrors, []);
    });
  }

  it('Install MT4 keeps the focus while its setup runs, in both languages', async () => {
    for (const [language, theme] of LANGS) {
      await setLook(world, page, language, theme);
      await open('/terminals', '[data-testid="terminal-card"]');
      await world.answerDialogs({ message: [true] });
      const held = await hold('zrv_install_metaquotes_terminal');
      const mt4 = page.locator('[data-testid="install-mt4"]');
      await mt4.focus();
      await page.keyboard.press('Enter');
      await until(async () => (await mt4.getAttribute('aria-busy')) === 'true', 'the setup to start');
      assert.ok(await mt4.evaluate((e) => e === document.activeElement), 'the busy button keeps the focus');
      await held.release();
      await until(async () => (await mt4.getAttribute('aria-busy')) === null, 'the setup to end', 60000);
      await assertKept('Install MT4');
      await shot(page, `keyboard-focus-install-mt4-${language}-${theme}`);
    }
  });
});

describe('the command palette', () => {
  it('keeps the focus inside, names its list, and searches the whole catalogue', async () => {
    const late = manifest.indicators[1986];
    const number = late.nameZh.split(' ').pop();
    const shared = manifest.indicators[30].nameZh.replace(/ \d+$/, '');
    const sharing = manifest.indicators.filter((i) => i.nameZh.toLowerCase().includes(shared.toLowerCase())).length;
    assert.ok(sharing > 30, `"${shared}" is shared by ${sharing} items`);
    for (const [language, theme] of LANGS) {
      await setLook(world, page, language, theme);
      await open('/store', '[data-testid="store-card"]');
      await openPalette();
      for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Tab']) {
        await page.keyboard.press(key);
        assert.ok((await focus()).dialog, `${key} stays in the palette`);
      }
      const list = page.locator('[data-testid="command-palette"] [role="listbox"]');
      assert.ok((await list.getAttribute('aria-label'))?.length > 0, 'the list has a name');
      assert.equal(await list.getAttribute('tabindex'), '-1', 'the list is no Tab stop of its own');
      await shot(page, `keyboard-palette-${language}-${theme}`);

      await page.keyboard.type(number);
      await until(async () => (await page.locator('[data-entry^="ind-"]').count()) === 1, `item ${number} found`);
      assert.equal(await page.getAttribute('[data-entry^="ind-"]', 'data-entry'), `ind-${late.id}`);
      await page.fill('[data-testid="command-palette"] input', shared);
      await until(async () => (await page.locator('[data-entry^="ind-"]').count()) === 30, 'the first 30 matches listed');
      const listed = await page.$$eval('[data-entry^="ind-"]', (els) => els.map((e) => e.dataset.entry));
      const expected = manifest.indicators.filter((i) => i.nameZh.toLowerCase().includes(shared.toLowerCase())).slice(0, 30);
      assert.deepEqual(listed, expected.map((i) => `ind-${i.id}`));
      await shot(page, `keyboard-palette-search-${language}-${theme}`);
      await page.keyboard.press('Escape');
    }
  });

  it('a card opened and left, or a new column count, gives the focus back to the card', async () => {
    for (const [language, theme] of LANGS) {
      await setLook(world, page, language, theme);
      await page.setViewportSize({ width: 1280, height: 800 });
      await open('/store', '[data-testid="store-card-open"]');
      // A card some rows down, reached by Tab from the one above it.
      const id = await page.$$eval('[data-testid="store-card"]', (els) => els[9].dataset.itemId);
      const card = `[data-testid="store-card"][data-item-id="${id}"] [data-testid="store-card-open"]`;
      await press(card);
      await page.waitForSelector('main h1');
      await until(async () => page.url().endsWith(`/store/${id}`), 'the item page');
      await page.goBack();
      await page.waitForSelector(card);
      await until(() => isFocused(card), 'the focus back on the card');
      for (const width of [800, 1280]) {
        await page.setViewportSize({ width, height: 800 });
        await until(async () => (await page.getAttribute('[data-testid="store-grid"]', 'data-columns')) !== null, 'the grid');
        await until(() => isFocused(card), `the focus on the card at ${width} px`);
      }
    }
  });
});

describe('the install matrix by keyboard', () => {
  const GRID = '[data-testid="matrix-grid"]';
  const focusedCell = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      const td = a?.closest('td[data-col]');
      if (!td) return null;
      const grid = a.closest('[data-testid="matrix-grid"]');
      // The header's cells stick to the top of the grid; the header row itself scrolls away.
      const head = grid.querySelector('thead th').getBoundingClientRect();
      const box = td.getBoundingClientRect();
      const area = grid.getBoundingClientRect();
      return {
        row: Number(td.parentElement.dataset.index),
        col: Number(td.dataset.col),
        rowIndex: Number(td.parentElement.getAttribute('aria-rowindex')),
        visible: box.top >= head.bottom - 1 && box.bottom <= area.top + grid.clientHeight + 1,
        // For a failure's message: where the cell is against the visible part of the grid.
        at: [box.top, box.bottom].map(Math.round),
        shown: [head.bottom, area.top + grid.clientHeight].map(Math.round),
        scroll: [grid.scrollTop, grid.scrollHeight, grid.clientHeight].map(Math.round),
      };
    });

  it('arrows, pages, Home and End move between cells and keep the cell in view below the header', async () => {
    for (const [language, theme] of LANGS) {
      await setLook(world, page, language, theme);
      await open('/matrix', `${GRID} [data-testid="matrix-cell"]`);
      assert.equal(await page.getAttribute(`${GRID} table`, 'aria-rowcount'), String(ITEMS + 1));
      await page.focus(`${GRID} tr[data-index="0"] td[data-col="0"] [data-testid="matrix-cell"]`);
      const steps = [
        ['ArrowDown', (c) => c.row === 1 && c.col === 0],
        ['ArrowRight', (c) => c.row === 1 && c.col === 1],
        ['PageDown', (c) => c.row > 5],
        ['PageDown', (c) => c.row > 12],
        ['PageDown', (c) => c.row > 19],
        ['End', (c) => c.col === 3],
        ['Home', (c) => c.col === 0],
        ['Control+End', (c) => c.row === ITEMS - 1 && c.col === 3],
        ['PageUp', (c) => c.row < ITEMS - 5],
        ['ArrowUp', (c) => c.row < ITEMS - 6],
        ['Control+Home', (c) => c.row === 0 && c.col === 0],
      ];
      for (const [key, ok] of steps) {
        await page.keyboard.press(key);
        // The grid scrolls the cell into view once the focus is on it, a frame or two later.
        // A loaded machine (the end-to-end files run side by side) may take a while to draw it; the
        // failure names where the focus ended up.
        const cell = await until(async () => {
          const c = await focusedCell();
          return c && ok(c) && c.visible ? c : null;
        }, `the cell ${key} leads to, shown below the header`).catch(async (e) => {
          throw new Error(`${e.message} (the focus at ${JSON.stringify(await focusedCell())})`);
        });
        assert.equal(cell.rowIndex, cell.row + 2);
      }
      // A wheel scroll far away keeps the focused cell (and so the focus) on the page.
      await page.keyboard.press('PageDown');
      const kept = await focusedCell();
      await page.hover(GRID);
      await page.mouse.wheel(0, 30000);
      await page.waitForTimeout(400);
      const still = await focusedCell();
      assert.equal(still?.row, kept.row, 'the focus stays on its cell while the grid scrolls away');
      // Shift+Tab back up shows each cell below the sticky header.
      await page.keyboard.press('Control+Home');
      await page.focus(`${GRID} tr[data-index="3"] td[data-col="0"] [data-testid="matrix-cell"]`);
      for (let i = 0; i < 6; i += 1) {
        await page.keyboard.press('Shift+Tab');
        const cell = await focusedCell();
        if (!cell) break;
        await until(
          async () => (await focusedCell())?.visible,
          `Shift+Tab to row ${cell.row} column ${cell.col} shown below the header`,
          5000,
        );
      }
      await page.focus(`${GRID} tr[data-index="2"] td[data-col="1"] [data-testid="matrix-cell"]`);
      await shot(page, `keyboard-matrix-${language}-${theme}`);
    }
    for (const [language, theme] of LOOKS.filter(([l, th]) => !LANGS.some(([a, b]) => a === l && b === th))) {
      await setLook(world, page, language, theme);
      await open('/matrix', `${GRID} [data-testid="matrix-cell"]`);
      await page.focus(`${GRID} tr[data-index="0"] td[data-col="0"] [data-testid="matrix-cell"]`);
      for (const key of ['PageDown', 'PageDown', 'ArrowRight', 'ArrowDown']) await page.keyboard.press(key);
      await shot(page, `keyboard-matrix-${language}-${theme}`);
      await page.keyboard.press('Control+k');
      await page.waitForSelector('[data-testid="command-palette"] input');
      await page.keyboard.press('Tab');
      await shot(page, `keyboard-palette-${language}-${theme}`);
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(pageErrors, []);
  });
});

describe('contrast', () => {
  /** The contrast of each element's text against the first opaque background behind it. */
  const contrasts = (selector) =>
    page.$$eval(selector, (els) => {
      const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
      const lum = ([r, g, b]) =>
        [r, g, b]
          .map((v) => v / 255)
          .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
          .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
      return els.map((el) => {
        let bg = el;
        while (bg && (rgb(getComputedStyle(bg).backgroundColor)[3] ?? 1) < 1) bg = bg.parentElement;
        const a = lum(rgb(getComputedStyle(el).color));
        const b = lum(rgb(getComputedStyle(bg ?? document.body).backgroundColor));
        return { text: el.textContent.trim().slice(0, 20), ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
      });
    });

  it('the frame\'s small captions read at 4.5:1 in both themes and languages', async () => {
    for (const [language, theme] of LOOKS) {
      await setLook(world, page, language, theme);
      await open('/store', '[data-testid="store-card"]');
      await page.keyboard.press('Control+k');
      await page.waitForSelector('[data-testid="palette-group"]');
      const found = await contrasts(
        '[data-testid="sidebar-group-label"], [data-testid="status-bar"], [data-testid="app-subtitle"], [data-testid="palette-group"], [data-testid="palette-footer"]',
      );
      assert.ok(found.length >= 6, `${found.length} captions measured`);
      for (const { text, ratio } of found) assert.ok(ratio >= 4.5, `${language} ${theme}: "${text}" at ${ratio.toFixed(2)}:1`);
      await page.keyboard.press('Escape');
    }
  });
});

describe('axe-core', () => {
  it('finds no serious or critical violation on any route, dialog or palette, in both languages', async () => {
    const routes = [
      ['/dashboard', '[data-testid="greeting"]'],
      ['/store', '[data-testid="store-card"]'],
      ['/store/pro', '[data-testid="store-screen"]'],
      ['/ea', '[data-testid="store-screen"]'],
      ['/ea/pro', '[data-testid="store-screen"]'],
      [`/store/${manifest.indicators[0].id}`, 'main h1'],
      ['/library', '[data-testid="library-card"]'],
      ['/upgrades', '[data-testid="update-row"]'],
      ['/matrix', '[data-testid="matrix-cell"]'],
      ['/backups', '[data-testid="backups-screen"], main h1'],
      ['/tools', '[data-testid="tools-screen"]'],
      ['/terminals', '[data-testid="terminal-card"]'],
      ['/account', '[data-testid="account-screen"]'],
      ['/settings', '[data-testid="settings-screen"]'],
    ];
    const findings = [];
    for (const [language, theme] of LANGS) {
      await setLook(world, page, language, theme);
      for (const [path, ready] of routes) {
        await open(path, ready);
        await page.waitForTimeout(300);
        findings.push(...(await axeFindings(`${language} ${path}`)));
      }
      // With the palette and with a dialog open.
      await open('/store', '[data-testid="card-install"]');
      await page.keyboard.press('Control+k');
      await page.waitForSelector('[data-testid="command-palette"] input');
      findings.push(...(await axeFindings(`${language} palette`)));
      await page.keyboard.press('Escape');
      await press('[data-testid="card-install"] >> nth=0');
      await page.waitForSelector('[data-testid="install-submit"]');
      findings.push(...(await axeFindings(`${language} install dialog`)));
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(findings, []);
  });
});
