// A stand-in for the desktop shell in unit tests: it receives the page's posted calls, answers each
// command from a table and emits back-end events, so everything above the transport runs for real.
import { toast } from 'sonner';
import { vi } from 'vitest';

import { reset_client_for_tests, type NativeBridge } from '../lib/ipc';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeWindow extends EventTarget {
  __ZRV_NATIVE__: NativeBridge;
  location = { search: '', origin: 'zrv://app', href: 'zrv://app/' };
  constructor(post: (text: string) => void) {
    super();
    this.__ZRV_NATIVE__ = { post };
  }
}

export function memory_storage(): Storage {
  const m = new Map<string, string>();
  return {
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
    getItem: (k) => (m.has(k) ? (m.get(k) as string) : null),
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => void m.set(k, String(v)),
  };
}

/** A promise with its resolve and reject at hand, for replies the test releases itself. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every queued reply and the work it triggers run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}

export class FakeShell {
  readonly calls: Call[] = [];
  readonly window: FakeWindow;
  private handlers = new Map<string, Handler>();
  private next_event_id = 1;

  constructor(handlers: Record<string, Handler>) {
    for (const [cmd, h] of Object.entries(handlers)) this.handlers.set(cmd, h);
    this.handlers.set('plugin:event|listen', () => this.next_event_id++);
    this.handlers.set('plugin:event|unlisten', () => null);
    this.window = new FakeWindow((text) => this.receive(JSON.parse(text)));
  }

  /** Replaces the answer of one command: a value, a promise, or a throw (a failure reply). */
  answer(cmd: string, handler: Handler): void {
    this.handlers.set(cmd, handler);
  }

  /** The back-end commands called so far, in order (listen registrations left out). */
  commands(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => c.startsWith('zrv_'));
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  emit(name: string, payload: unknown): void {
    this.window.__ZRV_NATIVE__.event?.(name, payload);
  }

  private receive(msg: { id: number; cmd: string; args: Record<string, unknown> }): void {
    this.calls.push({ cmd: msg.cmd, args: msg.args });
    const handler =
      this.handlers.get(msg.cmd) ??
      (() => {
        throw `Command ${msg.cmd} not found`;
      });
    const native = this.window.__ZRV_NATIVE__;
    void Promise.resolve()
      .then(() => handler(msg.args))
      .then(
        (value) => native.reply?.(msg.id, true, value ?? null),
        (error) => native.reply?.(msg.id, false, error),
      );
  }
}

/** Puts a fresh shell, browser storage and an empty toast history in place. */
export function install_fake_shell(handlers: Record<string, Handler> = {}): FakeShell {
  reset_client_for_tests();
  const shell = new FakeShell(handlers);
  vi.stubGlobal('window', shell.window);
  vi.stubGlobal('localStorage', memory_storage());
  vi.stubGlobal('sessionStorage', memory_storage());
  return shell;
}

export interface ShownToast {
  type: string;
  title: unknown;
  description: unknown;
}

/** The toasts shown since the given mark (take the mark with toasts_mark()). */
export function toasts_since(mark: number): ShownToast[] {
  return toast
    .getHistory()
    .slice(mark)
    .map((t) => {
      const r = t as { type?: string; title?: unknown; description?: unknown };
      return { type: r.type ?? 'default', title: r.title, description: r.description };
    });
}

export function toasts_mark(): number {
  return toast.getHistory().length;
}

/** An error as a failing command answers it. */
export function app_error(code: string, text?: string) {
  return { code, message: text === undefined ? code : `${code}: ${text}`, details: null, recoverable: true };
}
