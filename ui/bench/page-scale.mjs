// How the page and the back end's catalogue commands scale with the catalogue: the demo world (e2e/world.mjs)
// with a catalogue grown to N items by the maker-service double (--catalogue-items N, signed with its test
// key), four terminals and a library of installed items, measured from a user's actions in headless
// Chromium. Run on demand; it is no test and asserts nothing.
//
//   node ui/bench/page-scale.mjs <zarvio_shell> [--items 2000,20000] [--runs 3] [--installed 200]
//                                [--maker <zarvio_maker_service>] [--json out.json] [--no-page]
//
// An action is timed in the page from the moment it is triggered (a click dispatched in the page, or a
// key's own event time stamp) to the last change of the document's body before it stays quiet for QUIET_MS, so
// a long task that blocks the page counts in full; a typed key counts until the last change, before the
// next key, inside the palette or the matrix it was typed into. Every figure is the median of --runs
// runs. Beside the
// times: the long tasks, Chromium's script / layout / style time (CDP Performance.getMetrics) and the
// back-end calls the action made through the page's channel (count, bytes, slowest). The first page
// load also gives the time from the end of its catalogue reply (resource timing's responseEnd of the
// first zrv_get_manifest) to the frame that paints the first store card. Each session ends with two more
// page loads in the same browser profile (the store, the matrix), where the page has the catalogue it
// kept from its first load.
/* global process, console, Buffer, setTimeout, requestAnimationFrame, window, document, localStorage, addEventListener, MutationObserver, PerformanceObserver */
import { readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { cpus, loadavg } from 'node:os';
import { performance } from 'node:perf_hooks';
import { resolve } from 'node:path';

import { chromium } from 'playwright-core';

import { BROWSER_ARGS, growLibrary, startWorld } from '../e2e/world.mjs';

const CHROMIUM = process.env.ZRV_CHROMIUM ?? '/usr/bin/chromium';
const QUIET_MS = 300; // the document counts as settled after this long without a change
const SETTLE_LIMIT_MS = 60_000;
const KEY_DELAY_MS = 120; // between typed keys, about a quick typist
const PALETTE_QUERY = 'trend';
const MATRIX_QUERY = 'ribbon';

function parseArgs(argv) {
  const opts = { items: [2000, 20000], runs: 3, installed: 200, maker: undefined, json: undefined, page: true };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--items') opts.items = value().split(',').map((n) => Number.parseInt(n, 10));
    else if (a === '--runs') opts.runs = Number.parseInt(value(), 10);
    else if (a === '--installed') opts.installed = Number.parseInt(value(), 10);
    else if (a === '--maker') opts.maker = resolve(value());
    else if (a === '--json') opts.json = resolve(value());
    else if (a === '--no-page') opts.page = false;
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else rest.push(a);
  }
  if (rest.length !== 1 || opts.items.some((n) => !(n > 0)) || !(opts.runs > 0)) {
    throw new Error(
      'usage: node ui/bench/page-scale.mjs <zarvio_shell> [--items 2000,20000] [--runs 3] [--installed 200] ' +
        '[--maker <zarvio_maker_service>] [--json out.json] [--no-page]',
    );
  }
  opts.shell = resolve(rest[0]);
  return opts;
}

