// The demo world holds together: the program, built for the demo, loads the signed catalogue with its
// own key and roots, finds the sample computer's terminals, reports the pending update, installs an
// item, signs the demo account in and is offered the newer version of itself.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { BROWSER_ARGS, DEMO_ACCOUNT, DEMO_FACTS, startWorld } from './world.mjs';

let world;
const byKey = (key) => world.terminals.find((t) => t.key === key);

before(async () => {
  world = await startWorld();
});

after(async () => {
  await world?.stop();
});

describe('demo world', () => {
  it('serves a signed catalogue that the program checks with signature checks on', async () => {
    const settings = await world.invoke('zrv_get_settings');
    assert.equal(settings.advanced.verifySignatures, true);
    assert.match(settings.advanced.manifestEndpoint, new RegExp(`^https://127\\.0\\.0\\.1:${world.maker.port}/`));
    const manifest = await world.invoke('zrv_get_manifest', { forceRefresh: true });
    assert.equal(manifest.indicators.length, DEMO_FACTS.itemCount);
    assert.equal(manifest.announcements.length, DEMO_FACTS.announcementCount);
    assert.deepEqual(new Set(manifest.announcements.map((a) => a.level)), new Set(['success', 'warning', 'danger', 'info']));
    assert.deepEqual(manifest.mt4Installers.map((i) => i.platform).sort(), ['MT4', 'MT5']);
    assert.ok(manifest.tools.some((t) => t.type === 'external_url' && t.injectSso));
    const cache = JSON.parse(readFileSync(join(world.dataDir, 'manifest.json'), 'utf8'));
    assert.equal(cache.signatureVerified, true);

    // The pictures the catalogue names load in the page under its content policy.
    const item = manifest.indicators.find((i) => i.id === DEMO_FACTS.pendingItemId);
    const shot = /!\[[^\]]*\]\((https:[^)]+)\)/.exec(item.descriptionMd)[1];
    const browser = await chromium.launch({ executablePath: process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium', args: [...BROWSER_ARGS] });
    try {
      const page = await browser.newPage();
      const violations = [];
      page.on('console', (m) => /Content Security Policy|Refused to/i.test(m.text()) && violations.push(m.text()));
      await page.goto(world.url('/'));
      const sizes = await page.evaluate(
        (urls) =>
          Promise.all(
            urls.map(
              (src) =>
                new Promise((ok) => {
                  const img = new Image();
                  img.onload = () => ok(img.naturalWidth);
                  img.onerror = () => ok(0);
                  img.src = src;
                }),
            ),
          ),
        [item.thumbnailUrl, shot],
      );
      assert.deepEqual(sizes, [320, 640]);
      assert.deepEqual(violations, []);
    } finally {
      await browser.close();
    }
  });

  it('finds the four terminals of the sample computer with their data folders', async () => {
    const list = await world.invoke('zrv_list_terminals');
    assert.equal(list.length, 4);
    for (const t of world.terminals) {
      const found = list.find((x) => x.id === t.id);
      assert.ok(found, t.key);
      assert.equal(found.platform, t.platform);
      assert.equal(found.dataDir, world.programPath(t.dataDir), t.key);
      assert.equal(found.installStatus, 'ready', t.key);
      assert.equal(found.portable, t.portable, t.key);
    }
    assert.equal(list.find((x) => x.id === byKey('mt5-hashed').id).dataDirSource, 'computed_hash');
    if (world.windows) {
      // Under Windows the setup programs' registry entries lead to them: the terminal's own key names
      // the data folder, the uninstall entry the installation in Program Files.
      assert.equal(list.find((x) => x.id === byKey('mt4-ready').id).dataDirSource, 'registry_hash');
      assert.equal(list.find((x) => x.id === byKey('mt5-hashed').id).source, 'uninstall');
    }
    const logs = await world.invoke('zrv_tail_terminal_logs', { terminalId: byKey('mt5-logs').id });
    const ids = new Set(logs.matches.map((m) => m.patternId));
    for (const id of ['cannot_open_file', 'dll_imports_not_allowed']) assert.ok(ids.has(id), id);
  });

  it('reports the pending update of the older version deployed on the computer', async () => {
    const updates = await world.invoke('zrv_check_updates');
    assert.equal(updates.length, 1);
    assert.equal(updates[0].indicatorId, DEMO_FACTS.pendingItemId);
    assert.equal(updates[0].terminalId, byKey('mt4-ready').id);
    assert.equal(updates[0].currentVersion, DEMO_FACTS.pendingInstalledVersion);
    assert.equal(updates[0].latestVersion, DEMO_FACTS.pendingCatalogueVersion);
    const backups = await world.invoke('zrv_list_backups');
    assert.ok(backups.some((b) => b.indicatorId === DEMO_FACTS.pendingItemId));
  });

  it('installs an item into a ready terminal, and refuses a running one', async () => {
    const target = byKey('mt5-hashed');
    const done = await world.invoke('zrv_install_indicator', { indicatorId: 'kv-session-boxes', targetTerminalId: target.id });
    assert.ok(done.deployedFiles > 0);
    assert.ok(existsSync(join(target.dataDir, 'MQL5/Indicators/Kelvra Session Boxes.ex5')));

    const running = await world.startRunningTerminal(byKey('mt4-portable').installPath);
    try {
      const terminal = (await world.invoke('zrv_list_terminals')).find((x) => x.id === byKey('mt4-portable').id);
      assert.equal(terminal.isRunning, true);
      await assert.rejects(
        world.invoke('zrv_install_indicator', { indicatorId: 'kv-pivot-levels', targetTerminalId: byKey('mt4-portable').id }),
        (e) => e.error.code === 'DEPLOY.MT4_RUNNING',
      );
    } finally {
      await running.stop();
    }
  });

  it('downloads, checks and runs the terminal setup programs of the catalogue', async (t) => {
    if (world.windows) return t.skip('the demo setup programs are shell scripts, which Windows cannot start');
    await world.invoke('zrv_get_manifest');
    for (const platform of ['MT4', 'MT5']) {
      assert.equal(await world.invoke('zrv_install_metaquotes_terminal', { platform, silent: true }), 0, platform);
    }
  });

  it('signs the demo account in and offers the newer version of the program', async () => {
    await assert.rejects(world.invoke('zrv_sso_login', { username: DEMO_ACCOUNT.username, password: 'wrong' }));
    const session = await world.invoke('zrv_sso_login', DEMO_ACCOUNT);
    assert.equal(session.user.username, DEMO_ACCOUNT.username);
    const orders = await world.invoke('zrv_sso_get_orders');
    assert.ok(orders.length >= 3);
    const offer = await world.invoke('zrv_check_self_update');
    assert.equal(offer.hasUpdate, true);
    assert.equal(offer.latestVersion, DEMO_FACTS.selfUpdateVersion);
  });

  it('keeps serving the same catalogue after the maker service restarts', async () => {
    await world.maker.stop();
    await assert.rejects(world.invoke('zrv_get_indicator_detail', { indicatorId: 'no-such-item' }));
    await world.maker.start();
    const manifest = await world.invoke('zrv_get_manifest', { forceRefresh: true });
    assert.equal(manifest.indicators.length, DEMO_FACTS.itemCount);
  });
});
