// End-to-end: the terminals, tools, account and settings screens in the demo world, through the test
// bridge, with the shell's native dialogs answered by the bridge.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { pageTakenOver, setLook as setLookOf } from './page-helpers.mjs';
import { BROWSER_ARGS, DEMO_ACCOUNT, startWorld } from './world.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const results = resolve(here, '../test-results');
const CHROMIUM = process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium';

let world, browser, context, page;
const scratch = join(tmpdir(), `zrv-screens-b-${process.pid}`);

// ---- helpers -----------------------------------------------------------------------------------

const answerDialogs = (answers) => world.answerDialogs(answers);
const dialogReport = () => world.dialogReport();

/** The settings' language and the page's stored one agree, as after a choice on the settings screen. */
const setLook = (language, theme) => setLookOf(world, page, language, theme);

async function open(path, ready) {
  await page.goto(world.url(path));
  await page.waitForSelector(ready, { timeout: 20000 });
  await pageTakenOver(page);
}

const settingsFile = () => join(world.dataDir, 'settings.json');
const readSettings = () => JSON.parse(readFileSync(settingsFile(), 'utf8'));

async function waitFor(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const card = (id) => page.locator(`[data-testid="terminal-card"][data-terminal-id="${id}"]`);
const toast = (text) => page.locator('[data-sonner-toast]', { hasText: text });

async function shot(name) {
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(results, `${name}.png`) });
}

/** The report the log dialog must copy, built from the back end's own scan. */
function expectedReport(scan, lang) {
  const lines = [
    '# Kelvra工具箱 Log Diagnosis',
    '',
    `- Terminal: ${scan.terminalId}`,
    `- Scanned files: ${scan.scannedFiles.length}`,
    `- Lines scanned: ${scan.linesScanned}`,
    `- Matches: ${scan.matches.length}`,
    `- Read: the last ${scan.perFileLines} lines of each of the ${scan.scannedFiles.length} newest log files (${scan.logFilesFound} in the folder)`,
  ];
  if (scan.spanFrom) lines.push(`- Time span of the lines read: ${scan.spanFrom} to ${scan.spanTo}`);
  if (scan.olderLinesUnread) lines.push('- Older lines were not read: what is said here is said of the lines read');
  lines.push('');
  for (const m of scan.matches) {
    lines.push(`## [${m.severity.toUpperCase()}] ${m.patternId}`);
    if (m.ts) lines.push(`*${m.ts}*`);
    const hint = lang === 'zh' ? m.hintZh : m.hintEn;
    if (hint) lines.push('', hint);
    lines.push('', '```', m.originalLine, '```', '');
  }
  return lines.join('\n');
}

// ---- world -------------------------------------------------------------------------------------

before(async () => {
  mkdirSync(results, { recursive: true });
  mkdirSync(scratch, { recursive: true });
  world = await startWorld();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...BROWSER_ARGS] });
  context = await browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'zh-CN' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(world.base).origin });
  await world.snoozeSelfUpdate(context);
  page = await context.newPage();
  page.on('pageerror', (e) => console.error(`[page] ${e.message}`));
});