const median = (xs) => {
  const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

// ---- the page side: what is installed before any script of the page runs ----

// window.__bench: DOM changes with their times, long tasks, and waiting for the document to settle.
function pageProbe({ quietMs, limitMs }) {
  const state = { lastChange: 0, changes: [], root: null, longTasks: [], keys: [], paints: new Map(), firstCard: NaN, firstCardPainted: NaN };
  const start = () => {
    new MutationObserver((records) => {
      const t = performance.now();
      // Only what is drawn counts: the document's head (the scripts of other screens fetched ahead) and
      // the root element's own attributes change later for reasons of their own.
      if (!records.some((r) => document.body?.contains(r.target))) return;
      state.lastChange = t;
      // While keys are typed only the changes inside the part of the page they act on are theirs: the
      // status bar, say, may change meanwhile for reasons of its own.
      const root = state.root && document.querySelector(state.root);
      if (!root || records.some((r) => root.contains(r.target))) state.changes.push(t);
      // The first store card in the document, and the end of the frame that paints it: an animation
      // frame callback runs just before a paint, a task queued from it just after.
      if (Number.isNaN(state.firstCard) && document.querySelector('[data-testid=store-card]')) {
        state.firstCard = t;
        requestAnimationFrame(() => setTimeout(() => (state.firstCardPainted = performance.now()), 0));
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  };
  if (document.documentElement) start();
  else document.addEventListener('readystatechange', start, { once: true });
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) state.longTasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    /* no long-task timing in this browser */
  }
  try {
    // Event timing: from a key's time stamp to the paint of the frame after its handlers (in 8 ms steps;
    // only events of at least 16 ms are reported).
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.name === 'keydown' || e.name === 'keypress' || e.name === 'keyup') {
          state.paints.set(e.startTime, Math.max(state.paints.get(e.startTime) ?? 0, e.duration));
        }
      }
    }).observe({ type: 'event', durationThreshold: 16, buffered: true });
  } catch {
    /* no event timing in this browser */
  }
  // A key's own time stamp is when the browser received it, so the time it waits behind a busy page counts.
  addEventListener('keydown', (e) => state.keys.push([e.key, e.timeStamp]), true);

  window.__bench = {
    now: () => performance.now(),
    mark(root = null) {
      state.changes = [];
      state.root = root;
      state.keys = [];
      return performance.now();
    },
    /** Clicks the first element of `selector` (its nth match) right after marking the time. */
    click(selector, nth = 0) {
      const el = document.querySelectorAll(selector)[nth];
      if (!el) throw new Error(`no element ${selector} [${nth}]`);
      const t0 = this.mark();
      el.click();
      return t0;
    },
    /**
     * Resolves once `ready` (a selector, if any) matches and then nothing changed for quietMs, with the
     * last change time (t0 when nothing changed). A screen whose code still loads changes nothing for a
     * while, so without `ready` it would count as settled at once.
     */
    settle(t0, ready) {
      return new Promise((done) => {
        const check = () => {
          if (ready && !document.querySelector(ready) && performance.now() - t0 <= limitMs) {
            setTimeout(check, 10);
            return;
          }
          const now = performance.now();
          const last = Math.max(t0, state.lastChange);
          if (now - last >= quietMs || now - t0 > limitMs) {
            done({ at: last, timedOut: now - t0 > limitMs });
          } else setTimeout(check, Math.min(50, quietMs - (now - last) + 1));
        };
        setTimeout(check, 0);
      });
    },
    /**
     * The first start's catalogue: when the page had the whole reply of its first zrv_get_manifest
     * (resource timing's responseEnd) and how long after that the first store card was painted.
     */
    catalogueToCards() {
      const reply = performance.getEntriesByType('resource').find((e) => e.name.includes('/invoke/zrv_get_manifest'));
      const end = reply ? reply.responseEnd : NaN;
      return { replyEnd: end, firstCard: state.firstCard - end, painted: state.firstCardPainted - end };
    },
    longTaskMs(t0, t1) {
      return state.longTasks.filter(([s]) => s >= t0 - 1 && s <= t1).reduce((sum, [, d]) => sum + d, 0);
    },
    /** Per key typed since mark(): the time from the key to the paint after it (under 16 ms: 16). */
    keyPaints() {
      return state.keys.map(([, at]) => {
        let worst = 16;
        for (const [t, d] of state.paints) if (Math.abs(t - at) < 1) worst = Math.max(worst, d);
        return worst;
      });
    },
    /** Per key typed since mark(): the time from the key to the last change before the next key. */
    keyLatencies(end) {
      const keys = state.keys;
      return keys.map(([, at], i) => {
        const next = i + 1 < keys.length ? keys[i + 1][1] : end;
        const own = state.changes.filter((c) => c >= at && c <= next);
        return own.length ? own[own.length - 1] - at : 0;
      });
    },
  };
}

