// End-to-end: what the terminals, tools, account and settings screens and their dialogs tell the user
// in the demo world - one terminal setup at a time, one diagnosis per visit, dialogs that show what
// really happened, texts a user can read, and the focus given back when a dialog closes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { LOOKS, RESULTS, openAt, setLook, shot, until } from './page-helpers.mjs';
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
    // A page that comes while the bridge still holds the closed streams' places is turned away (from
    // the event stream, or, on a busy machine, from its scripts too); the bridge lets each of them go
    // within half a second of finding it closed, so a page that comes a little later gets its events.
    // Each try is a page of its own: what the bridge turned away is no fault of the page under test.
    await until(
      async () => {
        const newcomer = await context.newPage();
        try {
          await openAt(world, newcomer, '/dashboard', 'main', 10000);
          await world.emit('zarvio://toast', { level: 'info', message: 'still here' });
          await newcomer.locator('[data-sonner-toast]', { hasText: 'still here' }).first().waitFor({ timeout: 3000 });
          return true;
        } catch {
          return false;
        } finally {
          await newcomer.close();
        }
      },
      "a new page's event stream to be served",
      60000,
    );
  });
});

describe('texts a user can read', () => {
  const field = (calc, key) => page.locator(`[data-testid="calc-${calc}"] input[name="${key}"]`);
  const press = (calc) => page.locator(`[data-testid="calc-${calc}"]`).getByRole('button').last().click();
  const problems = (calc) => page.locator(`[data-testid="calc-${calc}"] [data-testid="calc-field-problem"]`);

  it('a calculator field that is no number is marked at the field and nothing is sent', async () => {
    await setLook(world, page, 'zh-CN');
    await open('/tools', '[data-testid="calc-margin"]');
    const margins = await watchCommand('zrv_calc_margin');
    const positions = await watchCommand('zrv_calc_position_size');
    await field('margin', 'leverage').fill('1:100');
    await press('margin');
    await problems('margin').first().waitFor();
    assert.deepEqual(await problems('margin').allTextContents(), ['请输入数字']);
    assert.equal(await field('margin', 'leverage').getAttribute('aria-invalid'), 'true');
    await field('margin', 'leverage').fill('1.5');
    await press('margin');
    assert.deepEqual(await problems('margin').allTextContents(), ['请输入不小于 0 的整数']);

    await field('position', 'accountBalance').fill('1,5');
    await field('position', 'riskPct').fill('abc');
    await press('position');
    await until(async () => (await problems('position').count()) === 2, 'both fields marked');
    await page.waitForTimeout(300);
    assert.equal(margins.calls + positions.calls, 0, 'nothing sent');
    assert.equal(await page.locator('[data-sonner-toast]', { hasText: /invalid args|expected u32/ }).count(), 0);
    await shot(page, 'tools-field-problems-zh-CN-light');

    // Mended, the form is sent and the marks go.
    await field('margin', 'leverage').fill('100');
    await press('margin');
    await until(() => margins.calls === 1, 'the margin to be sent');
    assert.equal(await problems('margin').count(), 0);
    await margins.stop();
    await positions.stop();
  });

  it('a custom terminal that is no terminal program is refused in the user\'s language, one not there yet is saved', async () => {
    await setLook(world, page, 'zh-CN');
    await open('/terminals', '[data-testid="terminal-card"]');
    const adds = await watchCommand('zrv_add_custom_terminal');
    await world.answerDialogs({ open: [join(world.dir, 'MT4', 'metaeditor.exe')] });
    await page.getByRole('button', { name: '手动添加' }).click();
    await toast('请选择 MetaTrader 安装目录中的 terminal.exe 或 terminal64.exe').waitFor();
    assert.equal(adds.calls, 0, 'nothing sent');

    await shot(page, 'terminals-custom-refused-zh-CN-light');

    // A terminal program that is not there yet (a drive not mounted) is taken as given: saved, and
    // listed once it is there.
    const cards = await page.locator('[data-testid="terminal-card"]').count();
    await world.answerDialogs({ open: [join(world.dir, 'nowhere', 'terminal.exe')] });
    await page.getByRole('button', { name: '手动添加' }).click();
    await toast('操作成功').waitFor();
    assert.equal(adds.calls, 1);
    assert.equal(await page.locator('[data-testid="terminal-card"]').count(), cards);
    assert.equal(await page.locator('[data-sonner-toast]', { hasText: /invalid args|zrv_add_custom_terminal/ }).count(), 0);
    await adds.stop();
  });
});

