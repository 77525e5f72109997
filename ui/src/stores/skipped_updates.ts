// Updates the user chose to skip, per item and terminal, kept in this web view's storage and shared
// with every page of the same origin.
import { useSyncExternalStore } from 'react';

const STORAGE_KEY = 'zarvio.skippedUpdates';
export const SKIPPED_CHANGE_EVENT = 'zarvio:skipped-updates-change';

/** "indicatorId|terminalId" -> the skipped versionCode. */
export type SkippedMap = Readonly<Record<string, number>>;

export function skip_key(indicatorId: string, terminalId: string): string {
  return `${indicatorId}|${terminalId}`;
}

function read_text(): string | null {
  try {
    return globalThis.localStorage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

function parse(text: string | null): SkippedMap {
  const map: Record<string, number> = {};
  if (text === null) return map;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return map;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return map;
  for (const [k, v] of Object.entries(value)) {
    if (typeof v === 'number' && Number.isFinite(v) && v >= 0) map[k] = v;
  }
  return map;
}

// The last text read or written and its map: the same map object is handed out while the stored
// text is unchanged, so subscribers re-render exactly when it changes.
let cached_text: string | null = null;
let cached_map: SkippedMap = {};

/** The current map of skipped updates. */
export function skipped_map(): SkippedMap {
  const text = read_text();
  if (text === cached_text) return cached_map;
  cached_text = text;
  cached_map = parse(text);
  return cached_map;
}

export function is_skipped(indicatorId: string, terminalId: string, versionCode: number): boolean {
  return skip_test_of(skipped_map())(indicatorId, terminalId, versionCode);
}

/** The skip test over one map, so a memo that uses it names the map among its inputs. */
export function skip_test_of(map: SkippedMap): SkipTest {
  return (indicatorId, terminalId, versionCode) => {
    const stored = map[skip_key(indicatorId, terminalId)];
    return stored !== undefined && versionCode <= stored;
  };
}

/** Whether the update of an (item, terminal) pair to the given catalogue version code is skipped. */
export type SkipTest = (indicatorId: string, terminalId: string, versionCode: number) => boolean;

/**
 * Pending updates the user has not chosen to skip. A skip is keyed by the catalogue's version code of
 * the item, so a newer release brings the update back; an update whose item is not in the catalogue
 * is tested against the largest code, so no skip ever hides it. The badge, the dashboard and the
 * library's "upgrade all" count these same updates.
 */
export function unskipped_updates<T extends { indicatorId: string; terminalId: string }>(
  updates: readonly T[],
  indicators: ReadonlyArray<{ id: string; versionCode: number }>,
  skipped: SkipTest = is_skipped,
): T[] {
  const codes = new Map<string, number>();
  for (const item of indicators) if (!codes.has(item.id)) codes.set(item.id, item.versionCode);
  return updates.filter(
    (u) => !skipped(u.indicatorId, u.terminalId, codes.get(u.indicatorId) ?? Number.MAX_SAFE_INTEGER),
  );
}

function write(map: Record<string, number>): void {
  const text = JSON.stringify(map);
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, text);
  } catch {
    /* not writable: the change holds for this page only */
  }
  cached_text = text;
  cached_map = { ...map };
  try {
    globalThis.window?.dispatchEvent(new Event(SKIPPED_CHANGE_EVENT));
  } catch {
    /* no window: nobody to tell */
  }
}

export function skip_update(indicatorId: string, terminalId: string, versionCode: number): void {
  write({ ...skipped_map(), [skip_key(indicatorId, terminalId)]: versionCode });
}

export function unskip_update(indicatorId: string, terminalId: string): void {
  const map: Record<string, number> = { ...skipped_map() };
  delete map[skip_key(indicatorId, terminalId)];
  write(map);
}

/** Calls back on every change, from this page or another page of the same origin. */
export function subscribe_skipped(callback: () => void): () => void {
  const w = globalThis.window;
  if (!w) return () => {};
  const handler = () => callback();
  w.addEventListener(SKIPPED_CHANGE_EVENT, handler);
  w.addEventListener('storage', handler);
  return () => {
    w.removeEventListener(SKIPPED_CHANGE_EVENT, handler);
    w.removeEventListener('storage', handler);
  };
}

/** The map of skipped updates; the component re-renders when it changes. */
export function useSkippedMap(): SkippedMap {
  return useSyncExternalStore(subscribe_skipped, skipped_map, skipped_map);
}

/** Forgets the cached text and map (tests). */
export function reset_skipped_cache_for_tests(): void {
  cached_text = null;
  cached_map = {};
}
