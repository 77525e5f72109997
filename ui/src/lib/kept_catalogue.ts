// The catalogue the page last received, kept in the browser's own storage (IndexedDB) across page loads
// together with the back end's digest of it. After a reload the page names that digest, and while the
// back end's catalogue is the same one it answers with a few bytes instead of the whole document: the
// browser gives the kept copy back far faster than the page could read the document's text again.
// The kept copy is only ever used once the back end has said that its digest is the current one; any
// failure of the storage (none in this browser, full, damaged) makes the page ask for the whole
// catalogue as it would without it.
import { createStore, del, get, set, type UseStore } from 'idb-keyval';

import type { Manifest } from './types';

export interface KeptCatalogue {
  digest: string;
  manifest: Manifest;
}

const DB_NAME = 'kelvra-catalogue';
const STORE_NAME = 'kept';
const KEY = 'catalogue';
// Raised whenever the shape of the kept record changes: a record of another shape is not read.
const RECORD_FORMAT = 1;

interface KeptRecord extends KeptCatalogue {
  format: number;
}

let store: UseStore | null = null;

function kept_store(): UseStore {
  store ??= createStore(DB_NAME, STORE_NAME);
  return store;
}

const LISTS = ['indicators', 'tools', 'mt4Installers', 'announcements', 'shelves'] as const;

function is_record(value: unknown): value is KeptRecord {
  if (value === null || typeof value !== 'object') return false;
  const r = value as Record<string, unknown>;
  if (r.format !== RECORD_FORMAT || typeof r.digest !== 'string' || r.digest === '') return false;
  const m = r.manifest as Record<string, unknown> | null;
  if (m === null || typeof m !== 'object') return false;
  return LISTS.every((k) => m[k] === undefined || Array.isArray(m[k])) && Array.isArray(m.indicators);
}

/** False where the browser has no IndexedDB at all (nothing is then kept, and nothing waits for it). */
export function has_catalogue_storage(): boolean {
  return typeof indexedDB !== 'undefined' && indexedDB !== null;
}

/** Forgets the kept catalogue; never rejects. */
export async function forget_kept_catalogue(): Promise<void> {
  try {
    await del(KEY, kept_store());
  } catch {
    /* nothing kept, or no storage to forget it in */
  }
}

let early_read: Promise<KeptCatalogue | null> | null = null;

/**
 * Starts reading the kept catalogue while the page is still being set up: the browser fetches it from
 * the disk meanwhile. The next read_kept_catalogue() takes this read over.
 */
export function start_reading_kept_catalogue(): void {
  if (has_catalogue_storage()) early_read ??= read_from_storage();
}

/** A read of the kept catalogue that has not ended by then is given up (a storage that never answers). */
export const KEPT_READ_LIMIT_MS = 5000;

/**
 * The kept catalogue, or null when there is none, it cannot be read or reading it takes longer than
 * KEPT_READ_LIMIT_MS; never rejects.
 */
export function read_kept_catalogue(): Promise<KeptCatalogue | null> {
  const read = early_read ?? read_from_storage();
  early_read = null;
  return new Promise((done) => {
    const timer = setTimeout(() => done(null), KEPT_READ_LIMIT_MS);
    void read.then((kept) => {
      clearTimeout(timer);
      done(kept);
    });
  });
}

async function read_from_storage(): Promise<KeptCatalogue | null> {
  let value: unknown;
  try {
    value = await get(KEY, kept_store());
  } catch {
    return null;
  }
  if (value === undefined) return null;
  if (!is_record(value)) {
    await forget_kept_catalogue();
    return null;
  }
  return { digest: value.digest, manifest: value.manifest };
}

/**
 * Keeps `manifest` under `digest` in place of the catalogue kept before; true once stored. When it
 * cannot be stored (a full disk, say) the older one is forgotten too, so that it takes no room.
 */
export async function keep_catalogue(digest: string, manifest: Manifest): Promise<boolean> {
  const record: KeptRecord = { format: RECORD_FORMAT, digest, manifest };
  try {
    await set(KEY, record, kept_store());
    return true;
  } catch {
    await forget_kept_catalogue();
    return false;
  }
}

/** Drops the open storage so that the next call opens it anew (tests give each case a fresh one). */
export function reset_kept_catalogue_for_tests(): void {
  store = null;
  early_read = null;
}