after(async () => {
  await browser?.close().catch(() => {});
  await world?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

// ---- terminals ---------------------------------------------------------------------------------

describe('terminals screen', () => {
  it('shows every demo terminal with its health pill', async () => {
    await setLook('zh-CN');
    const listed = await world.invoke('zrv_list_terminals');
    assert.equal(listed.length, world.terminals.length);
    await open('/terminals', '[data-testid="terminal-card"]');
    await waitFor(async () => (await page.locator('[data-testid="health-pill"]').count()) === listed.length, 'a pill per card');
    const reports = await world.invoke('zrv_diagnose_all_terminals');
    for (const r of reports) {
      assert.equal(await card(r.terminalId).locator('[data-testid="health-pill"]').getAttribute('data-severity'), r.severity);
    }
    // The health dialog lists the checks worst first.
    await card(listed[0].id).locator('[data-testid="health-pill"]').click();
    await page.waitForSelector('[data-testid="health-summary"]');
    const order = await page.locator('[data-testid="health-check"]').evaluateAll((els) => els.map((e) => e.dataset.severity));
    const rank = { error: 3, warn: 2, info: 1, ok: 0 };
    assert.deepEqual(order, [...order].sort((a, b) => rank[b] - rank[a]));
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="health-dialog"]', { state: 'detached' });
  });

  it('shows the known log errors with hints in both languages and copies the exact report', async () => {
    const listed = await world.invoke('zrv_list_terminals');
    const withErrors = world.terminals.find((t) => t.logErrors);
    const terminal = listed.find((t) => t.installPath === withErrors.installPath);
    assert.ok(terminal, 'the terminal with log errors is listed');
    const scan = await world.invoke('zrv_tail_terminal_logs', { terminalId: terminal.id });
    assert.ok(scan.matches.length > 0, 'the demo logs hold known errors');

    for (const [language, lang] of [['zh-CN', 'zh'], ['en-US', 'en']]) {
      await setLook(language);
      await open('/terminals', '[data-testid="terminal-card"]');
      await card(terminal.id).getByRole('button', { name: language === 'zh-CN' ? '诊断日志' : 'Diagnose logs' }).click();
      await page.waitForSelector('[data-testid="log-match"]');
      assert.equal(await page.locator('[data-testid="log-match"]').count(), scan.matches.length);
      const hints = await page.locator('[data-testid="log-match"]').evaluateAll((rows) =>
        rows.map((r) => r.querySelector('[data-testid="log-hint"]')?.textContent ?? ''),
      );
      assert.deepEqual(hints, scan.matches.map((m) => (lang === 'zh' ? m.hintZh : m.hintEn)));
      await page.locator('[data-testid="logs-dialog"]').getByRole('button', { name: language === 'zh-CN' ? '复制报告' : 'Copy report' }).click();
      await toast(language === 'zh-CN' ? '已复制' : 'Copied').first().waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(copied, expectedReport(scan, lang));
      await shot(`terminals-logs-${language}-light`);
      await page.keyboard.press('Escape');
    }
  });

  it('adds a custom terminal through the file picker and removes it again', async () => {
    await setLook('en-US');
    const folder = join(scratch, 'CustomMT4');
    mkdirSync(join(folder, 'MQL4'), { recursive: true });
    writeFileSync(join(folder, 'terminal.exe'), 'MZ');
    await open('/terminals', '[data-testid="terminal-card"]');
    const before = await page.locator('[data-testid="terminal-card"]').count();

    // A cancelled picker changes nothing.
    await answerDialogs({ open: [null] });
    await page.getByRole('button', { name: /add custom/i }).click();
    await waitFor(async () => (await dialogReport()).pending.open.length === 0, 'the picker to be asked');
    assert.equal(await page.locator('[data-testid="terminal-card"]').count(), before);

    await answerDialogs({ open: [join(folder, 'terminal.exe')] });
    await page.getByRole('button', { name: /add custom/i }).click();
    await waitFor(async () => (await page.locator('[data-testid="terminal-card"]').count()) === before + 1, 'the new card');
    const asked = (await dialogReport()).asked.filter((d) => d.dialog === 'open').at(-1).options;
    assert.equal(asked.title, 'Select terminal.exe');
    assert.deepEqual(asked.filters, [{ name: 'MetaTrader (terminal.exe, terminal64.exe)', extensions: ['exe'] }]);
    assert.ok(readSettings().customTerminalPaths.some((p) => p.includes('CustomMT4')));

    await page.getByRole('button', { name: 'remove custom' }).first().click();
    await waitFor(async () => (await page.locator('[data-testid="terminal-card"]').count()) === before, 'the card to go');
    assert.deepEqual(readSettings().customTerminalPaths, []);
  });

  it('repairs the data folder with an override that discovery follows, and clears it', async () => {
    await setLook('zh-CN');
    const listed = await world.invoke('zrv_list_terminals');
    const terminal = listed.find((t) => t.platform === 'MT4' && t.dataDir && !t.portable) ?? listed[0];
    const mql = terminal.platform === 'MT4' ? 'MQL4' : 'MQL5';
    const chosen = join(scratch, 'RealData');
    mkdirSync(join(chosen, mql), { recursive: true });

    await open('/terminals', '[data-testid="terminal-card"]');
    await card(terminal.id).getByRole('button', { name: /更改数据目录|修复数据目录/ }).click();
    await page.waitForSelector('[data-testid="repair-dialog"]');
    await shot('terminals-repair-zh-CN-light');
    await answerDialogs({ open: [join(chosen, mql)] });
    await page.getByRole('button', { name: '选择真实数据目录' }).click();
    await toast('数据目录已确认并通过写入检查').waitFor();
    await page.waitForSelector('[data-testid="repair-dialog"]', { state: 'detached' });
    const picker = (await dialogReport()).asked.filter((d) => d.dialog === 'open').at(-1).options;
    assert.equal(picker.directory, true);
    assert.equal(picker.title, `选择 ${terminal.platform} 数据目录（也可直接选择 MQL4/MQL5 文件夹）`);

    const overridden = (await world.invoke('zrv_list_terminals')).find((t) => t.id === terminal.id);
    assert.equal(overridden.dataDirSource, 'manual_override');
    assert.equal(resolve(overridden.dataDir), resolve(chosen));
    assert.equal(readSettings().terminalDataDirOverrides.length, 1);

    await card(terminal.id).getByRole('button', { name: /更改数据目录|修复数据目录/ }).click();
    await page.getByRole('button', { name: '清除手动设置' }).click();
    await toast('已清除手动数据目录，将重新使用自动识别结果').waitFor();
    const cleared = (await world.invoke('zrv_list_terminals')).find((t) => t.id === terminal.id);
    assert.equal(cleared.dataDirSource, terminal.dataDirSource);
    assert.equal(cleared.dataDir, terminal.dataDir);
    assert.deepEqual(readSettings().terminalDataDirOverrides, []);
  });

  it('installs MT4 after the confirmation box and toasts the exit code; a cancel installs nothing', async () => {
    await setLook('en-US');
    await open('/terminals', '[data-testid="terminal-card"]');
    await answerDialogs({ message: [false] });
    await page.getByRole('button', { name: /install mt4/i }).click();
    await waitFor(async () => (await dialogReport()).pending.message.length === 0, 'the box to be asked');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('[data-sonner-toast]', { hasText: /MT4/ }).count(), 0);

    // Every terminal list the page asks for from here on: the one after the setup program counts.
    const scans = [];
    let installed = 0;
    const onRequest = (request) => {
      if (request.url().includes('/invoke/zrv_list_terminals')) scans.push(Date.now());
    };
    const onResponse = (response) => {
      if (response.url().includes('/invoke/zrv_install_metaquotes_terminal')) installed = Date.now();
    };
    page.on('request', onRequest);
    page.on('response', onResponse);
    await answerDialogs({ message: [true] });
    await page.getByRole('button', { name: /install mt4/i }).click();
    const box = (await dialogReport()).asked.filter((d) => d.dialog === 'message').at(-1).options;
    assert.match(box.title, /MT4/);
    assert.equal(box.kind, 'info');
    assert.ok(box.okButtonLabel && box.cancelButtonLabel, 'OK and Cancel buttons');
    await toast('Downloading the MT4 setup program…').waitFor();
    // The demo's setup program runs to its end with exit code 0; the terminals are then looked for
    // again, as the confirmation says.
    await toast('The MT4 setup program has finished').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('[data-sonner-toast][data-type="error"]').count(), 0);
    await waitFor(() => installed > 0 && scans.some((at) => at >= installed), 'a scan after the setup program');
    page.off('request', onRequest);
    page.off('response', onResponse);
  });
});

