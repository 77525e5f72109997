// What the page can still do in an ordinary browser, without the desktop shell: read the public
// catalogue and open addresses. Everything else is left to the shell.
import { default_manifest_url, default_service_base } from './build';
import type { Args } from './ipc';

export type FallbackResult = { handled: true; value: unknown } | { handled: false };

export async function fetch_manifest(force: boolean): Promise<unknown> {
  const url = new URL(default_manifest_url);
  if (force) url.searchParams.set('_', String(Date.now()));
  const res = await fetch(url.toString(), { cache: force ? 'no-store' : 'default' });
  if (res.status < 200 || res.status > 299) throw new Error(`Manifest HTTP ${res.status}`);
  return res.json();
}

export async function fetch_detail(id: string): Promise<unknown> {
  if (id === '') throw new Error('Indicator id is required');
  const res = await fetch(`${default_service_base}/indicator/${encodeURIComponent(id)}`, {
    credentials: 'omit',
  });
  if (res.status < 200 || res.status > 299) throw new Error(`Indicator detail HTTP ${res.status}`);
  return res.json();
}

function text_arg(v: unknown): string {
  return v === undefined || v === null ? '' : String(v);
}

export async function browser_fallback(cmd: string, args: Args): Promise<FallbackResult> {
  switch (cmd) {
    case 'zrv_get_manifest':
      return { handled: true, value: await fetch_manifest(Boolean(args.forceRefresh)) };
    case 'zrv_get_indicator_detail': {
      const id = text_arg(args.indicatorId);
      let detail: unknown = undefined;
      try {
        detail = await fetch_detail(id);
      } catch {
        detail = undefined;
      }
      if (detail !== undefined && detail !== null) return { handled: true, value: detail };
      const manifest = (await fetch_manifest(false)) as { indicators?: Array<{ id?: unknown }> };
      const hit = (manifest?.indicators ?? []).find((it) => it?.id === id);
      if (!hit) throw new Error(`Indicator not found: ${id}`);
      return { handled: true, value: hit };
    }
    case 'zrv_open_web_url': {
      const url = text_arg(args.url);
      if (url !== '' && typeof window !== 'undefined') window.open(url, '_blank', 'noopener,noreferrer');
      return { handled: true, value: null };
    }
    case 'zrv_record_telemetry_event':
      return { handled: true, value: null };
    default:
      return { handled: false };
  }
}
