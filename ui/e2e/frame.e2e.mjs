// End-to-end: the application frame in the demo world (routes, sidebar, palette, welcome guide,
// offline banner, self-update dialog, failed saves), with screenshots of the frame.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { pageTakenOver } from './page-helpers.mjs';
import { BROWSER_ARGS, startWorld } from './world.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const results = resolve(here, '../test-results');
const CHROMIUM = process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium';
const LANGS = ['zh-CN', 'en-US'];
const THEMES = ['light', 'dark'];

let world, browser, itemId, updates, selfUpdate;

/**
 * A fresh browser profile with the given stored choices. By default the welcome guide is marked as
 * seen and the demo's self-update is snoozed, so neither covers what a test looks at.
 */
async function openPage({ lang = 'zh-CN', theme = 'light', welcome = false, selfUpdateDialog = false, extra } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: theme });
  const seed = {
    'zarvio.language': lang,
    'zarvio.theme': theme,
    ...(welcome ? {} : { 'kelvra.welcome_shown': 'v2' }),
    ...extra,
  };
  const snooze = selfUpdateDialog ? null : selfUpdate?.latestVersion ?? null;
  // Seeds storage once per profile, so later reloads see what the page itself stored.
  await context.addInitScript(
    ([values, snoozed]) => {
      if (sessionStorage.getItem('frame-test-seeded')) return;
      sessionStorage.setItem('frame-test-seeded', '1');
      for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
      if (snoozed) sessionStorage.setItem('zarvio.self_update.snoozed_version', snoozed);
    },
    [seed, snooze],
  );
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  return { page, context };
}

async function go(page, path) {
  await page.goto(world.url(path));
  await page.waitForSelector('[data-testid="app-layout"]', { timeout: 15000 });
  await pageTakenOver(page);
}

const sidebar = (page) => page.getByTestId('sidebar');
const toggleSidebar = (page) => page.getByTestId('toggle-sidebar');
const palette = (page) => page.getByTestId('command-palette');

async function shot(page, name) {
  await page.waitForTimeout(350); // let the open animations finish
  await page.screenshot({ path: join(results, `${name}.png`) });
}

before(async () => {
  mkdirSync(results, { recursive: true });
  world = await startWorld();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_ARGS] });
  const manifest = await world.invoke('zrv_get_manifest', { forceRefresh: false });
  itemId = manifest.indicators[0].id;
  updates = await world.invoke('zrv_check_updates');
  selfUpdate = await world.invoke('zrv_check_self_update');
});

after(async () => {
  await browser?.close();
  await world?.stop();
});

describe('routes', () => {
  const paths = () => [
    ['/', 'dashboard'],
    ['/dashboard', 'dashboard'],
    ['/store', 'store'],
    ['/store/pro', null],
    [`/store/${itemId}`, 'store'],
    ['/ea', 'ea_store'],
    ['/ea/pro', 'ea_store'],
    [`/ea/${itemId}`, 'ea_store'],
    ['/library', 'library'],
    ['/upgrades', 'upgrades'],
    ['/matrix', 'matrix'],
    ['/backups', 'backups'],
    ['/tools', 'tools'],
    ['/terminals', 'terminals'],
    ['/account', 'account'],
    ['/settings', 'settings'],
  ];

  for (const lang of LANGS) {
    it(`every route renders inside the frame in ${lang}`, async () => {
      const { page, context } = await openPage({ lang });
      try {
        await go(page, '/');
        assert.equal(new URL(page.url()).pathname, '/dashboard');
        const label = await page.locator('[data-nav="dashboard"]').innerText();
        assert.match(label, lang === 'zh-CN' ? /[\u4e00-\u9fff]/ : /^[A-Za-z][A-Za-z ]*$/, label);

        for (const [path, activeKey] of paths()) {
          await go(page, path);
          const screen = page.getByTestId('screen');
          // Past the placeholder that stands in while a screen's script loads.
          await screen.locator(':scope > :not([data-testid="screen-loading"])').first().waitFor();
          // A screen may paint its skeleton first; its text follows with its data.
          await page
            .waitForFunction(() => document.querySelector('[data-testid="screen"]')?.innerText.trim().length > 0, null, {
              timeout: 10_000,
            })
            .catch(() => {});
          assert.ok((await screen.innerText()).trim().length > 0, `${path} shows something`);
          // A failing screen shows the router's own error page instead of the frame's screen area.
          assert.equal(await page.getByText('Unexpected Application Error').count(), 0, path);
          await page.getByTestId('status-bar').waitFor();
          const current = sidebar(page).locator('[aria-current="page"]');
          if (activeKey) assert.equal(await current.getAttribute('data-nav'), activeKey, path);
          else assert.equal(await current.count(), 0, `${path}: no sidebar entry is current`);
        }
      } finally {
        await context.close();
      }
    });
  }
});