// ---- tools -------------------------------------------------------------------------------------

describe('tools screen', () => {
  const result = (id) => page.locator(`[data-testid="calc-${id}"] [data-testid="calc-result"]`);
  const press = (id) => page.locator(`[data-testid="calc-${id}"]`).getByRole('button', { name: /确定|OK/ }).click();
  const field = (id, key) => page.locator(`[data-testid="calc-${id}"] input[name="${key}"]`);

  it('shows the default results and the back end figure for a changed input', async () => {
    await setLook('zh-CN');
    await open('/tools', '[data-testid="calc-position"]');
    const defaults = {
      position: 'Lot: 0.33 · Risk: 100.00',
      pip: 'Per lot: 10.0000 · Total: 10.0000',
      margin: 'Margin: 1080.00 · Notional: 108000.00',
      pnl: 'Pips: 50.0 · PnL: 500.00',
    };
    for (const [id, text] of Object.entries(defaults)) {
      await press(id);
      await result(id).waitFor();
      assert.equal(await result(id).textContent(), text);
    }
    // Sell turns the profit into a loss in the danger colour.
    await page.locator('[data-testid="calc-pnl"]').getByRole('button', { name: '卖出' }).click();
    await press('pnl');
    await waitFor(async () => (await result('pnl').textContent()) === 'Pips: -50.0 · PnL: -500.00', 'the sell result');
    assert.match(await result('pnl').locator('b').last().getAttribute('class'), /danger/);

    await field('position', 'accountBalance').fill('25000');
    await field('position', 'slPips').fill('17');
    await press('position');
    const reply = await world.invoke('zrv_calc_position_size', {
      input: { accountBalance: 25000, riskPct: 1, slPips: 17, pipValuePerLot: 10 },
    });
    await waitFor(
      async () => (await result('position').textContent()) === `Lot: ${reply.lotSize.toFixed(2)} · Risk: ${reply.riskAmount.toFixed(2)}`,
      'the changed position result',
    );

    await field('margin', 'leverage').fill('0');
    await press('margin');
    await toast('leverage must be > 0').waitFor();
    assert.equal(await result('margin').textContent(), defaults.margin, 'the previous result stays');

    const manifest = await world.invoke('zrv_get_manifest', { forceRefresh: false });
    const web = (manifest.tools ?? []).filter((t) => t.type === 'external_url');
    if (web.length > 0) assert.equal(await page.locator('[data-testid="web-tools"] button').count(), web.length);
  });
});