describe('dialogs that tell the truth', () => {
  it('the health dialog checks again after a repair started from it', async () => {
    await setLook(world, page, 'zh-CN');
    const listed = await world.invoke('zrv_list_terminals');
    const terminal = listed.find((t) => t.platform === 'MT4' && t.dataDir && !t.portable && t.dataDirSource !== 'manual_override');
    const dataDir = world.hostPath(terminal.dataDir);
    const moved = `${dataDir}-moved`;
    renameSync(dataDir, moved);
    try {
      await open('/terminals', '[data-testid="health-pill"]');
      const diagnoses = await watchCommand('zrv_diagnose_terminal');
      await page.locator(`[data-testid="terminal-card"][data-terminal-id="${terminal.id}"]`).getByRole('button', { name: '体检' }).click();
      const broken = page.locator('[data-testid="health-check"][data-severity="error"]').filter({ hasText: /数据目录/ });
      await broken.first().waitFor();
      await shot(page, 'health-before-repair-zh-CN-light');
      await world.answerDialogs({ open: [world.programPath(join(moved, 'MQL4'))] });
      await broken.first().getByRole('button').last().click();
      await page.waitForSelector('[data-testid="repair-dialog"]');
      await page.getByRole('button', { name: '选择真实数据目录' }).click();
      await page.waitForSelector('[data-testid="repair-dialog"]', { state: 'detached', timeout: 20000 });
      await until(() => diagnoses.calls === 2, 'a second diagnosis after the repair');
      await until(async () => (await broken.count()) === 0, 'the repaired problem to leave the dialog');
      assert.equal(await page.locator('[data-testid="health-dialog"]').count(), 1, 'the dialog stays open');
      await diagnoses.stop();
      await page.keyboard.press('Escape');
    } finally {
      await world.invoke('zrv_clear_terminal_data_dir', { terminalId: terminal.id }).catch(() => {});
      renameSync(moved, dataDir);
    }
  });

  it('a failed log scan is shown in the log dialog with a way to try again', async () => {
    await setLook(world, page, 'en-US');
    await open('/terminals', '[data-testid="terminal-card"]');
    const refusal = { code: 'SYSTEM.IO', message: 'logs folder could not be read', recoverable: true };
    await page.route('**/invoke/zrv_tail_terminal_logs', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(refusal) }),
    );
    await page.locator('[data-testid="terminal-card"]').first().getByRole('button', { name: 'Diagnose logs' }).click();
    const failure = page.locator('[data-testid="logs-failure"]');
    await failure.waitFor();
    // Once the toast has gone, the dialog still says what happened.
    await page.locator('[data-sonner-toast]').first().waitFor({ state: 'detached', timeout: 20000 });
    assert.match(await failure.textContent(), /logs folder could not be read/);
    await shot(page, 'logs-failed-en-light');
    await page.unroute('**/invoke/zrv_tail_terminal_logs');
    await page.click('[data-testid="logs-try-again"]');
    await page.waitForSelector('[data-testid="log-match"], [data-testid="logs-dialog"] :text("No known issues in the lines read")');
    assert.equal(await failure.count(), 0);
    await page.keyboard.press('Escape');
  });

  it('a log scan cut at its bound says so above its results', async () => {
    const listed = await world.invoke('zrv_list_terminals');
    const terminal = listed.find((t) => t.platform === 'MT5' && t.dataDir && existsSync(join(world.hostPath(t.dataDir), 'MQL5', 'Logs', '20261201.log')));
    assert.ok(terminal, 'the demo terminal with expert logs');
    // The newest expert log holds a known error on a line far longer than a reply carries.
    const newest = join(world.hostPath(terminal.dataDir), 'MQL5', 'Logs', '20261202.log');
    writeFileSync(newest, `LR\t2\t11:47:09.203\tTrend Rider EA (XAUUSD,M30)\tDLL imports are not allowed ${'x'.repeat(3000)}\n`);
    try {
      for (const [language, theme] of LOOKS) {
        await setLook(world, page, language, theme);
        await open('/terminals', '[data-testid="terminal-card"]');
        await page.locator(`[data-terminal-id="${terminal.id}"]`).getByRole('button', { name: /诊断日志|Diagnose logs/ }).click();
        const note = page.locator('[data-testid="logs-truncated"]');
        await note.waitFor();
        assert.match(await note.textContent(), language === 'zh-CN' ? /部分扫描结果已截断/ : /Part of this scan was cut/);
        assert.ok((await page.locator('[data-testid="log-match"]').count()) > 0, 'the matches still show');
        await shot(page, `logs-truncated-${language}-${theme}`);
        await page.keyboard.press('Escape');
      }
    } finally {
      rmSync(newest, { force: true });
    }
  });

  it('a log in the system code page shows its line, its time and what the scan read', async () => {
    const listed = await world.invoke('zrv_list_terminals');
    const terminal = listed.find((t) => t.platform === 'MT4' && t.dataDir && existsSync(join(world.hostPath(t.dataDir), 'MQL4')));
    assert.ok(terminal, 'an MT4 terminal with its data folder');
    // An expert log as MT4 writes it on a Chinese Windows: GBK, CR LF, the day in the file's name.
    const logs = join(world.hostPath(terminal.dataDir), 'MQL4', 'Logs');
    mkdirSync(logs, { recursive: true });
    const file = join(logs, '20261203.log');
    const gbk = (hex) => Buffer.from(hex.replace(/ /g, ''), 'hex');
    const goldEa = gbk('BBC6 BDF0'); // 黄金
    const csvName = gbk('BDBB D2D7 BCC7 C2BC 5F BBC6 BDF0 2E637376'); // 交易记录_黄金.csv
    writeFileSync(
      file,
      Buffer.concat([
        Buffer.from('0\t09:00:00.000\t'), goldEa, Buffer.from('EA XAUUSD,M5: initialized\r\n'),
        Buffer.from('2\t09:15:02.481\t'), goldEa, Buffer.from("EA XAUUSD,M5: cannot open file '"), csvName, Buffer.from("'\r\n"),
      ]),
    );
    try {
      for (const [language, theme] of LOOKS) {
        await setLook(world, page, language, theme);
        await open('/terminals', '[data-testid="terminal-card"]');
        await page.locator(`[data-terminal-id="${terminal.id}"]`).getByRole('button', { name: /诊断日志|Diagnose logs/ }).click();
        const row = page.locator('[data-testid="log-match"]', { hasText: 'cannot_open_file' });
        await row.waitFor();
        const text = await row.textContent();
        assert.match(text, /2026-12-03 09:15:02/);
        assert.match(text, language === 'zh-CN' ? /文件 交易记录_黄金\.csv 打不开/ : /Cannot open file 交易记录_黄金\.csv\./);
        await row.getByRole('button', { name: language === 'zh-CN' ? '查看原文' : 'Show original line' }).click();
        assert.match(await row.locator('pre').textContent(), /^\[20261203\.log\] 2\t09:15:02\.481\t黄金EA XAUUSD,M5: cannot open file '交易记录_黄金\.csv'$/);
        const read = await page.locator('[data-testid="logs-read"]').textContent();
        assert.match(
          read,
          language === 'zh-CN'
            ? /已读取最新 \d+ 个日志文件各自的最后 500 行（文件夹中共 \d+ 个日志文件）。所读日志的时间范围：.+ 至 2026-12-03 09:15:02。/
            : /^Read the last 500 lines of (each of the \d+ newest log files|the newest log file) \(\d+ in the folder\)\. The lines read span .+ to 2026-12-03 09:15:02\./,
        );
        await shot(page, `logs-gbk-${language}-${theme}`);
        await page.keyboard.press('Escape');
      }
    } finally {
      rmSync(file, { force: true });
    }
  });

  it('the self-update dialog shows a failed download, and a later check keeps a downloaded update ready', async () => {
    await setLook(world, page, 'en-US');
    await open('/settings', '[data-testid="settings-screen"]');
    const dialog = page.locator('[data-testid="self-update-dialog"]');
    const refusal = { code: 'INSTALLER.DOWNLOAD_FAILED', message: 'connection reset by the server', recoverable: true };
    await page.route('**/invoke/zrv_download_self_update', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(refusal) }),
    );
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Download in app' }).click();
    await dialog.locator('[data-testid="self-update-failure"]').waitFor();
    assert.match(await dialog.locator('[data-testid="self-update-failure"]').textContent(), /connection reset by the server/);
    assert.equal(await dialog.locator('[data-testid="self-update-progress"]').count(), 0, 'no "Downloading 0%" left');
    await shot(page, 'self-update-failed-en-light');
    await page.keyboard.press('Escape');
    assert.match(await page.textContent('[data-testid="update-status"]'), /connection reset by the server/);

    await page.unroute('**/invoke/zrv_download_self_update');
    await page.getByRole('button', { name: 'View update' }).click();
    await dialog.getByRole('button', { name: 'Download in app' }).click();
    await dialog.getByRole('button', { name: 'Install and restart' }).waitFor({ timeout: 60000 });
    assert.equal(await dialog.locator('[data-testid="self-update-failure"]').count(), 0);
    await page.keyboard.press('Escape');
    // A check that finds the version already downloaded keeps it ready to install.
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await dialog.waitFor();
    await page.waitForTimeout(500);
    assert.equal(await dialog.getByRole('button', { name: 'Install and restart' }).count(), 1);
    assert.equal(await dialog.getByRole('button', { name: 'Download in app' }).count(), 0);
    await shot(page, 'self-update-ready-en-light');
    await page.keyboard.press('Escape');
  });
});