// ---- one page session ----

class Session {
  constructor(world, browser) {
    this.world = world;
    this.browser = browser;
    this.calls = []; // back-end calls through the page's channel, in order of completion
  }

  async open() {
    this.context = await this.browser.newContext({ viewport: { width: 1440, height: 900 } });
    await this.context.addInitScript(() => {
      localStorage.setItem('kelvra.welcome_shown', 'v2');
      localStorage.setItem('zarvio.language', 'zh-CN');
    });
    await this.world.snoozeSelfUpdate(this.context);
    await this.context.addInitScript(pageProbe, { quietMs: QUIET_MS, limitMs: SETTLE_LIMIT_MS });
    this.page = await this.context.newPage();
    this.page.on('pageerror', (e) => process.stderr.write(`[page] ${e.message}\n`));
    this.page.on('requestfinished', (req) => void this.record(req));
    this.cdp = await this.context.newCDPSession(this.page);
    await this.cdp.send('Performance.enable');
  }

  async record(req) {
    const m = /\/invoke\/([^/?]+)/.exec(req.url());
    if (!m) return;
    const timing = req.timing();
    let bytes = 0;
    try {
      bytes = (await req.sizes()).responseBodySize;
    } catch {
      /* the page went away */
    }
    this.calls.push({ cmd: decodeURIComponent(m[1]), ms: timing.responseEnd, bytes });
  }

  async metrics() {
    const { metrics } = await this.cdp.send('Performance.getMetrics');
    const get = (name) => (metrics.find((x) => x.name === name)?.value ?? 0) * 1000;
    return { script: get('ScriptDuration'), layout: get('LayoutDuration'), style: get('RecalcStyleDuration') };
  }

  async heapMb() {
    await this.cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await this.cdp.send('Runtime.getHeapUsage');
    return usedSize / (1 << 20);
  }

  /** Runs `trigger` (which returns the page time it started at) and measures until the page settles. */
  async measure(trigger, ready, { newDocument = false } = {}) {
    const callsBefore = this.calls.length;
    // A new document starts its counters from zero.
    const m0 = newDocument ? { script: 0, layout: 0, style: 0 } : await this.metrics();
    const t0 = await trigger();
    const { at, timedOut } = await this.page.evaluate(([t, r]) => window.__bench.settle(t, r), [t0, ready]);
    const m1 = await this.metrics();
    const longTask = await this.page.evaluate(([a, b]) => window.__bench.longTaskMs(a, b), [t0, at]);
    await new Promise((r) => setTimeout(r, 50)); // let the last request events arrive
    const calls = this.calls.slice(callsBefore);
    return {
      ms: at - t0,
      timedOut,
      longTask,
      script: m1.script - m0.script,
      layout: m1.layout - m0.layout,
      style: m1.style - m0.style,
      calls: calls.length,
      bytes: calls.reduce((s, c) => s + c.bytes, 0),
      slowestCall: calls.reduce((s, c) => Math.max(s, c.ms), 0),
      cmds: calls.reduce((m, c) => ({ ...m, [c.cmd]: (m[c.cmd] ?? 0) + 1 }), {}),
    };
  }

  click(selector, nth = 0, ready = undefined) {
    return this.measure(() => this.page.evaluate(([s, n]) => window.__bench.click(s, n), [selector, nth]), ready);
  }

  /** A page load: from the start of navigation (page time 0) until `selector` shows and the page settles. */
  async load(path, selector) {
    return this.measure(async () => {
      await this.page.goto(this.world.url(path), { waitUntil: 'commit' });
      await this.page.waitForFunction(() => window.__bench !== undefined);
      return 0;
    }, selector, { newDocument: true });
  }

