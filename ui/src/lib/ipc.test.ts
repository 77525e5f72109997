import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CommandApi } from './commands';
import { normalize_error } from './errors';
import { EVENTS, EventApi } from './events';
import { LARGE_REPLY_BYTES, in_desktop_shell, invoke_command, reset_client_for_tests, transport } from './ipc';
import { default_manifest_url } from './build';
import { WINDOW_ACTIONS, window_action } from './window';
import { memory_storage } from '../test/fake_shell';

type Posted = { id: number; cmd: string; args: Record<string, unknown> };

interface FakeWindow {
  __ZRV_NATIVE__?: {
    post: (text: string) => void;
    reply?: (id: number, ok: boolean, value: unknown) => void;
    event?: (name: string, payload: unknown) => void;
  };
  location: { search: string; origin: string; href: string };
  sessionStorage?: Storage;
  open?: (...a: unknown[]) => unknown;
}

function setWindow(w: FakeWindow) {
  vi.stubGlobal('window', w);
}

/** A native shell double: records posts, answers on demand. */
function nativeShell() {
  const posted: Posted[] = [];
  const w: FakeWindow = {
    __ZRV_NATIVE__: { post: (text: string) => void posted.push(JSON.parse(text)) },
    location: { search: '', origin: 'zrv://app', href: 'zrv://app/' },
  };
  setWindow(w);
  const native = w.__ZRV_NATIVE__!;
  return {
    posted,
    native,
    reply: (id: number, ok: boolean, value: unknown) => native.reply!(id, ok, value),
    event: (name: string, payload: unknown) => native.event!(name, payload),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => reset_client_for_tests());
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// The back end's command names, from its one list (commands/command_list.hpp).
function backEndCommands(): string[] {
  const list = readFileSync(
    fileURLToPath(new URL('../../../apps/shell/src/commands/command_list.hpp', import.meta.url)),
    'utf8',
  );
  return [...list.matchAll(/^\s*X\((zrv_[a-z0-9_]+), [a-z_]+\)/gm)].map((m) => m[1]);
}

// A back-end header of names (core/event_names.hpp, core/window_actions.hpp): the values of its
// string constants, and the values an array of them lists.
function backEndHeader(header: string) {
  const text = readFileSync(
    fileURLToPath(new URL(`../../../apps/shell/src/core/${header}`, import.meta.url)),
    'utf8',
  );
  const constants = new Map(
    [...text.matchAll(/^inline constexpr std::string_view (k\w+) = "([^"]*)";$/gm)].map((m) => [m[1], m[2]]),
  );
  const list = (name: string): string[] => {
    const body = new RegExp(`\\b${name} = \\{([^}]*)\\}`).exec(text)?.[1];
    if (body === undefined) throw new Error(`${header} has no list ${name}`);
    return body
      .split(',')
      .map((k) => k.trim())
      .filter(Boolean)
      .map((k) => constants.get(k) ?? `not a constant: ${k}`);
  };
  return { names: [...constants.values()], list };
}

const sorted = (a: readonly string[]) => [...a].sort();

// The argument shapes a slip would break unnoticed: defaults, parameters left out, the order of two
// texts, and values wrapped in an object of their own.
const shapes: Array<[keyof typeof CommandApi, unknown[], Record<string, unknown>]> = [
  ['tailTerminalLogs', ['t1'], { terminalId: 't1' }],
  ['tailTerminalLogs', ['t1', 2, 80], { terminalId: 't1', maxFiles: 2, perFileLines: 80 }],
  ['listLibrary', [], {}],
  ['listLibrary', ['t1'], { terminalId: 't1' }],
  ['installMetaQuotesTerminal', ['MT5'], { platform: 'MT5', silent: false }],
  ['getManifest', [], { forceRefresh: false }],
  ['openWebUrl', ['https://x'], { url: 'https://x', withSso: false }],
  ['getLogs', [], { lines: 200 }],
  ['recordTelemetryEvent', ['k'], { kind: 'k', data: {} }],
  ['pruneBackups', [0], { olderThanDays: 0 }],
  ['setTerminalDataDir', ['t1', 'D:/d'], { terminalId: 't1', dataDir: 'D:/d' }],
  ['checkInstallConflicts', ['i1', 't1'], { indicatorId: 'i1', targetTerminalId: 't1' }],
  ['installIndicator', ['i1', 't1'], { indicatorId: 'i1', targetTerminalId: 't1' }],
  ['ssoLogin', ['u', 'p'], { username: 'u', password: 'p' }],
  ['sendTestNotification', ['t', 'b'], { title: 't', body: 'b' }],
  ['updateSettings', [{ theme: 'dark' }], { patch: { theme: 'dark' } }],
  ['calcMargin', [{ a: 3 }], { input: { a: 3 } }],
];

describe('CommandApi', () => {
  it('has one method for each back-end command and calls no other', () => {
    const backEnd = backEndCommands();
    expect(backEnd.length).toBeGreaterThan(0);
    const shell = nativeShell();
    for (const method of Object.values(CommandApi)) void (method as (...a: unknown[]) => Promise<unknown>)();
    const called = shell.posted.map((p) => p.cmd);
    expect(called).toHaveLength(Object.keys(CommandApi).length);
    expect([...called].sort()).toEqual([...backEnd].sort());
  });

  it.each(shapes)('%s(%j) sends %j', async (method, args, sent) => {
    const shell = nativeShell();
    const fn = CommandApi[method] as (...a: unknown[]) => Promise<unknown>;
    const call = fn(...args);
    expect(shell.posted).toHaveLength(1);
    expect(shell.posted[0].args).toStrictEqual(sent);
    shell.reply(shell.posted[0].id, true, null);
    await expect(call).resolves.toBeNull();
  });
});

describe('names shared with the back end', () => {
  it('listens to the events the back end lists for the page, and that list names every event', () => {
    const events = backEndHeader('event_names.hpp');
    expect(events.names.length).toBeGreaterThan(0);
    expect(sorted(events.list('kEventNames'))).toEqual(sorted(events.names));
    expect(sorted(Object.values(EVENTS))).toEqual(sorted(events.list('kPageEvents')));
  });

  it('calls the window actions the back end grants the page, and the mock bridge grants them all', () => {
    const actions = backEndHeader('window_actions.hpp');
    expect(actions.names.length).toBeGreaterThan(0);
    expect(sorted(actions.list('kWindowActions'))).toEqual(sorted(actions.names));
    expect(sorted(WINDOW_ACTIONS)).toEqual(sorted(actions.list('kPageWindowActions')));
    const mock = readFileSync(fileURLToPath(new URL('../../e2e/mock-bridge.mjs', import.meta.url)), 'utf8');
    const granted = [...mock.matchAll(/'plugin:window\|([a-z_]+)'/g)].map((m) => m[1]);
    expect(sorted(granted)).toEqual(sorted(actions.list('kWindowActions')));
  });
});

describe('native transport', () => {
  it('matches replies to calls by id, in any order, and attaches reply/event', async () => {
    const shell = nativeShell();
    expect(transport()).toBe('native');
    expect(in_desktop_shell()).toBe(true);
    const a = CommandApi.ping();
    const b = CommandApi.getSettings();
    expect(typeof shell.native.reply).toBe('function');
    expect(typeof shell.native.event).toBe('function');
    const [pa, pb] = shell.posted;
    expect(pa.id).not.toBe(pb.id);
    shell.reply(pb.id, true, { language: 'zh-CN' });
    shell.reply(pa.id, true, { name: 'Kelvra工具箱' });
    await expect(a).resolves.toEqual({ name: 'Kelvra工具箱' });
    await expect(b).resolves.toEqual({ language: 'zh-CN' });
    // A second reply for the same id changes nothing.
    expect(() => shell.reply(pa.id, false, 'late')).not.toThrow();
  });

  it('does not take a reply meant for the page before a reload', async () => {
    const shell = nativeShell();
    void CommandApi.ping();
    const old_id = shell.posted[0].id;
    reset_client_for_tests(); // the page reloads; the first call is still running in the back end
    const shell2 = nativeShell();
    const fresh = CommandApi.getSettings();
    expect(shell2.posted[0].id).not.toBe(old_id);
    shell2.reply(old_id, true, { stale: true });
    shell2.reply(shell2.posted[0].id, true, { language: 'en-US' });
    await expect(fresh).resolves.toEqual({ language: 'en-US' });
  });

  it('rejects with the back end\'s error object or the shell\'s text', async () => {
    const shell = nativeShell();
    const err = { code: 'AUTH.UNAUTHORIZED', message: 'AUTH.UNAUTHORIZED', details: null, recoverable: true };
    const a = CommandApi.ssoGetMe();
    const b = invoke_command('zrv_nope');
    shell.reply(shell.posted[0].id, false, err);
    shell.reply(shell.posted[1].id, false, 'Command zrv_nope not found');
    const ea = await a.catch((e) => e);
    expect(normalize_error(ea)).toBe(err);
    expect(normalize_error(await b.catch((e) => e))).toEqual({
      code: 'SYSTEM.INTERNAL',
      message: 'Command zrv_nope not found',
      recoverable: false,
    });
  });

  it('rejects when posting throws', async () => {
    setWindow({
      __ZRV_NATIVE__: {
        post: () => {
          throw new Error('gone');
        },
      },
      location: { search: '', origin: '', href: '' },
    });
    await expect(CommandApi.ping()).rejects.toThrow('gone');
  });

  it('listens through the shell, delivers payloads and unlistens', async () => {
    const shell = nativeShell();
    const got: unknown[] = [];
    const p = EventApi.onToast((e) => got.push(e));
    expect(shell.posted[0]).toMatchObject({ cmd: 'plugin:event|listen', args: { event: 'zarvio://toast' } });
    shell.reply(shell.posted[0].id, true, 7);
    const unlisten = await p;
    shell.event('zarvio://toast', { level: 'info', message: 'hi' });
    shell.event('zarvio://download/retry', { jobId: 'x' }); // not listened to: ignored
    expect(got).toEqual([{ level: 'info', message: 'hi' }]);
    unlisten();
    expect(shell.posted[1]).toMatchObject({
      cmd: 'plugin:event|unlisten',
      args: { event: 'zarvio://toast', eventId: 7 },
    });
    shell.event('zarvio://toast', { level: 'info', message: 'again' });
    expect(got).toHaveLength(1);
  });

  it('rejects a refused listen registration and never calls its handler', async () => {
    const shell = nativeShell();
    const handler = vi.fn();
    const p = EventApi.onInstallDone(handler);
    shell.reply(shell.posted[0].id, false, 'Command plugin:event|listen not allowed by ACL');
    await expect(p).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    shell.event('zarvio://install/done', {});
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('bridge transport', () => {
  function bridgePage(search = '?token=tok123') {
    setWindow({
      location: { search, origin: 'http://127.0.0.1:4567', href: `http://127.0.0.1:4567/${search}` },
      sessionStorage: memory_storage(),
    });
  }
  function answer(status: number, body: string) {
    const f = vi.fn(async (_url: string, _init?: RequestInit) => new Response(body, { status }));
    vi.stubGlobal('fetch', f);
    return f;
  }

  it('posts the args with the token to /invoke/NAME and resolves with the body', async () => {
    bridgePage();
    const f = answer(200, '{"name":"Kelvra工具箱","version":"1.0.6"}');
    expect(transport()).toBe('bridge');
    await expect(CommandApi.tailTerminalLogs('t1')).resolves.toEqual({ name: 'Kelvra工具箱', version: '1.0.6' });
    const [url, init] = f.mock.calls[0];
    expect(url).toBe('http://127.0.0.1:4567/invoke/zrv_tail_terminal_logs');
    expect(init?.method).toBe('POST');
    expect((init?.headers as Record<string, string>)['X-Bridge-Token']).toBe('tok123');
    expect(JSON.parse(init?.body as string)).toStrictEqual({ terminalId: 't1' });
  });

  it('reads a reply of the large-reply length or more through a blob, a shorter one as text', async () => {
    bridgePage();
    const reply = (body: string) => {
      const res = new Response(body, { status: 200, headers: { 'Content-Length': String(new Blob([body]).size) } });
      const text = vi.spyOn(res, 'text');
      const blob = vi.spyOn(res, 'blob');
      vi.stubGlobal('fetch', vi.fn(async () => res));
      return { text, blob };
    };
    const names = Array.from({ length: LARGE_REPLY_BYTES / 16 }, (_, i) => `趋势指标${i}`);
    const large = reply(JSON.stringify({ names }));
    await expect(invoke_command('zrv_get_manifest')).resolves.toEqual({ names });
    expect(large.text).not.toHaveBeenCalled();
    expect(large.blob).toHaveBeenCalledOnce();
    const small = reply('{"name":"Kelvra工具箱"}');
    await expect(invoke_command('zrv_get_settings')).resolves.toEqual({ name: 'Kelvra工具箱' });
    expect(small.blob).not.toHaveBeenCalled();
    expect(small.text).toHaveBeenCalledOnce();
  });

  it('keeps the token after the address loses its query', async () => {
    bridgePage();
    answer(200, 'null');
    await CommandApi.showWindow();
    bridgePage('');
    const f = answer(200, 'null');
    await expect(invoke_command('plugin:window|minimize')).resolves.toBeNull();
    expect(f.mock.calls[0][0]).toBe('http://127.0.0.1:4567/invoke/plugin:window|minimize');
  });

  it.each([
    [
      '{"code":"SETTINGS.IO","message":"SETTINGS.IO: disk","details":null,"recoverable":false}',
      { code: 'SETTINGS.IO', message: 'SETTINGS.IO: disk', details: null, recoverable: false },
    ],
    [
      '"Command plugin:window|set_title not allowed by ACL"',
      { code: 'SYSTEM.INTERNAL', message: 'Command plugin:window|set_title not allowed by ACL', recoverable: false },
    ],
  ])('a 400 answer %s rejects with the rejection value', async (body, normalized) => {
    bridgePage();
    answer(400, body);
    const e = await invoke_command('x').catch((x) => x);
    expect(normalize_error(e)).toEqual(normalized);
  });

  it('a refused token rejects without a value', async () => {
    bridgePage();
    answer(403, '');
    const e = await CommandApi.ping().catch((x) => x);
    expect(normalize_error(e)).toMatchObject({ code: 'SYSTEM.INTERNAL', message: 'test bridge answered HTTP 403' });
  });

  it('listens on the event stream and closes it after the last unlisten', async () => {
    bridgePage();
    const made: FakeEventSource[] = [];
    class FakeEventSource extends EventTarget {
      static OPEN = 1;
      readyState = 0;
      closed = false;
      constructor(public url: string) {
        super();
        made.push(this);
        setTimeout(() => {
          this.readyState = 1;
          this.dispatchEvent(new Event('open'));
        }, 0);
      }
      close() {
        this.closed = true;
        this.readyState = 2;
      }
      emit(name: string, data: string) {
        this.dispatchEvent(new MessageEvent(name, { data }));
      }
    }
    vi.stubGlobal('EventSource', FakeEventSource);
    const toasts: unknown[] = [];
    const stages: unknown[] = [];
    const u1 = await EventApi.onToast((e) => toasts.push(e));
    const u2 = await EventApi.onInstallStage((e) => stages.push(e));
    expect(made).toHaveLength(1);
    expect(made[0].url).toBe('http://127.0.0.1:4567/events?token=tok123');
    made[0].emit('zarvio://toast', '{"level":"success","message":"ok"}');
    made[0].emit('zarvio://install/stage', '{"stage":"verifying"}');
    expect(toasts).toEqual([{ level: 'success', message: 'ok' }]);
    expect(stages).toEqual([{ stage: 'verifying' }]);
    u1();
    made[0].emit('zarvio://toast', '{"level":"info","message":"no"}');
    expect(toasts).toHaveLength(1);
    expect(made[0].closed).toBe(false);
    u2();
    expect(made[0].closed).toBe(true);
  });
});

describe('outside the shell', () => {
  function browserPage() {
    const open = vi.fn();
    setWindow({ location: { search: '', origin: 'http://localhost:5173', href: 'http://localhost:5173/' }, open });
    return open;
  }

  it('forced manifest loads bypass the cache with a time parameter', async () => {
    browserPage();
    vi.spyOn(Date, 'now').mockReturnValue(1700000000123);
    const f = vi.fn(async (_u: string, _i?: RequestInit) => new Response('{"indicators":[]}', { status: 200 }));
    vi.stubGlobal('fetch', f);
    expect(in_desktop_shell()).toBe(false);
    await expect(CommandApi.getManifest(true)).resolves.toEqual({ indicators: [] });
    const url = new URL(f.mock.calls[0][0]);
    expect(url.origin + url.pathname).toBe(default_manifest_url);
    expect(url.searchParams.get('_')).toBe('1700000000123');
    expect(f.mock.calls[0][1]?.cache).toBe('no-store');
    await CommandApi.getManifest();
    expect(f.mock.calls[1][0]).toBe(default_manifest_url);
    expect(f.mock.calls[1][1]?.cache).toBe('default');
  });

  it('a manifest HTTP failure names the status', async () => {
    browserPage();
    vi.stubGlobal('fetch', vi.fn(async () => new Response('', { status: 503 })));
    expect(normalize_error(await CommandApi.getManifest().catch((e) => e)).message).toBe('Manifest HTTP 503');
  });

  it('detail with an empty id skips the detail request and fails on the manifest lookup', async () => {
    browserPage();
    const f = vi.fn(async (_u: string) => new Response('{"indicators":[{"id":"a"}]}', { status: 200 }));
    vi.stubGlobal('fetch', f);
    const e = await CommandApi.getIndicatorDetail('').catch((x) => x);
    expect(normalize_error(e)).toEqual({ code: 'SYSTEM.INTERNAL', message: 'Indicator not found: ', recoverable: false });
    expect(f).toHaveBeenCalledTimes(1);
    expect(f.mock.calls[0][0]).toBe(default_manifest_url);
  });

  it('detail falls back to the manifest entry when the detail request fails', async () => {
    browserPage();
    const f = vi.fn(async (u: string) =>
      u.includes('/indicator/')
        ? new Response('', { status: 404 })
        : new Response('{"indicators":[{"id":"a b","v":1}]}', { status: 200 }),
    );
    vi.stubGlobal('fetch', f);
    await expect(CommandApi.getIndicatorDetail('a b')).resolves.toEqual({ id: 'a b', v: 1 });
    expect(f.mock.calls[0][0]).toMatch(/\/indicator\/a%20b$/);
  });

  it('opens addresses in a new tab, ignores empty ones, and drops telemetry', async () => {
    const open = browserPage();
    await expect(CommandApi.openWebUrl('')).resolves.toBeNull();
    expect(open).not.toHaveBeenCalled();
    await CommandApi.openWebUrl('https://x.example/', true);
    expect(open).toHaveBeenCalledWith('https://x.example/', '_blank', 'noopener,noreferrer');
    await expect(CommandApi.recordTelemetryEvent('k')).resolves.toBeNull();
  });

  it('other commands reject as SYSTEM.INTERNAL and events never fire', async () => {
    browserPage();
    const e = await CommandApi.listTerminals().catch((x) => x);
    expect(normalize_error(e).code).toBe('SYSTEM.INTERNAL');
    const handler = vi.fn();
    const unlisten = await EventApi.onToast(handler);
    expect(() => unlisten()).not.toThrow();
    await flush();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('window actions', () => {
  it('go to the shell as granted window commands; a failure is only logged', async () => {
    const shell = nativeShell();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const a = window_action('minimize');
    expect(shell.posted[0]).toMatchObject({ cmd: 'plugin:window|minimize', args: {} });
    shell.reply(shell.posted[0].id, false, 'Command plugin:window|minimize not allowed by ACL');
    await expect(a).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith('Window action failed:', 'minimize', 'Command plugin:window|minimize not allowed by ACL');
  });

  it('do nothing outside the shell', async () => {
    setWindow({ location: { search: '', origin: 'http://localhost', href: 'http://localhost/' } });
    const f = vi.fn();
    vi.stubGlobal('fetch', f);
    await window_action('close');
    expect(f).not.toHaveBeenCalled();
  });
});

describe('normalize_error', () => {
  it.each([
    [new Error('boom'), { code: 'SYSTEM.INTERNAL', message: 'boom', recoverable: false }],
    ['plain', { code: 'SYSTEM.INTERNAL', message: 'plain', recoverable: false }],
    [42, { code: 'SYSTEM.INTERNAL', message: '42', recoverable: false }],
    [{ code: 'X' }, { code: 'SYSTEM.INTERNAL', message: '[object Object]', recoverable: false }],
  ])('%s', (input, out) => expect(normalize_error(input)).toEqual(out));
});
