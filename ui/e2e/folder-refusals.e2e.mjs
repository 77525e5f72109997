// End-to-end: an install refused for a reason about a folder or file (here a file of the terminal that
// is a link where the package writes) tells the trader which one and what to do, not "detect the
// terminal again"; in both languages and both themes, the long path wrapped inside the toast.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { LOOKS, closeBrowser, openBrowser, pageTakenOver, setLook, shot } from './page-helpers.mjs';
import { DEMO_FACTS, startWorld } from './world.mjs';

const PENDING = DEMO_FACTS.pendingItemId;

let world, browser, page;
const pageErrors = [];
const term = (key) => world.terminals.find((t) => t.key === key);

before(async () => {
  world = await startWorld({ log: () => {} });
  browser = await openBrowser(world, 'refusals', pageErrors);
  page = browser.page;
});

after(async () => {
  await closeBrowser(browser);
  await world?.stop();
});

describe('an install refused for a file that is a link', () => {
  it('names the link and what to do, and changes nothing', async (t) => {
    if (world.windows) return t.skip('Wine makes no link the Windows program sees as one');
    const target = term('mt4-ready');
    const item = (await world.invoke('zrv_list_library', { terminalId: target.id })).find(
      (i) => i.indicatorId === PENDING,
    );
    assert.ok(item, 'the demo world has the item installed');
    const deployPath = world.hostPath(item.deployPath);
    // The trader's own file, put where the item keeps one of its files, as a link.
    const file = join(deployPath, item.deployedFiles[0]);
    const outside = join(world.dir, 'traders-own.ex4');
    writeFileSync(outside, "the trader's");
    rmSync(file);
    symlinkSync(outside, file);
    const shown = item.deployPath + (item.deployPath.includes('\\') ? '\\' : '/') + item.deployedFiles[0];

    for (const [language, theme] of LOOKS) {
      await setLook(world, page, language, theme);
      await page.goto(world.url(`/store/${PENDING}`));
      await pageTakenOver(page);
      await page.locator('[data-testid=detail-install] button', { hasText: 'MT4' }).click();
      const dialog = page.locator('[data-testid=install-dialog]');
      await dialog.locator(`[data-terminal-id="${target.id}"]`).click();
      await dialog.locator('[data-testid=install-submit]').click();
      const toast = page.locator('[data-sonner-toast][data-type=error]').first();
      await toast.waitFor({ timeout: 30000 });
      const text = await toast.textContent();
      assert.ok(
        text.includes(language === 'zh-CN' ? '这里有一个链接，未做任何改动' : 'A link is in the way; nothing was changed'),
        text,
      );
      assert.ok(text.includes(shown), `${text} names ${shown}`);
      assert.ok(!text.includes('重新检测终端'), text);
      await shot(page, `refusal-link-${language}-${theme}`);
      // The whole toast lies inside the window and its text inside the toast: the path wraps.
      const box = await toast.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 1280, JSON.stringify(box));
      const overflow = await toast.evaluate((el) =>
        [...el.querySelectorAll('[data-title], [data-description]')]
          .filter((c) => c.scrollWidth > c.clientWidth + 1 && c.clientWidth > 0)
          .map((c) => `${c.tagName}.${c.className} ${c.scrollWidth}>${c.clientWidth}`),
      );
      assert.deepEqual(overflow, [], 'no text is cut off in the toast');
      await page.keyboard.press('Escape');
    }

    assert.equal(readFileSync(outside, 'utf8'), "the trader's");
    const after = (await world.invoke('zrv_list_library', { terminalId: target.id })).find(
      (i) => i.indicatorId === PENDING,
    );
    assert.equal(after.version, item.version);
    assert.deepEqual(pageErrors, []);
  });
});
