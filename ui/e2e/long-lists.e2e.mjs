// End-to-end: the long lists of a large demo world (2,000 catalogue items, 300 installed, 100 of them a
// version behind) by mouse and keyboard: the install matrix's search, filters and cell menus, the store
// when its width changes, and the backups list at a narrow width.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { LOOKS, RESULTS, openAt, setLook, shot, until } from './page-helpers.mjs';
import { BROWSER_ARGS, growLibrary, startWorld } from './world.mjs';

const ITEMS = 2000;
const INSTALLED = 300;

let world, context, page, profile, manifest;
const pageErrors = [];

const open = (path, ready) => openAt(world, page, path, ready);

/** The data-testid of the focused element. */
const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName);

const GRID = '[data-testid="matrix-grid"]';
const matrixCell = (itemId, terminalId) =>
  `[data-testid="matrix-row"][data-item-id="${itemId}"] td[data-terminal-id="${terminalId}"] [data-testid="matrix-cell"]`;

/** The matrix rows in view (below the sticky header row), top first, as item ids. */
const rowsInView = () =>
  page.$eval(GRID, (grid) => {
    const header = grid.querySelector('thead').getBoundingClientRect().bottom;
    const bottom = grid.getBoundingClientRect().bottom;
    return [...grid.querySelectorAll('[data-testid="matrix-row"]')]
      .filter((r) => {
        const b = r.getBoundingClientRect();
        return b.top + b.height / 2 > header && b.top + b.height / 2 < bottom;
      })
      .map((r) => r.dataset.itemId);
  });

/** The catalogue items a matrix search keeps, in catalogue order. */
function searched(text) {
  const needle = text.trim().toLowerCase();
  return manifest.indicators.filter((i) => `${i.nameZh ?? ''} ${i.nameEn ?? ''} ${i.id}`.toLowerCase().includes(needle));
}

before(async () => {
  world = await startWorld({ makerArgs: ['--catalogue-items', String(ITEMS)], log: () => {} });
  manifest = await world.invoke('zrv_get_manifest', { forceRefresh: true });
  assert.equal(manifest.indicators.length, ITEMS);
  growLibrary(world, manifest, INSTALLED);
  mkdirSync(RESULTS, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), 'zrv-long-lists-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...BROWSER_ARGS],
    viewport: { width: 1280, height: 800 },
  });
  await world.snoozeSelfUpdate(context);
  page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await setLook(world, page, 'zh-CN', 'light');
});