  /** Types `text` into the focused field with a delay per key; gives the whole and the per-key times. */
  /** Types `text` key by key; a key's changes are those inside `root` (a selector). */
  async type(text, root) {
    const t0 = await this.page.evaluate((r) => window.__bench.mark(r), root);
    await this.page.keyboard.type(text, { delay: KEY_DELAY_MS });
    const { at } = await this.page.evaluate((t) => window.__bench.settle(t), t0);
    // Event timing reports a little after the paint.
    await new Promise((r) => setTimeout(r, 200));
    const keys = await this.page.evaluate((end) => window.__bench.keyLatencies(end), at);
    const paints = await this.page.evaluate(() => window.__bench.keyPaints());
    return {
      total: at - t0,
      perKey: median(keys),
      worstKey: Math.max(0, ...keys),
      paintPerKey: median(paints),
      worstPaint: Math.max(0, ...paints),
    };
  }

  async close() {
    await this.context?.close();
  }
}

// ---- the world ----

// One call through the test bridge, timed to its last byte. Plain node:http with the body kept as bytes:
// fetch() spends longer decoding a reply of megabytes than the back end takes to send it.
function bridgeCall(world, name, args) {
  return new Promise((done, fail) => {
    const body = JSON.stringify(args);
    const t0 = performance.now();
    const req = request(
      `${world.base}invoke/${name}`,
      {
        method: 'POST',
        headers: { 'X-Bridge-Token': world.token, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const ms = performance.now() - t0;
          const bytes = chunks.reduce((n, c) => n + c.length, 0);
          if (res.statusCode !== 200) fail(new Error(`${name}: HTTP ${res.statusCode} ${Buffer.concat(chunks).toString().slice(0, 200)}`));
          else done({ ms, bytes });
        });
        res.on('error', fail);
      },
    );
    req.on('error', fail);
    req.end(body);
  });
}

// Times of a back-end command called directly through the test bridge (no page): median ms and bytes.
async function commandTimes(world, name, args, runs) {
  const times = [];
  let bytes = 0;
  for (let i = 0; i < runs; i++) {
    const r = await bridgeCall(world, name, args);
    times.push(r.ms);
    bytes = r.bytes;
  }
  return { ms: median(times), bytes };
}

async function measureBackEnd(world, runs) {
  const out = {};
  out['zrv_get_manifest forced'] = await commandTimes(world, 'zrv_get_manifest', { forceRefresh: true }, runs);
  out['zrv_get_manifest plain, first'] = await commandTimes(world, 'zrv_get_manifest', {}, 1);
  out['zrv_get_manifest plain'] = await commandTimes(world, 'zrv_get_manifest', {}, runs + 2);
  // With the digest of the catalogue held (a back end without digests answers the whole catalogue).
  const first = await world.invoke('zrv_get_manifest', { knownDigest: '' });
  if (first && typeof first.digest === 'string') {
    out['zrv_get_manifest knownDigest'] = await commandTimes(world, 'zrv_get_manifest', { knownDigest: first.digest }, runs + 2);
  }
  out.zrv_check_updates = await commandTimes(world, 'zrv_check_updates', {}, runs);
  out.zrv_list_library = await commandTimes(world, 'zrv_list_library', {}, runs);
  return out;
}

const ACTIONS = [
  'store listing (page load)',
  'store listing (page reload)',
  'matrix (page reload)',
  'store listing (in app)',
  'sort change',
  'category chip on',
  'category chip off',
  'platform MT5 on',
  'platform MT5 off',
  'palette open (Ctrl+K)',
  'item detail open',
  'matrix shown',
  'update centre shown',
  'library shown',
  'dashboard shown',
];
const TYPING = ['palette search', 'matrix search'];