// ---- account -----------------------------------------------------------------------------------

describe('account screen', () => {
  it('a wrong password shows the error and keeps the dialog', async () => {
    await setLook('zh-CN');
    await open('/account', '[data-testid="account-screen"]');
    await page.getByRole('button', { name: '登录' }).click();
    await page.fill('input[name="username"]', DEMO_ACCOUNT.username);
    await page.fill('input[name="password"]', `${DEMO_ACCOUNT.password}x`);
    await shot('account-signin-zh-CN-light');
    await page.locator('[data-testid="sign-in-form"] button[type="submit"]').click();
    await toast('账号或密码错误').waitFor();
    assert.equal(await page.locator('[data-testid="sign-in-form"]').count(), 1);
    assert.equal(await page.inputValue('input[name="password"]'), `${DEMO_ACCOUNT.password}x`);
    await page.keyboard.press('Escape');
  });

  it('signing in shows the profile and the orders; signing out returns to the empty state', async () => {
    await page.getByRole('button', { name: '登录' }).click();
    await page.fill('input[name="username"]', DEMO_ACCOUNT.username);
    await page.fill('input[name="password"]', DEMO_ACCOUNT.password);
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="profile-card"]');
    const orders = await world.invoke('zrv_sso_get_orders');
    await waitFor(
      async () => (await page.locator('[data-testid="order-row"]').count()) === orders.length || orders.length === 0,
      'the order rows',
    );
    // Rows are not pressed here: that would start the system browser.
    if (orders.length > 0) {
      assert.match(await page.locator('[data-testid="order-row"]').first().textContent(), new RegExp(`#${orders[0].orderId}`));
    }
    await shot('account-zh-CN-light');
    await page.getByRole('button', { name: '退出登录' }).click();
    await page.waitForSelector('[data-testid="profile-card"]', { state: 'detached' });
    await page.getByRole('button', { name: '登录' }).waitFor();
    await assert.rejects(world.invoke('zrv_sso_get_me'));

    // The next sign-in starts without the password of the last one.
    await page.getByRole('button', { name: '登录' }).click();
    await page.waitForSelector('[data-testid="sign-in-form"]');
    assert.equal(await page.inputValue('input[name="password"]'), '');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="sign-in-form"]', { state: 'detached' });
  });
});

// ---- settings ----------------------------------------------------------------------------------

describe('settings screen', () => {
  const sw = (name) => page.getByRole('switch', { name });

  it('switches change settings.json and show "saved"', async () => {
    await setLook('en-US');
    await open('/settings', '[data-testid="settings-screen"]');
    const before = readSettings();
    await sw('Send anonymous usage statistics').click();
    await toast('Saved').first().waitFor();
    await waitFor(() => readSettings().telemetryEnabled === !before.telemetryEnabled, 'telemetryEnabled to flip');
    await sw('Minimise to tray on close').click();
    await waitFor(() => readSettings().minimizeToTray === !before.minimizeToTray, 'minimizeToTray to flip');
    await sw('Check for indicator updates automatically').click();
    await waitFor(() => readSettings().autoUpdateIndicators === !before.autoUpdateIndicators, 'autoUpdateIndicators');
    // The advanced values are shown as stored.
    assert.equal(await page.textContent('[data-testid="manifest-endpoint"]'), before.advanced.manifestEndpoint);
  });

  it('the first toast after choosing English is English, also while its dictionary is on its way', async () => {
    await setLook('zh-CN');
    // The Chinese page has only its own dictionary; the English one comes late.
    const english = '**/assets/en-US-*.js';
    await page.route(english, async (route) => {
      await new Promise((go) => setTimeout(go, 1500));
      await route.continue();
    });
    try {
      await open('/settings', '[data-testid="settings-screen"]');
      await page.selectOption('main select >> nth=0', 'en-US');
      const first = page.locator('[data-sonner-toast]').first();
      await first.waitFor();
      assert.equal((await first.textContent()).trim(), 'Saved');
      await waitFor(() => readSettings().language === 'en-US', 'the language saved');
    } finally {
      await page.unroute(english);
    }
  });

  it('autostart creates and removes the autostart entry and records what the system reports', async () => {
    const folder = join(world.dir, 'home/.config/autostart');
    const entries = () => (existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith('.desktop')) : []);
    assert.deepEqual(entries(), []);
    await sw('Start at sign-in').click();
    await waitFor(() => entries().length === 1, 'the autostart entry');
    await waitFor(() => readSettings().autoStart === true, 'autoStart saved');
    assert.equal(await sw('Start at sign-in').getAttribute('aria-checked'), 'true');
    await sw('Start at sign-in').click();
    await waitFor(() => entries().length === 0, 'the entry to go');
    await waitFor(() => readSettings().autoStart === false, 'autoStart cleared');
  });

  it('a failed save shows an error toast and never "saved"', async () => {
    const original = readFileSync(settingsFile());
    // A non-empty folder in place of settings.json: no write can replace it.
    rmSync(settingsFile());
    mkdirSync(join(settingsFile(), 'blocked'), { recursive: true });
    try {
      // A fresh page, so no earlier "saved" toast is still on screen.
      await open('/settings', '[data-testid="settings-screen"]');
      await sw('Send anonymous usage statistics').click();
      await page.locator('[data-sonner-toast][data-type="error"]').first().waitFor();
      await page.waitForTimeout(500);
      assert.equal(await toast('Saved').count(), 0, 'no "saved" toast');
      await shot('settings-save-failed-en-US-light');
    } finally {
      rmSync(settingsFile(), { recursive: true, force: true });
      writeFileSync(settingsFile(), original);
    }
  });
});

