// End-to-end: a backup whose copies are not all there is shown as damaged on the backups screen (no
// roll-back, a delete), and a library.json that cannot be read comes back from its good copy, or starts
// empty, with the page saying which once; in both languages and both themes.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { LOOKS, closeBrowser, openAt, openBrowser, setLook, shot } from './page-helpers.mjs';
import { DEMO_FACTS, startWorld } from './world.mjs';

const PENDING = DEMO_FACTS.pendingItemId;

let world, browser, page;
const pageErrors = [];
const term = (key) => world.terminals.find((t) => t.key === key);
const toast = (text) => page.locator('[data-sonner-toast]', { hasText: text });
const library = () => world.invoke('zrv_list_library');

before(async () => {
  world = await startWorld({ log: () => {} });
  browser = await openBrowser(world, 'damaged', pageErrors);
  page = browser.page;
});

after(async () => {
  await closeBrowser(browser);
  await world?.stop();
});

describe('a damaged backup', () => {
  it('is shown as damaged, cannot be rolled back and can be deleted', async () => {
    await world.invoke('zrv_update_indicator', { indicatorId: PENDING, targetTerminalId: term('mt4-ready').id });
    const backup = (await world.invoke('zrv_list_backups')).find(
      (b) => b.indicatorId === PENDING && b.previousVersion === DEMO_FACTS.pendingInstalledVersion,
    );
    assert.ok(backup?.copies?.length > 0, 'the update backed its files up');
    assert.equal(backup.damaged, false);
    const rowOf = `[data-testid="backup-row"][data-backup-id="${backup.id}"]`;

    // A copy deleted by hand (or by a clean-up cut short) while the list is on the screen: the roll-back
    // asked for then is refused, and the page says that the backup is damaged and marks it so.
    await setLook(world, page, 'en-US', 'light');
    await openAt(world, page, '/backups', `${rowOf} [data-testid="backup-rollback"]:not([disabled])`);
    await page.click(`${rowOf} [data-testid="backup-rollback"]`);
    await page.waitForSelector('[data-testid="rollback-confirm"]');
    unlinkSync(join(world.dataDir, 'backups', backup.id, backup.copies[0].path));
    await page.click('[data-testid="rollback-confirm"]');
    const refused = toast('Damaged').first();
    await refused.waitFor();
    assert.match(await refused.textContent(), /missing or incomplete, so it cannot be rolled back/);
    await page.waitForSelector(`${rowOf}[data-damaged]`);
    await shot(page, 'backups-damaged-rollback-refused-en-US-light');
    assert.equal((await world.invoke('zrv_list_backups')).find((b) => b.id === backup.id).damaged, true);

    for (const [language, theme] of LOOKS) {
      await setLook(world, page, language, theme);
      await openAt(world, page, '/backups', `${rowOf}[data-damaged]`);
      assert.equal(
        await page.textContent(`${rowOf} [data-testid="backup-damaged"]`),
        language === 'zh-CN' ? '备份已损坏' : 'Damaged',
      );
      assert.equal(await page.isDisabled(`${rowOf} [data-testid="backup-rollback"]`), true);
      assert.equal(await page.isEnabled(`${rowOf} [data-testid="backup-delete"]`), true);
      await page.locator(rowOf).scrollIntoViewIfNeeded();
      await shot(page, `backups-damaged-${language}-${theme}`);
    }

    // A roll-back asked for anyway changes nothing.
    const file = join(backup.deployPath, backup.files[0]);
    const newer = readFileSync(file);
    await assert.rejects(world.invoke('zrv_rollback_to_backup', { backupId: backup.id }), /DEPLOY\.BACKUP_FAILED/);
    assert.deepEqual(readFileSync(file), newer);
    assert.equal((await library()).find((i) => i.indicatorId === PENDING).version, DEMO_FACTS.pendingCatalogueVersion);

    await page.click(`${rowOf} [data-testid="backup-delete"]`);
    await page.waitForSelector('[data-testid="delete-backup-dialog"]');
    await shot(page, 'backups-damaged-delete-en-US-dark');
    await page.click('[data-testid="delete-backup-confirm"]');
    await page.waitForSelector(rowOf, { state: 'detached', timeout: 20000 });
    await toast('Backup deleted').first().waitFor();
    assert.equal(existsSync(join(world.dataDir, 'backups', backup.id)), false);
  });
});

describe('an unreadable library.json', () => {
  const file = () => join(world.dataDir, 'library.json');
  const good = () => join(world.dataDir, 'library.json.last-good');
  // Opens a route and waits until the page has asked for the library (a screen may do so besides the
  // start-up) and gone a second without asking again, so that none of those loads meets the file that
  // goes bad next and takes the page's one notice to a page about to be left.
  const settled = async (path, ready) => {
    let last = Date.now();
    const seen = (r) => {
      if (r.url().includes('/invoke/zrv_list_library')) last = Date.now();
    };
    page.on('request', seen);
    page.on('requestfinished', seen);
    try {
      await openAt(world, page, path, ready);
      while (Date.now() - last < 1000) await page.waitForTimeout(200);
    } finally {
      page.off('request', seen);
      page.off('requestfinished', seen);
    }
  };

  // Opens the dashboard, then the library screen by its link: the screen lists the library again once
  // the page is surely listening (the test bridge's event stream opens a moment after the page asks for
  // the library at start), and the back end tells its notice with every listing.
  const dashboardThenLibrary = async () => {
    await openAt(world, page, '/dashboard', '[data-testid="dashboard"]');
    await page.click('a[href="/library"]');
  };

  it('comes back from its good copy and the page says so once', async () => {
    const listed = await library();
    assert.ok(listed.length > 0);
    const saved = readFileSync(file(), 'utf8');
    assert.equal(readFileSync(good(), 'utf8'), saved);
    for (const [language, theme] of LOOKS) {
      await setLook(world, page, language, theme);
      await settled('/library', '[data-testid="library-card"]');
      writeFileSync(file(), saved.slice(0, saved.length >> 1));
      await dashboardThenLibrary();
      const told = toast(language === 'zh-CN' ? '已从上次完好的副本恢复' : 'restored from its last good copy');
      await told.waitFor({ timeout: 20000 });
      assert.equal(readFileSync(file(), 'utf8'), saved);
      assert.deepEqual(await library(), listed);
      await shot(page, `library-restored-${language}-${theme}`);
      // Once: a reload says nothing more.
      await dashboardThenLibrary();
      await page.waitForSelector('[data-testid="library-card"]');
      await page.waitForTimeout(500);
      assert.equal(await told.count(), 0);
    }
  });

  it('starts empty where there is no good copy, and the page says so', async () => {
    for (const [language, theme] of [
      ['zh-CN', 'dark'],
      ['en-US', 'light'],
    ]) {
      await setLook(world, page, language, theme);
      await settled('/dashboard', '[data-testid="dashboard"]');
      rmSync(good(), { force: true });
      writeFileSync(file(), '');
      await dashboardThenLibrary();
      await toast(language === 'zh-CN' ? '没有完好的副本' : 'there was no good copy').waitFor({ timeout: 20000 });
      assert.deepEqual(await library(), []);
      await shot(page, `library-started-afresh-${language}-${theme}`);
    }
    assert.deepEqual(pageErrors, []);
  });
});