describe('focus comes back', () => {
  const isFocused = (locator) => locator.evaluate((e) => e === document.activeElement);

  it('to the button that opened the sign-in dialog, the update dialog or the palette', async () => {
    await setLook(world, page, 'en-US');
    await open('/account', '[data-testid="account-screen"]');
    const signIn = page.locator('[data-testid="account-screen"]').getByRole('button', { name: 'Sign in' });
    await signIn.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="sign-in-form"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="sign-in-form"]', { state: 'detached' });
    assert.ok(await isFocused(signIn), 'the sign-in button has the focus again');

    await open('/settings', '[data-testid="settings-screen"]');
    const check = page.getByRole('button', { name: 'Check for updates' });
    await check.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="self-update-dialog"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="self-update-dialog"]', { state: 'detached' });
    assert.ok(await isFocused(check), 'the check button has the focus again');

    const link = page.locator('a[data-nav="settings"]');
    await link.focus();
    await page.keyboard.press('Control+k');
    await page.waitForSelector('[role="dialog"] input, [data-testid="command-palette"] input');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    assert.ok(await isFocused(link), 'the link has the focus again');
    assert.deepEqual(pageErrors, []);
  });
});

describe('a launched terminal', () => {
  it('shows as running on its card once it has started, without a scan of the user', async (t) => {
    // The waiting program is built for this machine; under Wine the terminal would need a Windows one.
    if (world.windows) return t.skip('a program of this machine stands in for the terminal');
    await setLook(world, page, 'en-US');
    const listed = await world.invoke('zrv_list_terminals');
    const terminal = listed.find((t) => t.platform === 'MT4' && !t.isRunning && !t.portable) ?? listed[0];
    const installPath = world.hostPath(terminal.installPath);
    const exe = join(installPath, existsSync(join(installPath, 'terminal.exe')) ? 'terminal.exe' : 'terminal64.exe');
    const original = readFileSync(exe);
    // A program that just waits, in the terminal program's place: started, it is the running terminal.
    execFileSync('cc', ['-x', 'c', '-', '-o', exe], { input: '#include <unistd.h>\nint main(void) { sleep(60); return 0; }\n' });
    try {
      const card = page.locator(`[data-testid="terminal-card"][data-terminal-id="${terminal.id}"]`);
      await open('/terminals', '[data-testid="terminal-card"]');
      await card.getByRole('button', { name: 'Start terminal' }).click();
      await toast('Terminal starting').waitFor();
      await card.getByRole('button', { name: 'Already running' }).waitFor({ timeout: 15000 });
    } finally {
      for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        try {
          if (realpathSync(`/proc/${pid}/exe`) === realpathSync(exe)) process.kill(Number(pid), 'SIGKILL');
        } catch {
          /* gone, or not ours to read */
        }
      }
      await new Promise((r) => setTimeout(r, 200));
      writeFileSync(exe, original);
    }
  });
});

