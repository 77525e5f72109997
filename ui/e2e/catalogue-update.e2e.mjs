// End-to-end: a new catalogue announced while the page's first load of the catalogue is on its way, in a
// catalogue of 20,000 items. The back end answers that load from the catalogue it holds; before the
// answer reaches the page, the maker service publishes a new signed catalogue with its last items
// withdrawn, a forced refresh of the back end takes it and announces it ("zarvio://manifest/updated"),
// and only then is the old answer let through. The store's count line and the palette must come to the
// new catalogue, whether the page held nothing yet or had kept the old catalogue from an
// earlier page load (then the old answer is "unchanged").
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { closeBrowser, keptDigest, openBrowser, shot, until } from './page-helpers.mjs';
import { startWorld } from './world.mjs';

const ITEMS = 20000;
const WITHDRAWN = 40; // by each new catalogue, from its end
// How long the page may take over a step with catalogues of this size: each of them is read, drawn,
// searched and kept by the page, which on a machine busy with other builds takes a good while.
const SLOW_MS = 90000;

let world, browser, page, first;
const pageErrors = [];

before(async () => {
  world = await startWorld({ makerArgs: ['--catalogue-items', String(ITEMS)], log: () => {} });
  first = await world.invoke('zrv_get_manifest', { forceRefresh: true, knownDigest: '' });
  assert.equal(first.manifest.indicators.length, ITEMS);
  browser = await openBrowser(world, 'catalogue-update', pageErrors);
  page = browser.page;
  await browser.context.addInitScript(() => {
    localStorage.setItem('kelvra.welcome_shown', 'v2');
    // Counts the announcements the page's event stream brings; the page's own listener runs right after.
    window.__announced = 0;
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('zarvio://manifest/updated', () => (window.__announced += 1));
      }
    };
  });
});

after(async () => {
  await closeBrowser(browser);
  await world?.stop();
});

/**
 * Opens `path` and holds the back end's answer to the page's first catalogue load until a catalogue of
 * `items` items has been published, taken by the back end and announced to the page. Resolves with the
 * new catalogue, its digest and the held answer's size.
 */
async function announceDuringFirstLoad(path, items) {
  let fresh = null;
  let held = 0;
  let settle;
  const handled = new Promise((resolve, reject) => (settle = { resolve, reject }));
  let markAsked;
  const asked = new Promise((resolve) => (markAsked = resolve));
  await page.route(
    '**/invoke/zrv_get_manifest',
    async (route) => {
      markAsked();
      try {
        const answer = await route.fetch();
        held = (await answer.body()).length;
        await world.maker.publishCatalogue(items);
        fresh = await world.invoke('zrv_get_manifest', { forceRefresh: true, knownDigest: '' });
        await page.waitForFunction(() => window.__announced > 0, null, { timeout: SLOW_MS });
        await route.fulfill({ response: answer });
        settle.resolve();
      } catch (e) {
        await route.abort().catch(() => {});
        settle.reject(e);
      }
    },
    { times: 1 },
  );
  await page.goto(world.url(path));
  // A page that never asks for the catalogue fails here rather than leaving the run waiting.
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the page did not ask for the catalogue within ${SLOW_MS} ms`)), SLOW_MS);
  });
  await Promise.race([asked, late]).finally(() => clearTimeout(timer));
  await handled;
  assert.equal(fresh.manifest.indicators.length, items);
  return { ...fresh, held };
}

/** The count line's number of items (the listing's count for each platform: the largest), once it shows. */
async function countLine(p = page) {
  const text = await p.locator('[data-testid=count-line]').innerText({ timeout: SLOW_MS });
  return Math.max(...text.match(/\d[\d,]*/g).map((n) => Number(n.replaceAll(',', ''))));
}

/** The count line of `path` in a new page of the browser, which loads the catalogue anew. */
async function countOfNewPage(path) {
  const other = await browser.context.newPage();
  try {
    await other.goto(world.url(path));
    return await countLine(other);
  } finally {
    await other.close();
  }
}

/** The ids of the catalogue items that the palette lists for a search. */
async function paletteSearch(text) {
  await page.keyboard.press('Control+k');
  await page.waitForFunction(() => document.activeElement?.matches('[data-testid="command-palette"] input'));
  await page.keyboard.type(text);
  const ids = await page.$$eval('[data-entry^="ind-"]', (els) => els.map((e) => e.dataset.entry.slice(4)));
  await page.keyboard.press('Escape');
  return ids;
}

/** The digest of the catalogue the page keeps (null when none, or no page yet). */
const kept = async () => page.url().startsWith('http') && keptDigest(page);

describe('a catalogue announced during the first load', () => {
  it('replaces the catalogue of the answer on its way, with nothing kept and with the old one kept', async () => {
    let previous = first;
    const counts = [];
    for (const [round, items] of [
      ['nothing kept', ITEMS - WITHDRAWN],
      ['the old catalogue kept', ITEMS - 2 * WITHDRAWN],
    ]) {
      assert.equal((await kept()) || null, round === 'nothing kept' ? null : previous.digest, round);
      const fresh = await announceDuringFirstLoad('/store', items);
      // The old catalogue whole, or "unchanged" for the kept one.
      assert.ok(round === 'nothing kept' ? fresh.held > 1e6 : fresh.held < 1024, `${round}: ${fresh.held} bytes held`);
      // A search that finds the first withdrawn item (number `items`) and one that stays (its number
      // without the last digit): the one that stays shows that the palette has the page's catalogue.
      const withdrawn = previous.manifest.indicators[items];
      const query = String(items).slice(0, -1);
      const stays = previous.manifest.indicators[Number(query)];
      assert.ok(withdrawn.nameZh.endsWith(` ${items}`) && stays.nameZh.endsWith(` ${query}`), `${round}: names`);
      // Only the page's own request after the announcement brings the new catalogue: the answer it got
      // was the old one.
      await until(async () => {
        const listed = await paletteSearch(query);
        return listed.includes(stays.id) && !listed.includes(withdrawn.id);
      }, `${round}: ${withdrawn.id} withdrawn from the palette`, SLOW_MS);
      // The page keeps the new catalogue for its next load.
      await until(async () => (await kept()) === fresh.digest, `${round}: the new catalogue kept`, SLOW_MS);
      // The store counts what a new page counts.
      const now = await countOfNewPage('/store');
      await until(async () => (await countLine()) === now, `${round}: the count line of the new catalogue`, SLOW_MS);
      counts.push(now);
      await page.evaluate(() => document.activeElement?.blur()); // the palette gave the focus back
      await shot(page, `catalogue-announced-${round.replaceAll(' ', '-')}`);
      previous = fresh;
    }
    assert.ok(counts[1] < counts[0], `the withdrawn items include some of the store: ${counts}`);
    assert.deepEqual(pageErrors, []);
  });
});