async function measurePage(world, browser) {
  const s = new Session(world, browser);
  await s.open();
  const r = {};
  try {
    // The sidebar's links, by the screen each one shows.
    const nav = (to, ready) => s.click(`a[href="${to}"]`, 0, ready);
    r['store listing (page load)'] = await s.load('/store', '[data-testid=count-line]');
    const first = await s.page.evaluate(() => window.__bench.catalogueToCards());
    r['store listing after the catalogue reply'] = { ms: first.painted, inDocument: first.firstCard, replyEnd: first.replyEnd };
    r['heap after store (MB)'] = await s.heapMb();
    await nav('/dashboard', '[data-testid=dashboard]');
    r['store listing (in app)'] = await nav('/store', '[data-testid=count-line]');
    r['sort change'] = await s.click('[data-testid=sort-chips] button', 1);
    await s.click('[data-testid=sort-chips] button', 0);
    r['category chip on'] = await s.click('[data-testid=category-chips] button', 1);
    r['category chip off'] = await s.click('[data-testid=category-chips] button', 1);
    r['platform MT5 on'] = await s.click('[data-testid=platform-toggle] button', 1);
    r['platform MT5 off'] = await s.click('[data-testid=platform-toggle] button', 1);

    r['palette open (Ctrl+K)'] = await s.measure(async () => {
      const t0 = await s.page.evaluate(() => window.__bench.mark());
      await s.page.keyboard.press('Control+k');
      return t0;
    }, '[data-testid=command-palette]');
    await s.page.locator('[data-testid=command-palette] input').focus();
    r['palette search'] = await s.type(PALETTE_QUERY, '[data-testid=command-palette]');
    await s.page.keyboard.press('Escape');

    r['item detail open'] = await s.click('[data-testid=store-card] a, [data-testid=store-card]', 0, '[data-testid=detail-screen]');
    r['matrix shown'] = await nav('/matrix', '[data-testid=matrix-grid]');
    await s.page.locator('[data-testid=matrix-search]').focus();
    r['matrix search'] = await s.type(MATRIX_QUERY, '[data-testid=matrix-screen]');
    r['update centre shown'] = await nav('/upgrades', '[data-testid=upgrades-screen]');
    r['library shown'] = await nav('/library', '[data-testid=library-screen]');
    r['dashboard shown'] = await nav('/dashboard', '[data-testid=dashboard]');
    r['heap at the end (MB)'] = await s.heapMb();
    // Page loads in the same browser profile: the page has the catalogue it kept from the loads before.
    r['store listing (page reload)'] = await s.load('/store', '[data-testid=count-line]');
    r['heap after reloads (MB)'] = await s.heapMb();
    r['matrix (page reload)'] = await s.load('/matrix', '[data-testid=matrix-grid]');
  } finally {
    await s.close();
  }
  return r;
}

// ---- report ----

const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : '–');
const kb = (b) => (b >= 1 << 20 ? `${(b / (1 << 20)).toFixed(2)} MB` : `${(b / 1024).toFixed(1)} KB`);

function pad(rows) {
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => String(r[c]).length)));
  return rows.map((r) => r.map((x, c) => (c === 0 ? String(x).padEnd(widths[c]) : String(x).padStart(widths[c]))).join('  ')).join('\n');
}

// The larger catalogue's figure against the smaller's (first and last size), as one cell; none for one size.
function ratioCells(ns) {
  return (values) => {
    if (ns.length < 2) return [];
    const [a, b] = [values[0], values[values.length - 1]];
    return [Number.isFinite(a) && Number.isFinite(b) && a > 0 ? `${(b / a).toFixed(1)}x` : '–'];
  };
}

