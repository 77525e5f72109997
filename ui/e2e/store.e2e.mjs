// The store road in the demo world: listings and their filters, an item's detail page, installing
// into a terminal with the job followed live, and the dashboard's numbers.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { keptDigest } from './page-helpers.mjs';
import { BROWSER_ARGS, DEMO_FACTS, startWorld } from './world.mjs';

const results = resolve(fileURLToPath(new URL('.', import.meta.url)), '../test-results');
const CHROMIUM = process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium';

// What each listing holds in the demo catalogue: the tier decides free or pro, the item's texts
// decide indicator or expert advisor.
const LISTINGS = {
  '/store': [
    'kv-trend-ribbon', 'kv-pivot-levels', 'kv-session-boxes', 'kv-currency-strength', 'kv-atr-bands', 'kv-news-filter',
    'kv-spread-monitor', 'kv-multi-tf-rsi', 'kv-close-all', 'kv-lot-calculator',
  ],
  '/store/pro': ['kv-volume-profile', 'kv-supply-demand', 'kv-divergence-scanner', 'kv-harmonic-patterns', 'kv-chart-sync'],
  '/ea': ['kv-trailing-manager', 'kv-risk-guard', 'kv-order-panel'],
  '/ea/pro': ['kv-grid-guardian', 'kv-trend-rider', 'kv-breakout-hunter', 'kv-news-straddle'],
};

const STAND_IN_JOB = 'install-00000000-0000-4000-8000-';
const RUNNING_HINT = '请先关闭对应 MT4/MT5 终端，再回来重新安装。这样可以避免文件被终端占用。';

let world, browser, manifest, notReadyId;
const terminal = (key) => world.terminals.find((t) => t.key === key);
const byId = (id) => manifest.indicators.find((i) => i.id === id);

before(async () => {
  world = await startWorld();
  manifest = await world.invoke('zrv_get_manifest', { forceRefresh: true });
  // A terminal whose data folder cannot be found: it is listed, but nothing may be installed into it.
  const dir = join(world.dir, 'Unresolved MT4');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'terminal.exe'), 'stand-in');
  const list = await world.invoke('zrv_add_custom_terminal', { path: world.programPath(join(dir, 'terminal.exe')) });
  notReadyId = list.find((t) => t.installStatus !== 'ready').id;
  mkdirSync(results, { recursive: true });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_ARGS] });
});

after(async () => {
  await browser?.close();
  await world?.stop();
});

async function openPage(lang = 'zh-CN', theme = 'light', extraStorage = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ignoreHTTPSErrors: true });
  await context.addInitScript(
    ([entries]) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    },
    [{ 'kelvra.welcome_shown': 'v2', 'zarvio.language': lang, 'zarvio.theme': theme, ...extraStorage }],
  );
  await world.snoozeSelfUpdate(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  return page;
}

const cardIds = (page) => page.locator('[data-testid=store-card]').evaluateAll((els) => els.map((e) => e.dataset.itemId));

async function gotoListing(page, path, { navigate = true } = {}) {
  if (navigate) await page.goto(world.url(path));
  await page.waitForSelector('[data-testid=count-line]', { timeout: 20000 });
  // A grid's first frame holds only the rows in view; the rows around them follow after its paint.
  await page.waitForFunction(() => {
    const rows = document.querySelector('[data-testid=store-grid] [data-overscan]');
    return !rows || rows.dataset.overscan !== '0';
  });
}

async function shot(page, name, lang, theme) {
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(results, `${name}-${lang}-${theme}.png`) });
}

/** Stage events of install jobs, read from the bridge's event stream while `run` runs. */
async function recordStages(run) {
  const controller = new AbortController();
  const stages = [];
  const res = await fetch(`${world.base}events?token=${world.token}`, { signal: controller.signal });
  const reading = (async () => {
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for await (const chunk of res.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let at;
        while ((at = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          const data = block.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5)).join('\n');
          if (block.includes('install/stage') && data) stages.push(JSON.parse(data));
        }
      }
    } catch {
      /* aborted */
    }
  })();
  try {
    return { value: await run(), stages };
  } finally {
    controller.abort();
    await reading;
  }
}

