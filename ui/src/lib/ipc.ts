// The page's one way to the back end. Three transports, chosen anew at every call:
//  - native: the window shell injected window.__ZRV_NATIVE__ = { post(text) }; calls are posted as
//    {id, cmd, args} and answered through __ZRV_NATIVE__.reply(id, ok, value); back-end events arrive
//    through __ZRV_NATIVE__.event(name, payload). The client attaches reply and event itself.
//  - bridge: no injected object but a "token" query parameter: the headless test bridge, reached by
//    POST /invoke/NAME (X-Bridge-Token) and the server-sent event stream GET /events?token=TOKEN.
//  - browser: neither; a few commands are answered by the browser fallback, the rest fail.
import { browser_fallback } from './fallback';

export type Args = Record<string, unknown>;
export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

export interface NativeBridge {
  post(text: string): void;
  reply?: (id: number, ok: boolean, value: unknown) => void;
  event?: (name: string, payload: unknown) => void;
}

declare global {
  interface Window {
    __ZRV_NATIVE__?: NativeBridge;
  }
}

export type Transport = 'native' | 'bridge' | 'browser';

const TOKEN_STORAGE_KEY = 'zarvio.bridge_token';
const EVENT_LISTEN = 'plugin:event|listen';
const EVENT_UNLISTEN = 'plugin:event|unlisten';

function page(): (Window & typeof globalThis) | undefined {
  return typeof window === 'undefined' ? undefined : window;
}

export function native_bridge(): NativeBridge | undefined {
  const b = page()?.__ZRV_NATIVE__;
  return b && typeof b.post === 'function' ? b : undefined;
}

let remembered_token: string | null = null;

/** The test bridge's token: from the page address, else the one this page was opened with. */
export function bridge_token(): string | null {
  const w = page();
  if (!w) return null;
  let token: string | null = null;
  try {
    token = new URLSearchParams(w.location?.search ?? '').get('token');
  } catch {
    token = null;
  }
  if (token) {
    if (token !== remembered_token) {
      remembered_token = token;
      try {
        w.sessionStorage?.setItem(TOKEN_STORAGE_KEY, token);
      } catch {
        /* storage unavailable: the token lives in memory only */
      }
    }
    return token;
  }
  if (remembered_token) return remembered_token;
  try {
    remembered_token = w.sessionStorage?.getItem(TOKEN_STORAGE_KEY) || null;
  } catch {
    remembered_token = null;
  }
  return remembered_token;
}

export function transport(): Transport {
  if (native_bridge()) return 'native';
  if (bridge_token() !== null) return 'bridge';
  return 'browser';
}

/** True when a back end answers the page: the window shell, or the test bridge standing in for it. */
export function in_desktop_shell(): boolean {
  return transport() !== 'browser';
}

// ---- native transport -------------------------------------------------------------------------

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}
const pending = new Map<number, Pending>();
// Each page instance numbers its calls from its own random start: a reply to a call of the page before
// a reload (still running in the back end) must not resolve a call of the new page that got its id.
function first_id(): number {
  const r = new Uint32Array(1);
  globalThis.crypto.getRandomValues(r);
  return r[0] * 2 ** 20;
}
let next_id = first_id();

const handlers = new Map<string, Set<EventHandler>>();

function deliver(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error('[ZRV] event handler failed:', name, e);
    }
  }
}

function on_reply(id: number, ok: boolean, value: unknown): void {
  const p = pending.get(id);
  if (!p) return;
  pending.delete(id);
  if (ok) p.resolve(value === undefined ? null : value);
  else p.reject(value);
}

function on_event(name: string, payload: unknown): void {
  deliver(name, payload);
}

/** Puts the client's reply and event receivers on the injected object (idempotent). */
export function attach_native(): boolean {
  const b = native_bridge();
  if (!b) return false;
  if (b.reply !== on_reply) b.reply = on_reply;
  if (b.event !== on_event) b.event = on_event;
  return true;
}