after(async () => {
  await context?.close().catch(() => {});
  await world?.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

describe('install matrix in a large catalogue', () => {
  it('a search or a state filter made while scrolled shows its results from the first row', async () => {
    await open('/matrix', GRID);
    // A word of the made-up names that many items share, but not all.
    const words = new Map();
    for (const i of manifest.indicators) {
      for (const w of new Set((i.nameEn ?? '').toLowerCase().split(/\s+/))) words.set(w, (words.get(w) ?? 0) + 1);
    }
    const [word] = [...words].find(([w, n]) => w.length > 3 && n > 100 && n < ITEMS / 2);
    const expected = searched(word);

    // The row heights are measured as the rows show, so the end moves while the grid scrolls to it.
    await until(async () => {
      await page.$eval(GRID, (g) => (g.scrollTop = g.scrollHeight));
      return (await rowsInView()).includes(manifest.indicators[ITEMS - 1].id);
    }, 'the last row in view');
    await page.fill('[data-testid="matrix-search"]', `  ${word.toUpperCase()} `);
    await until(
      async () => (await page.textContent('[data-testid="matrix-subtitle"]')).includes(String(expected.length)),
      'the subtitle to count the matches',
    );
    await until(async () => (await rowsInView())[0] === expected[0].id, 'the first match at the top', 5000);
    assert.equal(await page.$eval(GRID, (g) => g.scrollTop), 0);

    // The state filter, chosen while scrolled down, likewise.
    await page.fill('[data-testid="matrix-search"]', '');
    await until(async () => (await page.$$(`${GRID} [data-testid="matrix-row"]`)).length > 20, 'all rows back');
    await page.$eval(GRID, (g) => (g.scrollTop = g.scrollHeight / 2));
    await until(async () => (await page.$eval(GRID, (g) => g.scrollTop)) > 1000, 'the grid scrolled');
    await page.click('[data-testid="matrix-filter-state"] [data-value="upgradable"]');
    const updates = await world.invoke('zrv_check_updates');
    const pending = new Set(updates.map((u) => u.indicatorId));
    const firstPending = manifest.indicators.find((i) => pending.has(i.id));
    await until(async () => (await rowsInView())[0] === firstPending.id, 'the first upgradable item at the top', 10000);
    assert.equal(await page.$eval(GRID, (g) => g.scrollTop), 0);
    await page.click('[data-testid="matrix-filter-state"] [data-value="all"]');
  });

  it('the cell menu works from the keyboard and gives the focus back to its cell', async () => {
    await open('/matrix', GRID);
    const target = page.locator(`${GRID} [data-testid="matrix-cell"][data-state="empty"]`).first();
    const itemId = await target.evaluate((e) => e.closest('tr').dataset.itemId);
    const terminalId = await target.evaluate((e) => e.closest('td').dataset.terminalId);
    const cell = page.locator(matrixCell(itemId, terminalId));
    const cellFocused = () => cell.evaluate((e) => e === document.activeElement);

    await cell.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="cell-menu"]');
    await until(async () => (await focused()) === 'cell-install', 'the focus in the menu', 3000);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'cell-view-detail');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'cell-install', 'the arrows go round');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'cell-view-detail');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="cell-menu"]', { state: 'detached' });
    assert.ok(await cellFocused(), 'Escape gives the focus back to the cell');

    // Enter opens it again, and Enter on the first entry installs.
    await page.keyboard.press('Enter');
    await until(async () => (await focused()) === 'cell-install', 'the focus in the menu again', 3000);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${matrixCell(itemId, terminalId)}[data-state="installed"]`, { timeout: 30000 });
    const library = await world.invoke('zrv_list_library');
    assert.ok(library.some((i) => i.indicatorId === itemId && i.terminalId === terminalId));
    assert.ok(await cellFocused(), 'the focus stays on the cell after its action');

    // An installed cell's menu: update or uninstall are reached with the arrows.
    await page.keyboard.press('Enter');
    await until(async () => (await focused()) === 'cell-open-dir', 'the first entry of an installed cell', 3000);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'cell-uninstall');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${matrixCell(itemId, terminalId)}[data-state="empty"]`, { timeout: 30000 });
    assert.ok(!(await world.invoke('zrv_list_library')).some((i) => i.indicatorId === itemId && i.terminalId === terminalId));
  });

  it('an open cell menu does not float away from its cell when the grid scrolls', async () => {
    await open('/matrix', GRID);
    const target = page.locator(`${GRID} [data-testid="matrix-row"][data-index="2"] button[data-testid="matrix-cell"]`).first();
    await target.click();
    const menu = page.locator('[data-testid="cell-menu"]');
    await menu.waitFor();
    const near = async () => {
      const c = await target.boundingBox();
      const m = await menu.boundingBox();
      return Math.abs(m.y - (c.y + c.height)) < 8 || Math.abs(m.y + m.height - c.y) < 8;
    };
    assert.ok(await near(), 'the menu opens at its cell');
    // A small scroll keeps the cell in view: the menu moves with it.
    await page.$eval(GRID, (g) => (g.scrollTop = 30));
    await page.waitForTimeout(200);
    if (await menu.count()) assert.ok(await near(), 'the menu moved with its cell');
    // Scrolled out of view, the cell takes its menu with it, rather than leave it over the header.
    await page.$eval(GRID, (g) => (g.scrollTop = 600));
    await page.waitForTimeout(300);
    assert.equal(await menu.count(), 0, 'no menu floats over the header or the title');
    await page.$eval(GRID, (g) => (g.scrollTop = 0));
    await page.waitForTimeout(300);
    assert.equal(await menu.count(), 0, 'nor does it come back with the cell');
    assert.deepEqual(pageErrors, []);
  });
});