describe('unknown address', () => {
  for (const lang of LANGS) {
    it(`shows the program's own card with the way back to the dashboard in ${lang}`, async () => {
      const { page, context } = await openPage({ lang });
      try {
        await go(page, '/no-such-page/deeper');
        const card = page.getByTestId('not-found');
        await card.waitFor();
        assert.equal(await page.getByText('Unexpected Application Error').count(), 0);
        const text = await card.innerText();
        assert.match(text, lang === 'zh-CN' ? /页面不存在[\s\S]*返回工作台/ : /Page not found[\s\S]*Back to the dashboard/);
        assert.match(text, /\/no-such-page\/deeper/);
        // The frame stays around it.
        await page.getByTestId('status-bar').waitFor();
        await card.getByTestId('not-found-home').click();
        await page.waitForURL((u) => u.pathname === '/dashboard');
        await page.getByTestId('dashboard').waitFor();
      } finally {
        await context.close();
      }
    });
  }
});

describe('sidebar', () => {
  it('the update badge counts the demo world’s pending updates, less the skipped ones', async () => {
    assert.ok(updates.length > 0, 'the demo world has pending updates');
    const { page, context } = await openPage();
    try {
      // The library screen asks for nothing; the palette's "check for updates" fills the list.
      await go(page, '/library');
      const badge = page.getByTestId('badge-upgrades');
      await page.keyboard.press('Control+k');
      await palette(page).locator('[data-entry="act-check"]').click();
      await badge.waitFor();
      const expected = updates.length > 99 ? '99+' : String(updates.length);
      assert.equal(await badge.innerText(), expected);
      assert.equal(await badge.getAttribute('aria-label'), `${updates.length} 个待处理`);

      // Skipping one update for the catalogue's current version takes it off the badge at once.
      const manifest = await world.invoke('zrv_get_manifest', { forceRefresh: false });
      const u = updates[0];
      const code = manifest.indicators.find((i) => i.id === u.indicatorId).versionCode;
      await page.evaluate(
        ([key, value]) => {
          localStorage.setItem('zarvio.skippedUpdates', JSON.stringify({ [key]: value }));
          window.dispatchEvent(new Event('zarvio:skipped-updates-change'));
        },
        [`${u.indicatorId}|${u.terminalId}`, code],
      );
      if (updates.length === 1) await badge.waitFor({ state: 'detached' });
      else await page.waitForFunction((n) => document.querySelector('[data-testid="badge-upgrades"]')?.textContent === n, String(updates.length - 1));
    } finally {
      await context.close();
    }
  });

  it('the collapsed state is saved in the settings and survives a reload', async () => {
    const { page, context } = await openPage();
    try {
      await go(page, '/dashboard');
      await page.waitForSelector('nav[data-collapsed="false"]');
      await toggleSidebar(page).click();
      await page.waitForSelector('nav[data-collapsed="true"]');
      // Collapsed: icons only, and the title bar's logo block narrows with the sidebar.
      assert.equal(await sidebar(page).getByText('工作台').count(), 0);
      await page.waitForFunction(() => document.querySelector('[data-testid="sidebar"]').getBoundingClientRect().width === 64);
      const saved = await world.invoke('zrv_get_settings');
      assert.equal(saved.sidebarCollapsed, true);

      await page.reload();
      await page.waitForSelector('nav[data-collapsed="true"]');
      await toggleSidebar(page).click();
      await page.waitForSelector('nav[data-collapsed="false"]');
      assert.equal((await world.invoke('zrv_get_settings')).sidebarCollapsed, false);
    } finally {
      await context.close();
    }
  });

  it('a settings save that fails shows an error toast and nothing that says saved', async () => {
    const settingsPath = join(world.dataDir, 'settings.json');
    const kept = readFileSync(settingsPath);
    const { page, context } = await openPage();
    try {
      await go(page, '/dashboard');
      await page.waitForSelector('nav[data-collapsed="false"]');
      // A folder in place of settings.json: the back end's write cannot replace it, even as root.
      renameSync(settingsPath, `${settingsPath}.kept`);
      mkdirSync(join(settingsPath, 'blocker'), { recursive: true });
      await toggleSidebar(page).click();
      const toast = page.locator('[data-sonner-toast][data-type="error"]');
      await toast.first().waitFor({ timeout: 10000 });
      assert.match(await toast.first().innerText(), /\S/);
      assert.equal(await page.locator('[data-sonner-toast][data-type="success"]').count(), 0);
      // The page keeps the change it applied, as the back end keeps it in memory.
      await page.waitForSelector('nav[data-collapsed="true"]');
    } finally {
      await context.close();
      rmSync(settingsPath, { recursive: true, force: true });
      writeFileSync(settingsPath, kept);
      rmSync(`${settingsPath}.kept`, { force: true });
      await world.invoke('zrv_update_settings', { patch: { sidebarCollapsed: false } });
    }
  });
});