function report(results, opts, loads) {
  const ns = results.map((r) => r.items);
  const ratio = ratioCells(ns);
  const ratioHead = ns.length < 2 ? [] : [`ratio ${ns[ns.length - 1]}/${ns[0]}`];
  const lines = [];
  const cpu = cpus();
  lines.push(`machine: ${cpu[0]?.model ?? '?'}, ${cpu.length} cores; loadavg ${loads.map((l) => l.map((x) => x.toFixed(2)).join(' ')).join(' -> ')}`);
  lines.push(`runs per figure: ${opts.runs} (median); installed items: ${opts.installed}; settled = ${QUIET_MS} ms without a DOM change`);
  lines.push('');
  if (Object.keys(results[0].page).length === 0) return [...lines, backEndTable(results, ns)].join('\n');
  const head = ['page action (ms to settled)', ...ns.map((n) => `${n} items`), ...ratioHead, ...ns.map((n) => `long/script/layout+style @${n}`), ...ns.map((n) => `ipc @${n}`)];
  const rows = [head];
  for (const a of ACTIONS) {
    const per = results.map((r) => r.page[a]);
    rows.push([
      a,
      ...per.map((p) => fmt(p?.ms)),
      ...ratio(per.map((p) => p?.ms)),
      ...per.map((p) => `${fmt(p?.longTask)}/${fmt(p?.script)}/${fmt((p?.layout ?? NaN) + (p?.style ?? NaN))}`),
      ...per.map((p) => (p && p.calls ? `${p.calls}× ${kb(p.bytes)} ≤${fmt(p.slowestCall)} ms` : '–')),
    ]);
  }
  for (const a of TYPING) {
    const per = results.map((r) => r.page[a]);
    rows.push([`${a}: per key`, ...per.map((p) => fmt(p?.perKey)), ...ratio(per.map((p) => p?.perKey)), ...per.map((p) => `worst key ${fmt(p?.worstKey)}`), ...per.map((p) => `typed+settled ${fmt(p?.total)}`)]);
    rows.push([`${a}: key to paint`, ...per.map((p) => fmt(p?.paintPerKey)), ...ratio(per.map((p) => p?.paintPerKey)), ...per.map((p) => `worst ${fmt(p?.worstPaint)}`), ...per.map(() => '')]);
  }
  {
    const per = results.map((r) => r.page['store listing after the catalogue reply']);
    rows.push([
      'first start: catalogue reply end -> first cards painted',
      ...per.map((p) => fmt(p?.ms)),
      ...ratio(per.map((p) => p?.ms)),
      ...per.map((p) => `in document ${fmt(p?.inDocument)}`),
      ...per.map((p) => `reply end at ${fmt(p?.replyEnd)}`),
    ]);
  }
  for (const h of ['heap after store (MB)', 'heap at the end (MB)', 'heap after reloads (MB)']) {
    const mb = results.map((r) => r.page[h]);
    rows.push([`page JS heap, ${h.replace(' (MB)', '')} (MB)`, ...mb.map((v) => fmt(v, 1)), ...ratio(mb), ...ns.map(() => ''), ...ns.map(() => '')]);
  }
  lines.push(pad(rows));
  lines.push('');
  lines.push(backEndTable(results, ns));
  lines.push('');
  lines.push('calls through the page channel per action (last run):');
  for (const r of results) {
    for (const a of ACTIONS) {
      const cmds = Object.entries(r.page[a]?.cmds ?? {});
      if (cmds.length) lines.push(`  @${r.items} ${a}: ${cmds.map(([c, n]) => `${c}×${n}`).join(', ')}`);
    }
  }
  return lines.join('\n');
}

function backEndTable(results, ns) {
  const ratio = ratioCells(ns);
  const ratioHead = ns.length < 2 ? [] : [`ratio ${ns[ns.length - 1]}/${ns[0]}`];
  const cmds = [...new Set(results.flatMap((r) => Object.keys(r.backEnd)))];
  const rows = [['back-end command via the bridge', ...ns.map((n) => `ms @${n}`), ...ratioHead, ...ns.map((n) => `reply @${n}`)]];
  for (const c of cmds) {
    const ms = results.map((r) => r.backEnd[c]?.ms);
    rows.push([c, ...ms.map((v) => fmt(v, 1)), ...ratio(ms), ...results.map((r) => (r.backEnd[c] ? kb(r.backEnd[c].bytes) : '–'))]);
  }
  // The back end's memory: at rest before its first catalogue, and its peak over the first (full) load.
  if (results.some((r) => r.memory)) {
    const per = results.map((r) => r.memory);
    const cell = (f) => per.map((m) => (m ? f(m) : '–'));
    const perByte = per.map((m) => (m ? (m.peakKb - m.restKb) * 1024 / m.catalogueBytes : NaN));
    rows.push(['back end at rest (MB)', ...cell((m) => fmt(m.restKb / 1024, 1)), ...ratio(per.map((m) => m?.restKb)), ...ns.map(() => '')]);
    rows.push(['back end peak over the first load (MB)', ...cell((m) => fmt(m.peakKb / 1024, 1)), ...ratio(per.map((m) => m?.peakKb)), ...ns.map(() => '')]);
    rows.push(['  peak above rest, bytes per catalogue byte', ...perByte.map((v) => fmt(v, 2)), ...ratio(perByte), ...ns.map(() => '')]);
  }
  return pad(rows);
}