function native_invoke(bridge: NativeBridge, cmd: string, args: Args): Promise<unknown> {
  attach_native();
  const id = ++next_id;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      bridge.post(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

// ---- bridge transport -------------------------------------------------------------------------

function origin(): string {
  return page()?.location?.origin ?? '';
}

function invoke_path(cmd: string): string {
  // Command names are plain ("zrv_ping", "plugin:window|minimize"); anything else is escaped.
  return /^[A-Za-z0-9_.:|-]+$/.test(cmd) ? cmd : encodeURIComponent(cmd);
}

function parse_body(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** From this length on a reply is read through a blob (see reply_text). */
export const LARGE_REPLY_BYTES = 256 * 1024;

/**
 * The reply's text. Chromium decodes Response.text() on the page's thread piece by piece as the bytes
 * arrive, which held the page for about a quarter of a second with the 4 MB catalogue (and slowed its
 * arrival); a blob collects the bytes outside the page and is decoded in one pass at the end.
 */
async function reply_text(res: Response): Promise<string> {
  const length = Number(res.headers.get('Content-Length') ?? '');
  if (length >= LARGE_REPLY_BYTES) return (await res.blob()).text();
  return res.text();
}

async function bridge_invoke(token: string, cmd: string, args: Args): Promise<unknown> {
  const res = await fetch(`${origin()}/invoke/${invoke_path(cmd)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': token },
    body: JSON.stringify(args),
  });
  const value = parse_body(await reply_text(res));
  if (res.status === 200) return value;
  if (res.status === 400) throw value;
  throw new Error(
    `test bridge answered HTTP ${res.status}` + (typeof value === 'string' && value ? `: ${value}` : ''),
  );
}

let source: EventSource | null = null;
let source_open: Promise<void> | null = null;
const hooked = new Set<string>();

function bridge_events(token: string): { es: EventSource; opened: Promise<void> } {
  if (!source) {
    const es = new EventSource(`${origin()}/events?token=${encodeURIComponent(token)}`);
    source = es;
    hooked.clear();
    source_open = new Promise<void>((resolve, reject) => {
      es.addEventListener('open', () => resolve(), { once: true });
      es.addEventListener(
        'error',
        () => {
          if (es.readyState !== EventSource.OPEN && source === es) {
            es.close();
            source = null;
            source_open = null;
            reject(new Error('event stream of the test bridge is not available'));
          }
        },
        { once: true },
      );
    });
  }
  return { es: source, opened: source_open as Promise<void> };
}

function hook(es: EventSource, name: string): void {
  if (hooked.has(name)) return;
  hooked.add(name);
  es.addEventListener(name, (e) => {
    const data = (e as MessageEvent).data as string;
    deliver(name, parse_body(data));
  });
}

function listener_count(): number {
  let n = 0;
  for (const s of handlers.values()) n += s.size;
  return n;
}

// ---- public ------------------------------------------------------------------------------------

function without_undefined(args: Args | undefined): Args {
  const out: Args = {};
  if (!args) return out;
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

/**
 * Calls one back-end command (or a granted shell command) with one argument object. Keys whose
 * value is undefined are left out, so the back end applies its defaults.
 */
export async function invoke_command<T = unknown>(cmd: string, args?: Args): Promise<T> {
  const a = without_undefined(args);
  const bridge = native_bridge();
  if (bridge) return (await native_invoke(bridge, cmd, a)) as T;
  const token = bridge_token();
  if (token !== null) return (await bridge_invoke(token, cmd, a)) as T;
  const fb = await browser_fallback(cmd, a);
  if (fb.handled) return fb.value as T;
  throw new Error(`Command ${cmd} needs the desktop shell, which is not available`);
}

function add_handler(name: string, handler: EventHandler): Unlisten {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  // Each registration is its own entry, even for the same function.
  const h: EventHandler = (p) => handler(p);
  set.add(h);
  return () => {
    set.delete(h);
    if (set.size === 0) handlers.delete(name);
  };
}

/**
 * Listens to a back-end event; resolves to the operation that stops listening. Outside the shell
 * the handler is never called and the operation does nothing.
 */
export async function listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
  const bridge = native_bridge();
  if (bridge) {
    const remove = add_handler(name, handler as EventHandler);
    let event_id: unknown;
    try {
      event_id = await native_invoke(bridge, EVENT_LISTEN, { event: name });
    } catch (e) {
      remove();
      throw e;
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      remove();
      const b = native_bridge();
      if (b) {
        const args: Args = { event: name };
        if (typeof event_id === 'number') args.eventId = event_id;
        native_invoke(b, EVENT_UNLISTEN, args).catch((e) =>
          console.warn('[ZRV] unlisten failed:', name, e),
        );
      }
    };
  }
  const token = bridge_token();
  if (token !== null) {
    const remove = add_handler(name, handler as EventHandler);
    const { es, opened } = bridge_events(token);
    hook(es, name);
    try {
      await opened;
    } catch (e) {
      remove();
      throw e;
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      remove();
      if (listener_count() === 0 && source === es) {
        es.close();
        source = null;
        source_open = null;
        hooked.clear();
      }
    };
  }
  return () => {};
}

/** Forgets all pending calls, listeners and the event stream (tests). */
export function reset_client_for_tests(): void {
  pending.clear();
  handlers.clear();
  next_id = first_id();
  remembered_token = null;
  source?.close();
  source = null;
  source_open = null;
  hooked.clear();
}