describe('command palette', () => {
  it('Ctrl+K opens it, typing filters, arrows move and Enter navigates', async () => {
    const { page, context } = await openPage({ lang: 'en-US' });
    try {
      await go(page, '/dashboard');
      await page.keyboard.press('Control+k');
      await palette(page).waitFor();
      const input = palette(page).getByRole('textbox');
      await page.waitForFunction(() => document.activeElement?.tagName === 'INPUT');
      const all = await palette(page).getByRole('option').count();
      assert.ok(all >= 11, `nav and action entries at least, got ${all}`);
      // The test browser draws in software (SwiftShader): the overlay goes without the blur behind it,
      // which the engine would work out again for every typed key.
      await page.waitForFunction(() => document.documentElement.classList.contains('zrv-software-render'));
      assert.equal(
        await page.getByTestId('palette-backdrop').evaluate((el) => getComputedStyle(el).backdropFilter),
        'none',
      );

      // Arrow Down twice from the first entry, Enter: the third navigation entry (the EA store).
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await palette(page).waitFor({ state: 'detached' });
      await page.waitForURL((u) => u.pathname === '/ea');

      // The catalogue's platforms are searchable through the hint.
      await page.keyboard.press('Control+k');
      await input.fill('mt5');
      const options = palette(page).getByRole('option');
      assert.ok((await options.count()) > 0);
      for (const text of await options.allInnerTexts()) assert.match(text, /mt5/i);
      await shot(page, 'palette-search-en-US-light');

      // A catalogue name picks its item; Enter opens its detail page.
      const manifest = await world.invoke('zrv_get_manifest', { forceRefresh: false });
      const item = manifest.indicators[0];
      await input.fill(item.nameZh);
      assert.equal(await palette(page).locator('[aria-selected="true"]').getAttribute('data-entry'), `ind-${item.id}`);
      await page.keyboard.press('Enter');
      await page.waitForURL((u) => u.pathname === `/store/${item.id}`);

      // Nothing matches: the empty line; Escape closes; the window event opens it again.
      await page.keyboard.press('Control+k');
      await input.fill('zzz-no-such-entry');
      await palette(page).getByTestId('palette-empty').waitFor();
      assert.match(await palette(page).getByTestId('palette-count').innerText(), /^0 /);
      await page.keyboard.press('Escape');
      await palette(page).waitFor({ state: 'detached' });
      await page.evaluate(() => window.dispatchEvent(new Event('kelvra:open-command-palette')));
      await palette(page).waitFor();
      assert.equal(await input.inputValue(), '', 'each opening starts empty');
      await page.keyboard.press('Control+k');
      await palette(page).waitFor({ state: 'detached' });
    } finally {
      await context.close();
    }
  });
});