// ---- screenshots -------------------------------------------------------------------------------

describe('screenshots', () => {
  for (const language of ['zh-CN', 'en-US']) {
    for (const theme of ['light', 'dark']) {
      it(`${language} ${theme}`, async () => {
        await setLook(language, theme);
        const listed = await world.invoke('zrv_list_terminals');
        const withErrors = listed.find((t) => world.terminals.find((w) => w.logErrors)?.installPath === t.installPath);

        await open('/terminals', '[data-testid="health-pill"]');
        await shot(`terminals-${language}-${theme}`);
        await card(listed[0].id).locator('[data-testid="health-pill"]').click();
        await page.waitForSelector('[data-testid="health-summary"]');
        await shot(`terminals-health-${language}-${theme}`);
        await page.keyboard.press('Escape');
        if (withErrors) {
          await card(withErrors.id).getByRole('button', { name: language === 'zh-CN' ? '诊断日志' : 'Diagnose logs' }).click();
          await page.waitForSelector('[data-testid="log-match"]');
          await page.locator('[data-testid="log-match"]').first().getByRole('button').first().click();
          await shot(`terminals-logs-${language}-${theme}`);
          await page.keyboard.press('Escape');
        }
        await card(listed[0].id).getByRole('button', { name: language === 'zh-CN' ? /数据目录/ : /data folder/i }).last().click();
        await page.waitForSelector('[data-testid="repair-dialog"]');
        await shot(`terminals-repair-${language}-${theme}`);
        await page.keyboard.press('Escape');

        await open('/tools', '[data-testid="calc-position"]');
        for (const id of ['position', 'pip', 'margin', 'pnl'])
          await page.locator(`[data-testid="calc-${id}"]`).getByRole('button', { name: /确定|OK/ }).click();
        await page.waitForSelector('[data-testid="calc-pnl"] [data-testid="calc-result"]');
        // Tall enough to show the web tools under the calculators.
        await page.setViewportSize({ width: 1360, height: 1100 });
        await shot(`tools-${language}-${theme}`);
        await page.setViewportSize({ width: 1360, height: 860 });

        await open('/account', '[data-testid="account-screen"]');
        await shot(`account-signed-out-${language}-${theme}`);
        await page.locator('[data-testid="account-screen"] button').first().click();
        await page.waitForSelector('[data-testid="sign-in-form"]');
        await shot(`account-signin-${language}-${theme}`);
        await page.fill('input[name="username"]', DEMO_ACCOUNT.username);
        await page.fill('input[name="password"]', DEMO_ACCOUNT.password);
        await page.keyboard.press('Enter');
        await page.waitForSelector('[data-testid="profile-card"]');
        await page.waitForSelector('[data-testid="order-row"], [data-testid="orders-empty"]');
        await shot(`account-${language}-${theme}`);
        await world.invoke('zrv_sso_logout');

        await open('/settings', '[data-testid="settings-screen"]');
        await shot(`settings-${language}-${theme}`);
        assert.ok(existsSync(join(results, `settings-${language}-${theme}.png`)));
      });
    }
  }
});