describe('a small window', () => {
  /** Whether every part of a dialog stays inside its panel. */
  const fits = (testid) =>
    page.$eval(`[data-testid="${testid}"]`, (panel) => {
      const p = panel.getBoundingClientRect();
      return [...panel.querySelectorAll('*')].every((e) => {
        const r = e.getBoundingClientRect();
        return r.width === 0 || (r.right <= p.right + 1 && r.left >= p.left - 1);
      });
    });

  it('long install paths stay inside the health and repair dialogs, and toasts leave dialog footers free', async () => {
    await page.setViewportSize({ width: 1024, height: 640 });
    const folder = join(
      world.dir,
      'BrokerInstallationsWithAVeryLongFolderNameThatHasNoBlanksAtAll',
      'MetaTrader4TerminalOfABrokerWithAnEvenLongerNameWrittenInOneWord',
    );
    mkdirSync(join(folder, 'MQL4'), { recursive: true });
    writeFileSync(join(folder, 'terminal.exe'), 'MZ');
    const listed = await world.invoke('zrv_add_custom_terminal', { path: world.programPath(join(folder, 'terminal.exe')) });
    const custom = listed.find((t) => t.source === 'custom');
    try {
      await setLook(world, page, 'zh-CN');
      const card = `[data-testid="terminal-card"][data-terminal-id="${custom.id}"]`;
      await open('/terminals', card);
      await page.locator(card).getByRole('button', { name: '体检' }).click();
      await page.waitForSelector('[data-testid="health-summary"]');
      assert.ok(await fits('health-dialog'), 'the health dialog holds its path');
      await shot(page, 'health-long-path-1024-zh-CN-light');
      await page.keyboard.press('Escape');
      await page.locator(card).getByRole('button', { name: /更改数据目录|修复数据目录/ }).click();
      await page.waitForSelector('[data-testid="repair-dialog"]');
      assert.ok(await fits('repair-dialog'), 'the repair dialog holds its path');
      await shot(page, 'repair-long-path-1024-zh-CN-light');

      // A toast while the repair dialog is open leaves its buttons free.
      await world.emit('zarvio://toast', { level: 'error', message: '一条很长的提示，说明刚刚发生了什么事情，以及用户接下来可以怎么做' });
      const shown = page.locator('[data-sonner-toast]').first();
      await shown.waitFor();
      await page.waitForTimeout(500);
      const t = await shown.boundingBox();
      const buttons = await page.$$eval('[data-testid="repair-dialog"] > :last-child button', (els) =>
        els.map((e) => e.getBoundingClientRect().toJSON()),
      );
      for (const b of buttons) {
        const apart = t.x + t.width <= b.x || b.x + b.width <= t.x || t.y + t.height <= b.y || b.y + b.height <= t.y;
        assert.ok(apart, `the toast (${JSON.stringify(t)}) covers a footer button (${JSON.stringify(b)})`);
      }
      await shot(page, 'repair-toast-1024-zh-CN-light');
      await page.keyboard.press('Escape');
    } finally {
      await world.invoke('zrv_remove_custom_terminal', { terminalId: custom.id }).catch(() => {});
      await page.setViewportSize({ width: 1360, height: 860 });
    }
  });
});