describe('dialogs own the keyboard', () => {
  it('neither Ctrl+K nor the window event opens the palette while a dialog is open', async () => {
    const { page, context } = await openPage({ welcome: true });
    try {
      await go(page, '/dashboard');
      const welcome = page.getByTestId('welcome-dialog');
      await welcome.waitFor({ timeout: 5000 });
      await page.keyboard.press('Control+k');
      await page.evaluate(() => window.dispatchEvent(new Event('kelvra:open-command-palette')));
      await page.waitForTimeout(300);
      assert.equal(await palette(page).count(), 0);
      assert.equal(await welcome.count(), 1);
      await page.keyboard.press('Escape');
      await welcome.waitFor({ state: 'detached' });
      await page.keyboard.press('Control+k');
      await palette(page).waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('welcome guide', () => {
  it('shows once, and closing it in any way keeps it away', async () => {
    const { page, context } = await openPage({ welcome: true });
    try {
      await go(page, '/dashboard');
      const dialog = page.getByTestId('welcome-dialog');
      await dialog.waitFor({ timeout: 5000 });
      // The backdrop does not close it.
      await page.mouse.click(5, 795);
      assert.equal(await dialog.count(), 1);
      await page.getByRole('button', { name: '第 3 步' }).click();
      await page.getByRole('button', { name: '第 1 步' }).click();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('kelvra.welcome_shown')), 'v2');

      await page.reload();
      await page.waitForSelector('[data-testid="app-layout"]');
      await page.waitForTimeout(1500);
      assert.equal(await dialog.count(), 0);
    } finally {
      await context.close();
    }
  });

  it('its scan action scans, closes and goes to the terminals', async () => {
    const { page, context } = await openPage({ welcome: true });
    try {
      await go(page, '/dashboard');
      const dialog = page.getByTestId('welcome-dialog');
      await dialog.waitFor({ timeout: 5000 });
      await dialog.getByTestId('welcome-cta').click();
      await dialog.waitFor({ state: 'detached' });
      await page.waitForURL((u) => u.pathname === '/terminals');
      await page.locator('[data-sonner-toast][data-type="success"]').first().waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('offline banner', () => {
  it('appears when a forced refresh cannot reach the maker service, and Retry clears it', async () => {
    const { page, context } = await openPage();
    try {
      await go(page, '/dashboard');
      const banner = page.getByTestId('offline-banner');
      await page.waitForTimeout(500);
      assert.equal(await banner.count(), 0, 'online at start');
      // Without its cache the back end has nothing to fall back on when the service is gone.
      await world.maker.stop();
      rmSync(join(world.dataDir, 'manifest.json'), { force: true });
      await page.keyboard.press('Control+k');
      await palette(page).locator('[data-entry="act-refresh"]').click();
      await banner.waitFor({ timeout: 30000 });
      assert.equal(await banner.getAttribute('role'), 'status');
      await banner.getByTestId('offline-reason').waitFor();

      await world.maker.start();
      await banner.getByRole('button').click();
      await banner.waitFor({ state: 'detached', timeout: 30000 });
    } finally {
      await world.maker.start().catch(() => {});
      await context.close();
    }
  });
});

describe('self-update', () => {
  it('the dialog offers the demo’s newer version after the start-up check', async () => {
    assert.equal(selfUpdate.hasUpdate, true, 'the demo world offers a self-update');
    const { page, context } = await openPage({ selfUpdateDialog: true });
    try {
      await go(page, '/dashboard');
      const dialog = page.getByTestId('self-update-dialog');
      await dialog.waitFor({ timeout: 20000 });
      assert.match(await dialog.innerText(), new RegExp(selfUpdate.latestVersion.replace(/\./g, '\\.')));
      await shot(page, 'self-update-zh-CN-light');
      // The status bar names the version too; "later" snoozes it for this page.
      await page.getByTestId('self-update-later').click();
      await dialog.waitFor({ state: 'detached' });
      assert.match(await page.getByTestId('status-self-update').innerText(), new RegExp(selfUpdate.latestVersion.replace(/\./g, '\\.')));
      await page.getByTestId('status-self-update').click();
      await dialog.waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('first start', () => {
  it('the update offer waits for the welcome guide to close instead of stacking on it', async () => {
    const { page, context } = await openPage({ welcome: true, selfUpdateDialog: true });
    try {
      await go(page, '/dashboard');
      const welcome = page.getByTestId('welcome-dialog');
      await welcome.waitFor({ timeout: 5000 });
      // The start-up check finds the newer version while the guide is up: the status bar names it.
      await page.waitForFunction(
        (v) => document.querySelector('[data-testid="status-self-update"]')?.textContent?.includes(v),
        selfUpdate.latestVersion,
        { timeout: 20000 },
      );
      await page.waitForTimeout(500);
      assert.equal(await page.getByTestId('self-update-dialog').count(), 0);
      assert.equal(await page.getByTestId('modal-backdrop').count(), 1);
      await page.keyboard.press('Escape');
      await welcome.waitFor({ state: 'detached' });
      await page.getByTestId('self-update-dialog').waitFor({ timeout: 5000 });
      assert.equal(await page.getByTestId('modal-backdrop').count(), 1);
      await shot(page, 'first-start-offer-zh-CN-light');
    } finally {
      await context.close();
    }
  });
});

describe('screenshots', () => {
  for (const lang of LANGS) {
    for (const theme of THEMES) {
      it(`frame, palette and welcome guide in ${lang} ${theme}`, async () => {
        const { page, context } = await openPage({ lang, theme, welcome: true });
        try {
          await go(page, '/dashboard');
          await page.getByTestId('welcome-dialog').waitFor({ timeout: 5000 });
          await shot(page, `welcome-${lang}-${theme}`);
          await page.keyboard.press('Escape');
          await page.getByTestId('welcome-dialog').waitFor({ state: 'detached' });
          await page.getByTestId('screen').locator(':scope > *').first().waitFor();
          await page.getByTestId('badge-upgrades').waitFor();
          await shot(page, `frame-dashboard-${lang}-${theme}`);
          await page.keyboard.press('Control+k');
          await palette(page).waitFor();
          await shot(page, `palette-${lang}-${theme}`);
          await page.keyboard.press('Escape');
          await go(page, '/no-such-page');
          await page.getByTestId('not-found').waitFor();
          await shot(page, `not-found-${lang}-${theme}`);
        } finally {
          await context.close();
        }
      });
    }
  }
});