/**
 * Opens the install dialog of an item on its detail page, picks the terminal, installs and waits for
 * the success panel. The maker service is held still for a moment after the click, so that the live
 * progress can be seen and photographed while the job waits for its package.
 */
async function installThroughDialog(page, { itemId, platform, terminalKey, lang, theme }) {
  await page.goto(world.url(`/store/${itemId}`));
  await page.locator('[data-testid=detail-install] button', { hasText: platform }).click();
  const dialog = page.locator('[data-testid=install-dialog]');
  await dialog.waitFor();
  const target = terminal(terminalKey);
  await dialog.locator(`[data-terminal-id="${target.id}"]`).click();
  await dialog.locator(`[data-terminal-id="${target.id}"][aria-pressed=true]`).waitFor();
  if (lang) await shot(page, 'install-choice', lang, theme);

  const maker = world.maker.child.pid;
  process.kill(maker, 'SIGSTOP');
  const jobId = `${STAND_IN_JOB}${String(Date.now()).slice(-12)}`;
  try {
    await dialog.locator('[data-testid=install-submit]').click();
    await page.waitForSelector('[data-testid=install-dialog][data-state=installing]');
    // While the service is held, the job's first events as the back end sends them. An event sent
    // before the page's event stream is open is not seen, so each is sent again until it shows.
    const progress = dialog.locator('[data-testid=install-progress][data-stage=downloading]');
    await emitUntilShown(progress, 'zarvio://install/stage', { jobId, indicatorId: itemId, stage: 'downloading' });
    const percent = progress.filter({ hasText: '42.5%' });
    await emitUntilShown(percent, 'zarvio://download/progress', {
      jobId, percent: 42.5, bytesDone: 94_662, bytesTotal: 222_734, speedKbps: 368.4, etaSec: 1,
    });
    assert.equal(await progress.locator('[data-stage-step=downloading][data-state=current]').count(), 1);
    if (lang) await shot(page, 'install-progress', lang, theme);
    // Another change of the same terminal runs: the job says it waits, standing at the deploy step.
    const waiting = dialog.locator('[data-testid=install-progress][data-stage=waiting]');
    await emitUntilShown(waiting, 'zarvio://install/stage', { jobId, indicatorId: itemId, stage: 'waiting' });
    assert.match(await waiting.innerText(), /等待该终端上的另一项操作完成|Waiting for another change of this terminal/);
    assert.equal(await waiting.locator('[data-stage-step=deploying][data-state=current]').count(), 1);
    if (lang) await shot(page, 'install-waiting', lang, theme);
  } finally {
    process.kill(maker, 'SIGCONT');
  }
  await dialog.locator('[data-testid=install-success]').waitFor({ timeout: 30000 });
  // The stand-in job ends too, so no card keeps showing it.
  await world.emit('zarvio://install/stage', { jobId, indicatorId: itemId, stage: 'done' });
  if (lang) await shot(page, 'install-success', lang, theme);
  return { dialog, target };
}