// The back end's resident size and its peak so far (kB), from /proc (Linux only; null elsewhere).
function backEndMemory(world) {
  try {
    const status = readFileSync(`/proc/${world.bridge.pid}/status`, 'utf8');
    const field = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)?.[1]);
    const rss = field('VmRSS');
    const hwm = field('VmHWM');
    return Number.isFinite(rss) && Number.isFinite(hwm) && !world.windows ? { rss, hwm } : null;
  } catch {
    return null;
  }
}

// Medians over runs, field by field.
function combine(runs) {
  const out = {};
  for (const key of Object.keys(runs[0])) {
    const vals = runs.map((r) => r[key]).filter((v) => v !== undefined);
    if (typeof vals[0] === 'number') out[key] = median(vals);
    else {
      out[key] = {};
      for (const f of Object.keys(vals[0])) {
        out[key][f] = typeof vals[0][f] === 'number' ? median(vals.map((v) => v[f])) : vals[vals.length - 1][f];
      }
    }
  }
  return out;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const loads = [loadavg()];
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_ARGS] });
  const results = [];
  try {
    for (const items of opts.items) {
      process.stderr.write(`page-scale: ${items} items\n`);
      const log = [];
      const world = await startWorld({
        shell: opts.shell,
        makerService: opts.maker,
        makerArgs: ['--catalogue-items', String(items)],
        log: (t) => log.push(String(t)),
      });
      try {
        const rest = backEndMemory(world);
        const manifest = await world.invoke('zrv_get_manifest', { forceRefresh: true });
        const loaded = backEndMemory(world);
        if (manifest.indicators.length !== items) {
          throw new Error(`the service serves ${manifest.indicators.length} items, not ${items} (a maker service without --catalogue-items?)`);
        }
        const installed = growLibrary(world, manifest, opts.installed);
        const backEnd = await measureBackEnd(world, opts.runs);
        const pages = [];
        for (let i = 0; opts.page && i < opts.runs; i++) {
          process.stderr.write(`page-scale: ${items} items, run ${i + 1}/${opts.runs}\n`);
          pages.push(await measurePage(world, browser));
        }
        const bytes = Buffer.byteLength(JSON.stringify(manifest));
        const memory = rest && loaded ? { restKb: rest.rss, peakKb: loaded.hwm, catalogueBytes: bytes } : null;
        results.push({ items, installed, bytes, memory, backEnd, page: pages.length ? combine(pages) : {} });
      } catch (e) {
        process.stderr.write(log.slice(-20).join(''));
        throw e;
      } finally {
        await world.stop();
      }
      loads.push(loadavg());
    }
  } finally {
    await browser.close();
  }
  console.log(report(results, opts, loads));
  console.log(`catalogue sizes: ${results.map((r) => `${r.items} items = ${kb(r.bytes)}`).join(', ')}`);
  if (opts.json) writeFileSync(opts.json, JSON.stringify({ machine: cpus()[0]?.model, cores: cpus().length, loads, results }, null, 2));
}

main().catch((e) => {
  process.stderr.write(`page-scale: ${e.stack ?? e}\n`);
  process.exit(1);
});