describe('store and backups in a large world', () => {
  /** The ids of the store cards whose middle shows in the scrolling area, top first. */
  const cardsInView = () =>
    page.$eval('[data-testid="store-grid"]', (grid) => {
      let scroller = grid.parentElement;
      while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      const view = (scroller ?? document.documentElement).getBoundingClientRect();
      return [...grid.querySelectorAll('[data-testid="store-card"]')]
        .filter((c) => {
          const r = c.getBoundingClientRect();
          const y = r.top + r.height / 2;
          return y > view.top && y < view.bottom;
        })
        .map((c) => c.dataset.itemId);
    });
  const scrollStore = (top) =>
    page.$eval(
      '[data-testid="store-grid"]',
      (grid, y) => {
        let scroller = grid.parentElement;
        while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
        scroller.scrollTop = y;
      },
      top,
    );

  it('the card at the top of the store stays in view when the width changes', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await open('/store', '[data-testid="store-card"]');
    await scrollStore(30000);
    const top = await until(async () => (await cardsInView())[0], 'cards far down the store');
    for (const width of [800, 1280, 1024]) {
      await page.setViewportSize({ width, height: 800 });
      await until(
        async () => (await page.getAttribute('[data-testid="store-grid"]', 'data-columns')) !== null,
        'the grid after the resize',
      );
      await page.waitForTimeout(500);
      const seen = await cardsInView();
      assert.ok(seen.includes(top), `at ${width} px the card ${top} stays in view (${seen.join(', ')})`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('at 800 px a backup row keeps its terminal label readable', async () => {
    const updates = await world.invoke('zrv_check_updates');
    const u = updates[0];
    await world.invoke('zrv_update_indicator', { indicatorId: u.indicatorId, targetTerminalId: u.terminalId });
    await page.setViewportSize({ width: 800, height: 700 });
    await open('/backups', '[data-testid="backup-row"]');
    // The terminal label: the platform, then the broker or the install folder.
    const label = page.locator('[data-testid="backup-row"] span[title^="MT4 · "], [data-testid="backup-row"] span[title^="MT5 · "]').first();
    const { width, full } = await label.evaluate((e) => ({ width: e.clientWidth, full: e.scrollWidth }));
    assert.ok(width >= Math.min(full, 150), `the terminal label shows ${width} of ${full} px`);
    await shot(page, 'long-backups-800-zh-CN-light');
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

describe('screenshots', () => {
  for (const [language, theme] of LOOKS) {
    it(`the large matrix with a cell menu opened by keyboard, ${language} ${theme}`, async () => {
      await setLook(world, page, language, theme);
      await open('/matrix', GRID);
      await page.fill('[data-testid="matrix-search"]', 'a');
      await page.$eval(GRID, (g) => (g.scrollTop = 200));
      const target = page.locator(`${GRID} button[data-testid="matrix-cell"][data-state="upgradable"]`).first();
      // The grid may still draw its rows again as the screen's loads land, taking the focused cell with
      // it: the cell is focused again then, as a user would.
      await until(
        async () => {
          await target.focus();
          await page.keyboard.press('Enter');
          return page
            .locator('[data-testid="cell-menu"]')
            .waitFor({ timeout: 3000 })
            .then(
              () => true,
              () => false,
            );
        },
        'the cell menu to open by keyboard',
        30000,
      );
      await shot(page, `long-matrix-menu-${language}-${theme}`);
      await page.keyboard.press('Escape');
      await page.setViewportSize({ width: 800, height: 700 });
      await open('/store', '[data-testid="store-card"]');
      await shot(page, `long-store-800-${language}-${theme}`);
      await open('/backups', '[data-testid="backup-row"]');
      await shot(page, `long-backups-800-${language}-${theme}`);
      await page.setViewportSize({ width: 1280, height: 800 });
    });
  }
});