describe('screenshots', () => {
  const refuse = (command, failure) =>
    page.route(`**/invoke/${command}`, (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(failure) }),
    );
  for (const [language, theme] of LOOKS) {
    it(`the failures a user now sees, ${language} ${theme}`, async () => {
      await setLook(world, page, language, theme);
      await page.setViewportSize({ width: 1024, height: 640 });
      await open('/tools', '[data-testid="calc-margin"]');
      await page.fill('[data-testid="calc-margin"] input[name="leverage"]', '1:100');
      await page.fill('[data-testid="calc-margin"] input[name="price"]', '1,08');
      await page.locator('[data-testid="calc-margin"]').getByRole('button').last().click();
      await page.locator('[data-testid="calc-field-problem"]').first().waitFor();
      await shot(page, `tools-field-problems-${language}-${theme}`);

      await refuse('zrv_tail_terminal_logs', { code: 'SYSTEM.IO', message: 'logs folder could not be read', recoverable: true });
      await open('/terminals', '[data-testid="terminal-card"]');
      await page.locator('[data-testid="terminal-card"]').first().getByRole('button', { name: /诊断日志|Diagnose logs/ }).click();
      await page.locator('[data-testid="logs-failure"]').waitFor();
      await shot(page, `logs-failed-${language}-${theme}`);
      await page.unroute('**/invoke/zrv_tail_terminal_logs');

      await refuse('zrv_download_self_update', { code: 'INSTALLER.DOWNLOAD_FAILED', message: 'connection reset by the server', recoverable: true });
      await open('/settings', '[data-testid="settings-screen"]');
      await page.getByRole('button', { name: /检查更新|Check for updates/ }).click();
      const dialog = page.locator('[data-testid="self-update-dialog"]');
      await dialog.waitFor();
      const download = dialog.getByRole('button', { name: /在工具箱内下载|Download in app/ });
      if (await download.count()) {
        await download.click();
        await dialog.locator('[data-testid="self-update-failure"]').waitFor();
      }
      await shot(page, `self-update-failed-${language}-${theme}`);
      await page.keyboard.press('Escape');
      await page.unroute('**/invoke/zrv_download_self_update');
      await page.setViewportSize({ width: 1360, height: 860 });
    });
  }
});