describe('store listings', () => {
  it('each listing shows the catalogue items of its tier and kind, best rated first', async () => {
    const page = await openPage();
    for (const [path, ids] of Object.entries(LISTINGS)) {
      await gotoListing(page, path);
      const shown = await cardIds(page);
      assert.deepEqual([...shown].sort(), [...ids].sort(), path);
      const ratings = shown.map((id) => byId(id).rating);
      assert.deepEqual(ratings, [...ratings].sort((a, b) => b - a), `${path} sorted by rating`);
    }
    // A "vip" item is a paid-tier item and wears the Pro badge.
    await gotoListing(page, '/store/pro');
    assert.match(await page.locator('[data-item-id=kv-harmonic-patterns]').innerText(), /Pro/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('after a page load, in either language, the page names the catalogue it kept and is not sent it again', async () => {
    const page = await openPage();
    const asked = [];
    page.on('requestfinished', async (r) => {
      if (!r.url().includes('/invoke/zrv_get_manifest')) return;
      const sizes = await r.sizes().catch(() => null);
      asked.push({ knownDigest: JSON.parse(r.postData() ?? '{}').knownDigest, bytes: sizes?.responseBodySize });
    });
    await gotoListing(page, '/store');
    const first = await cardIds(page);
    // The page keeps the catalogue once it is idle.
    const kept = () => keptDigest(page);
    for (let i = 0; i < 100 && !(await kept()); i++) await page.waitForTimeout(100);
    const digest = await kept();
    assert.ok(digest, 'a catalogue is kept');
    assert.deepEqual(asked.map((a) => a.knownDigest), ['']);

    for (const lang of ['zh-CN', 'en-US']) {
      await page.evaluate((l) => localStorage.setItem('zarvio.language', l), lang);
      await page.addInitScript((l) => localStorage.setItem('zarvio.language', l), lang);
      await gotoListing(page, '/store');
      assert.deepEqual([...(await cardIds(page))].sort(), [...first].sort(), lang);
      const last = asked.at(-1);
      assert.equal(last.knownDigest, digest, lang);
      assert.ok(last.bytes < 1024, `${lang}: an unchanged catalogue is answered in ${last.bytes} bytes`);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('a listing opened first shows placeholder cards, then the cards in view, then the rows around them', async () => {
    const page = await openPage();
    // The cards of the first frame that holds any, and whether each lies within the window's height;
    // then every later change of a row's place (its style), which a row placed at the wrong height
    // before it was measured would bring.
    await page.addInitScript(() => {
      window.__rowMoves = [];
      window.__sawEmpty = false;
      const observer = new MutationObserver((records) => {
        if (document.body?.textContent.includes('暂无免费工具')) window.__sawEmpty = true;
        if (window.__firstCards) {
          for (const r of records) {
            if (r.type === 'attributes' && r.target.dataset?.index !== undefined && r.oldValue !== r.target.getAttribute('style')) {
              window.__rowMoves.push([r.target.dataset.index, r.oldValue, r.target.getAttribute('style')]);
            }
          }
          return;
        }
        const cards = [...document.querySelectorAll('[data-testid=store-card]')];
        if (cards.length === 0) return;
        window.__firstCards = cards.map((c) => c.getBoundingClientRect().top < window.innerHeight);
      });
      observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'], attributeOldValue: true });
    });
    // The catalogue is held back until the page has shown what stands in for it.
    const release = await holdReply(page, 'zrv_get_manifest');
    await page.goto(world.url('/store'));
    await page.waitForSelector('[data-testid=store-skeleton]', { timeout: 20000 });
    assert.equal(await page.evaluate(() => window.__sawEmpty), false, 'no empty catalogue before it has loaded');
    release();
    await gotoListing(page, '/store', { navigate: false });
    const first = await page.evaluate(() => window.__firstCards);
    assert.ok(first.length > 0);
    assert.deepEqual(first, first.map(() => true), 'only cards in view in the first frame');
    // The demo's free indicators fill more rows than the window shows: the later ones follow.
    const all = await cardIds(page);
    assert.deepEqual([...all].sort(), [...LISTINGS['/store']].sort());
    assert.ok(all.length > first.length);
    // Rows were placed at the height their cards measure, so none moved once measured.
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => window.__rowMoves), []);
    assert.equal(await page.evaluate(() => window.__sawEmpty), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('category chips, the platform toggle, the sorts and the search button change the list', async () => {
    const page = await openPage();
    await gotoListing(page, '/store');
    const all = await cardIds(page);
    const chips = page.locator('[data-testid=category-chips] button');
    assert.deepEqual((await chips.allInnerTexts()).slice(0, 5), ['交易面板', '风险管控', '多周期', '形态识别', '趋势跟踪']);

    // A category matches the item's category or one of its tags; pressing it again clears it.
    await chips.filter({ hasText: '多周期' }).click();
    assert.deepEqual(await cardIds(page), ['kv-multi-tf-rsi']);
    assert.match(await page.locator('[data-testid=count-line]').innerText(), /MT4\D*1\D*MT5\D*1/);
    await chips.filter({ hasText: '多周期' }).click();
    assert.deepEqual(await cardIds(page), all);

    // An empty result offers to clear the filters.
    await chips.filter({ hasText: '交易面板' }).click();
    assert.equal(await page.locator('[data-testid=store-card]').count(), 0);
    await page.getByRole('button', { name: '清除筛选' }).first().click();
    assert.deepEqual(await cardIds(page), all);

    const toggle = page.locator('[data-testid=platform-toggle] button');
    await toggle.filter({ hasText: 'MT5' }).click();
    const mt5 = await cardIds(page);
    assert.deepEqual(mt5, all.filter((id) => byId(id).platforms.includes('MT5')));
    assert.ok(mt5.length < all.length);
    await toggle.filter({ hasText: 'MT5' }).click();
    assert.deepEqual(await cardIds(page), all);

    const sorts = page.locator('[data-testid=sort-chips] button');
    await sorts.nth(1).click();
    const byDate = await cardIds(page);
    assert.deepEqual(byDate, [...all].sort((a, b) => byId(b).publishDate.localeCompare(byId(a).publishDate)));
    await sorts.nth(2).click();
    const byPopularity = await cardIds(page);
    assert.deepEqual(byPopularity, [...all].sort((a, b) => byId(b).downloadCount - byId(a).downloadCount));
    assert.notDeepEqual(byDate, byPopularity);

    await page.getByRole('button', { name: '搜索' }).click();
    await page.locator('[data-testid=command-palette]').waitFor();
    await page.keyboard.press('Escape');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('item detail', () => {
  it('shows the header, the facts, the three tabs and the screenshot viewer', async () => {
    const page = await openPage();
    const item = byId(DEMO_FACTS.pendingItemId);
    await page.goto(world.url(`/store/${item.id}`));
    await page.locator('[data-testid=detail-screen]').waitFor({ timeout: 20000 });
    assert.equal(await page.locator('h1').innerText(), item.nameZh);
    const facts = await page.locator('[data-testid=detail-facts]').innerText();
    assert.match(facts, new RegExp(`v${item.version.replace(/\./g, '\\.')}`));
    assert.match(facts, /MT4 \/ MT5/);
    assert.equal(await page.locator('[data-testid=detail-install] button').count(), 2);

    const overview = page.locator('[data-testid=tab-overview]');
    assert.match(await overview.innerText(), /八条均线组成的彩带/);
    await page.locator('[data-testid=screenshot]').first().click();
    const viewer = page.locator('[data-testid=screenshot-viewer]');
    await viewer.waitFor();
    assert.match(await viewer.innerText(), /1 \/ 2/);
    await page.keyboard.press('ArrowRight');
    assert.match(await viewer.innerText(), /2 \/ 2/);
    await page.keyboard.press('ArrowRight');
    assert.match(await viewer.innerText(), /1 \/ 2/);
    await page.getByRole('button', { name: '下一张' }).click();
    assert.match(await viewer.innerText(), /2 \/ 2/);
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });

    await page.getByRole('tab').nth(1).click();
    const blocks = page.locator('[data-testid=package-block]');
    assert.equal(await blocks.count(), 2);
    const sha = item.packages.MT4.sha256;
    assert.equal(await blocks.first().locator('[data-testid=sha-short]').innerText(), `${sha.slice(0, 10)}…${sha.slice(-6)}`);

    await page.getByRole('tab').nth(2).click();
    const records = page.locator('[data-testid=changelog-record]');
    assert.equal(await records.count(), item.changelog.length);
    assert.match(await records.first().innerText(), /v1\.4\.2[\s\S]*切换周期后彩带偶尔不刷新的问题/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('install dialog', () => {
  it('installs into a ready terminal with live progress; a terminal that is not ready cannot be chosen', async () => {
    const page = await openPage();
    await page.goto(world.url('/store/kv-pivot-levels'));
    await page.locator('[data-testid=detail-install] button').first().click();
    const dialog = page.locator('[data-testid=install-dialog]');
    const blocked = dialog.locator(`[data-terminal-id="${notReadyId}"]`);
    assert.equal(await blocked.isDisabled(), true);
    assert.match(await blocked.innerText(), /暂不能安装/);
    // The first ready MT4 terminal is the target without a click.
    const mt4 = (await world.invoke('zrv_list_terminals')).filter((t) => t.platform === 'MT4');
    const firstReady = mt4.find((t) => t.installStatus === 'ready');
    assert.equal(await dialog.locator('[aria-pressed=true][data-terminal-id]').getAttribute('data-terminal-id'), firstReady.id);
    await page.keyboard.press('Escape');

    const { stages, value } = await recordStages(() =>
      installThroughDialog(page, { itemId: 'kv-pivot-levels', platform: 'MT4', terminalKey: 'mt4-ready' }),
    );
    const real = stages.filter((s) => s.indicatorId === 'kv-pivot-levels' && !s.jobId.startsWith(STAND_IN_JOB));
    const order = real.map((s) => s.stage).filter((s, i, a) => a.indexOf(s) === i);
    for (const s of ['downloading', 'verifying', 'extracting', 'deploying', 'done']) assert.ok(order.includes(s), s);
    assert.match(await value.dialog.innerText(), /MQL4\/Indicators/);

    const library = await world.invoke('zrv_list_library', { terminalId: value.target.id });
    const installed = library.find((i) => i.indicatorId === 'kv-pivot-levels');
    assert.ok(installed, 'the item is in the library');
    assert.ok(installed.deployPath.startsWith(world.programPath(value.target.dataDir)), installed.deployPath);
    assert.ok(installed.deployedFiles.length > 0);
    for (const f of installed.deployedFiles) assert.ok(existsSync(join(world.hostPath(installed.deployPath), f)), f);

    await value.dialog.getByRole('button', { name: '去我的指标' }).click();
    await page.waitForURL(/\/library/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('installing into a running terminal shows what to do', async () => {
    const target = terminal('mt4-portable');
    const running = await world.startRunningTerminal(target.installPath);
    const page = await openPage();
    try {
      await page.goto(world.url('/store/kv-spread-monitor'));
      await page.locator('[data-testid=detail-install] button').first().click();
      const dialog = page.locator('[data-testid=install-dialog]');
      await dialog.locator(`[data-terminal-id="${target.id}"]`).click();
      await dialog.locator('[data-testid=install-submit]').click();
      const toast = page.locator('[data-sonner-toast]', { hasText: RUNNING_HINT });
      await toast.waitFor({ timeout: 20000 });
      // The dialog stays on the choice so that another terminal can be tried.
      await page.waitForSelector('[data-testid=install-dialog][data-state=choosing]');
      const library = await world.invoke('zrv_list_library', { terminalId: target.id });
      assert.equal(library.some((i) => i.indicatorId === 'kv-spread-monitor'), false);
    } finally {
      await running.stop();
      await page.context().close();
    }
  });
});

/** Sends a back-end event until `shown` is on the page (each try waits a while for it). */
async function emitUntilShown(shown, name, payload, tries = 6) {
  for (let i = 1; ; ++i) {
    await world.emit(name, payload);
    try {
      await shown.waitFor({ timeout: 5000 });
      return;
    } catch (e) {
      if (i >= tries) throw e;
    }
  }
}

/** Holds a command's replies back from the page until the returned function is called. */
async function holdReply(page, command) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(`**/invoke/${command}`, async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

/** Lets the page see a command's reply changed by `change`, as if the back end had said so. */
async function alterReply(page, command, change) {
  await page.route(`**/invoke/${command}`, async (route) => {
    // The fetch goes out on a kept-alive connection of the test runner's own; one the bridge has just
    // closed as idle is retried, as the browser itself would.
    const response = await route.fetch({ maxRetries: 2 });
    await route.fulfill({ response, json: change(await response.json()) });
  });
}

/** Pictures the page cannot show: the number of images that finished loading without a picture. */
const brokenImages = (page) => page.$$eval('img', (imgs) => imgs.filter((i) => i.complete && i.naturalWidth === 0).length);

describe('pictures that cannot be shown', () => {
  it('give way to the placeholder on the cards, the detail header and the screenshots', async () => {
    const page = await openPage();
    // The maker service's pictures are refused, as when offline or blocked.
    const maker = `https://127.0.0.1:${world.maker.port}/`;
    await page.route((url) => url.href.startsWith(maker), (route) => route.abort());
    await gotoListing(page, '/store');
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-testid=store-card]')].slice(0, 4).every((c) => !c.querySelector('img')),
      null,
      { timeout: 10000 },
    );
    assert.ok((await page.locator('[data-testid=store-card] [data-testid=thumb-placeholder]').count()) >= 4);
    assert.equal(await brokenImages(page), 0);
    await shot(page, 'store-no-pictures', 'zh-CN', 'light');

    await page.goto(world.url(`/store/${DEMO_FACTS.pendingItemId}`));
    await page.locator('[data-testid=detail-screen]').waitFor({ timeout: 20000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid=detail-screen] img'), null, { timeout: 10000 });
    assert.equal(await page.locator('[data-testid=screenshot] [data-testid=thumb-placeholder]').count(), 2);
    await page.locator('[data-testid=screenshot]').first().click();
    const viewer = page.locator('[data-testid=screenshot-viewer]');
    await viewer.locator('[data-testid=thumb-placeholder]').waitFor();
    assert.equal(await brokenImages(page), 0);
    await shot(page, 'detail-no-pictures-viewer', 'zh-CN', 'light');
    await page.keyboard.press('Escape');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('long texts', () => {
  const LONG_EN = `Kelvra${'UnbrokenEnglishName'.repeat(12)}`;
  const LONG_AUTHOR = `Author${'WithAVeryLongName'.repeat(8)}`;
  const LONG_CATEGORY = `${'超长分类名称'.repeat(16)}End`;
  const HASH = '0123456789ABCDEF0123456789ABCDEF';

  for (const [lang, theme] of [['zh-CN', 'light'], ['en-US', 'dark']]) {
    it(`wrap, or are cut with the whole text as tooltip, in ${lang} ${theme}`, async () => {
      const page = await openPage(lang, theme);
      const target = terminal('mt4-ready');
      const longDir = `C:\\Users\\trader\\AppData\\Roaming\\${'Nested Folder With A Long Name\\'.repeat(6)}MetaQuotes\\Terminal\\${HASH}`;
      await alterReply(page, 'zrv_get_indicator_detail', (item) => ({ ...item, nameEn: LONG_EN, author: LONG_AUTHOR }));
      const longCategory = (m) => ({
        ...m,
        indicators: m.indicators.map((i) => (i.id === 'kv-pivot-levels' ? { ...i, category: LONG_CATEGORY } : i)),
      });
      // The page names the catalogue it holds by digest and gets a new one as {unchanged, digest, manifest}.
      await alterReply(page, 'zrv_get_manifest', (r) =>
        r.manifest ? { ...r, manifest: longCategory(r.manifest) } : r.unchanged ? r : longCategory(r),
      );
      await alterReply(page, 'zrv_list_terminals', (list) => list.map((t) => (t.id === target.id ? { ...t, dataDir: longDir } : t)));
      const inside = (inner, outer) =>
        page.evaluate(
          ([a, b]) => {
            const x = a.getBoundingClientRect();
            const y = b.getBoundingClientRect();
            return x.left >= y.left - 0.5 && x.right <= y.right + 0.5;
          },
          [inner, outer],
        );

      // The store's filter panel: the long category is one chip cut at the panel's edge.
      await gotoListing(page, '/store');
      const chip = page.locator('[data-testid=category-chips] button', { hasText: LONG_CATEGORY.slice(0, 12) });
      const panel = page.locator('.zrv-card', { has: page.locator('[data-testid=category-chips]') });
      assert.ok(await inside(await chip.elementHandle(), await panel.elementHandle()), 'the chip stays inside the panel');
      assert.equal(await chip.getAttribute('title'), LONG_CATEGORY);
      await shot(page, 'store-long-category', lang, theme);

      // The detail header: the English name wraps, the author is cut, no wrapped line begins with "·".
      await page.goto(world.url('/store/kv-pivot-levels'));
      await page.locator('[data-testid=detail-screen]').waitFor({ timeout: 20000 });
      const header = page.locator('[data-testid=detail-screen] .zrv-card').first();
      const fits = (locator) => locator.evaluate((e) => e.scrollWidth <= e.clientWidth + 0.5);
      assert.ok(await fits(page.getByTestId('detail-name-en')), 'the English name wraps inside its line');
      assert.ok(await fits(header), 'nothing runs out of the header');
      const meta = page.getByTestId('detail-meta');
      assert.ok(await meta.evaluate((m) => m.scrollWidth <= m.clientWidth + 0.5), 'the meta line does not overflow');
      const lineStarts = await meta.evaluate((m) => {
        const left = m.getBoundingClientRect().left;
        return [...m.querySelectorAll('span')]
          .filter((s) => s.textContent.trim() === '·')
          .filter((s) => s.getBoundingClientRect().left <= left + 1).length;
      });
      assert.equal(lineStarts, 0, 'a separator begins a line');
      assert.equal(await page.locator(`[data-testid=detail-meta] [title="${LONG_AUTHOR}"]`).count(), 1);
      await shot(page, 'detail-long-texts', lang, theme);

      // The install dialog: the long data folder keeps its distinguishing end in view.
      await page.locator('[data-testid=detail-install] button').first().click();
      const row = page.locator(`[data-testid=install-dialog] [data-terminal-id="${target.id}"]`);
      await row.waitFor();
      // Cut, and cut at its start: the path's end lines up with the end of its line.
      const cut = await row.getByTestId('install-terminal-path').evaluate((line) => {
        const box = line.getBoundingClientRect();
        const text = document.createRange();
        text.selectNodeContents(line);
        const whole = text.getBoundingClientRect();
        return { cut: whole.width > box.width + 0.5, endInView: Math.abs(whole.right - box.right) <= 1 };
      });
      assert.deepEqual(cut, { cut: true, endInView: true });
      assert.match(await row.locator('[title]').first().getAttribute('title'), new RegExp(`Terminal\\\\${HASH}$`));
      await shot(page, 'install-long-path', lang, theme);
      await page.keyboard.press('Escape');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

describe('dashboard', () => {
  it('counts terminals, installs and updates as the world has them, and leaves skipped updates out', async () => {
    const [terminals, library, updates] = await Promise.all([
      world.invoke('zrv_list_terminals'),
      world.invoke('zrv_list_library'),
      world.invoke('zrv_check_updates'),
    ]);
    const page = await openPage();
    // Until the terminal scan answers the card shows a stand-in, not "0 / 0".
    const release = await holdReply(page, 'zrv_list_terminals');
    await page.goto(world.url('/dashboard'));
    const value = (id) => page.locator(`[data-testid=${id}-value]`);
    await page.waitForSelector('[data-testid=kpi-terminals-value]');
    assert.equal(await value('kpi-terminals').innerText(), '— / —');
    release();
    const running = terminals.filter((t) => t.isRunning).length;
    // The three counts come from three loads that end in any order (the terminal scan is the slowest
    // under Wine): wait for all of them.
    await page.waitForFunction(
      ([n, m, t]) => document.querySelector('[data-testid=kpi-installed-value]')?.textContent === String(n) &&
        document.querySelector('[data-testid=kpi-upgrades-value]')?.textContent === String(m) &&
        document.querySelector('[data-testid=kpi-terminals-value]')?.textContent === t,
      [library.length, updates.length, `${running} / ${terminals.length}`],
    );
    assert.equal(await value('kpi-terminals').innerText(), `${running} / ${terminals.length}`);
    assert.equal(updates.length, 1);
    assert.equal(await page.locator('[data-testid=activity-item]').count(), Math.min(6, library.length));
    assert.equal(await page.locator('[data-testid=announcement]').count(), DEMO_FACTS.announcementCount);
    await page.context().close();

    // The pending update skipped at the catalogue's current version no longer counts.
    const code = byId(updates[0].indicatorId).versionCode;
    const skipped = { [`${updates[0].indicatorId}|${updates[0].terminalId}`]: code };
    const again = await openPage('zh-CN', 'light', { 'zarvio.skippedUpdates': JSON.stringify(skipped) });
    await again.goto(world.url('/dashboard'));
    await again.waitForFunction(
      (n) => document.querySelector('[data-testid=kpi-installed-value]')?.textContent === String(n),
      library.length,
    );
    assert.equal(await again.locator('[data-testid=kpi-upgrades-value]').innerText(), '0');
    assert.match(await again.locator('[data-testid=installed-summary]').innerText(), new RegExp(`${library.length}\\D+0`));
    await again.context().close();
  });
});

describe('screenshots', () => {
  const installs = {
    'zh-CN-light': ['kv-atr-bands', 'MT4', 'mt4-ready'],
    'zh-CN-dark': ['kv-news-filter', 'MT4', 'mt4-portable'],
    'en-US-light': ['kv-session-boxes', 'MT5', 'mt5-hashed'],
    'en-US-dark': ['kv-lot-calculator', 'MT5', 'mt5-logs'],
  };
  for (const lang of ['zh-CN', 'en-US']) {
    for (const theme of ['light', 'dark']) {
      it(`${lang} ${theme}`, async () => {
        const page = await openPage(lang, theme);
        await gotoListing(page, '/store');
        await shot(page, 'store', lang, theme);
        await gotoListing(page, '/ea/pro');
        await shot(page, 'store-ea-pro', lang, theme);
        await page.goto(world.url(`/store/${DEMO_FACTS.pendingItemId}`));
        await page.locator('[data-testid=detail-screen]').waitFor({ timeout: 20000 });
        await shot(page, 'detail-overview', lang, theme);
        await page.getByRole('tab').nth(1).click();
        await shot(page, 'detail-specs', lang, theme);
        await page.getByRole('tab').nth(2).click();
        await shot(page, 'detail-changelog', lang, theme);
        const [itemId, platform, terminalKey] = installs[`${lang}-${theme}`];
        const { dialog } = await installThroughDialog(page, { itemId, platform, terminalKey, lang, theme });
        if (lang === 'en-US') {
          // Apart from the catalogue's own name of the item, the success panel speaks English.
          const text = (await dialog.innerText()).replaceAll(byId(itemId).nameZh, '');
          assert.doesNotMatch(text, /[\u4e00-\u9fff]/, text);
        }
        await page.keyboard.press('Escape');
        await page.goto(world.url('/dashboard'));
        await page.locator('[data-testid=activity-item]').first().waitFor({ timeout: 20000 });
        await shot(page, 'dashboard', lang, theme);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    }
  }
});
