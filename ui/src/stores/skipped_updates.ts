// Updates the user chose to skip, per item and terminal, kept in this web view's storage and shared
// with every page of the same origin.
import { useSyncExternalStore } from 'react';
import { create } from 'zustand';
import { createJSONStorage, persist, type StateStorage } from 'zustand/middleware';

const STORAGE_KEY = 'zarvio.skippedUpdates';
/** Fired on the window after every change; code that writes the stored text itself fires it to be read back. */
export const SKIPPED_CHANGE_EVENT = 'zarvio:skipped-updates-change';

/** "indicatorId|terminalId" -> the skipped versionCode. */
export type SkippedMap = Readonly<Record<string, number>>;

export function skip_key(indicatorId: string, terminalId: string): string {
  return `${indicatorId}|${terminalId}`;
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

interface SkippedState {
  skipped: SkippedMap;
}

// Saved skips are the bare map under the key (as every earlier version of the page wrote them), not
// persist's {state, version} envelope: this storage translates between the two. Storage failures
// count as nothing stored, and a write that fails holds for this page only.
const map_storage: StateStorage = {
  getItem: (name) => {
    let text: string | null = null;
    try {
      text = globalThis.localStorage?.getItem(name) ?? null;
    } catch {
      text = null;
    }
    return JSON.stringify({ state: { skipped: parse(text) }, version: 0 });
  },
  setItem: (name, value) => {
    try {
      const { state } = JSON.parse(value) as { state: SkippedState };
      globalThis.localStorage?.setItem(name, JSON.stringify(state.skipped));
    } catch {
      /* not writable */
    }
  },
  removeItem: (name) => {
    try {
      globalThis.localStorage?.removeItem(name);
    } catch {
      /* not writable */
    }
  },
};

function same_map(a: SkippedMap, b: SkippedMap): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => b[k] === a[k]);
}

export const useSkippedStore = create<SkippedState>()(
  persist(() => ({ skipped: {} as SkippedMap }), {
    name: STORAGE_KEY,
    storage: createJSONStorage(() => map_storage),
    // Re-reading an unchanged map keeps the map object, so its subscribers do not re-render.
    merge: (persisted, current) => {
      const skipped = (persisted as Partial<SkippedState> | undefined)?.skipped ?? {};
      return same_map(skipped, current.skipped) ? current : { ...current, skipped };
    },
  }),
);

/** The current map of skipped updates: the same object until a skip changes. */
export function skipped_map(): SkippedMap {
  return useSkippedStore.getState().skipped;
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

function announce(): void {
  try {
    globalThis.window?.dispatchEvent(new Event(SKIPPED_CHANGE_EVENT));
  } catch {
    /* no window: nobody to tell */
  }
}

export function skip_update(indicatorId: string, terminalId: string, versionCode: number): void {
  useSkippedStore.setState((s) => ({ skipped: { ...s.skipped, [skip_key(indicatorId, terminalId)]: versionCode } }));
  announce();
}

export function unskip_update(indicatorId: string, terminalId: string): void {
  useSkippedStore.setState((s) => {
    const skipped: Record<string, number> = { ...s.skipped };
    delete skipped[skip_key(indicatorId, terminalId)];
    return { skipped };
  });
  announce();
}

/**
 * Calls back on every change, from this page or another page of the same origin. A write from
 * elsewhere (another page's "storage" event, or the change event) is read back in; reading back an
 * unchanged map calls nobody.
 */
export function subscribe_skipped(callback: () => void): () => void {
  const stop = useSkippedStore.subscribe(() => callback());
  const w = globalThis.window;
  if (!w) return stop;
  const reread = (e: Event) => {
    const key = (e as StorageEvent).key;
    if (key === undefined || key === null || key === STORAGE_KEY) void useSkippedStore.persist.rehydrate();
  };
  w.addEventListener('storage', reread);
  w.addEventListener(SKIPPED_CHANGE_EVENT, reread);
  return () => {
    stop();
    w.removeEventListener('storage', reread);
    w.removeEventListener(SKIPPED_CHANGE_EVENT, reread);
  };
}

/** The map of skipped updates; the component re-renders when it changes, here or in another page. */
export function useSkippedMap(): SkippedMap {
  return useSyncExternalStore(subscribe_skipped, skipped_map, skipped_map);
}
