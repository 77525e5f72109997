// The catalogue the page last received, kept in the browser's own storage (IndexedDB) across page loads
// together with the back end's digest of it. After a reload the page names that digest, and while the
// back end's catalogue is the same one it answers with a few bytes instead of the whole document: the
// browser gives the kept copy back far faster than the page could read the document's text again.
// The kept copy is only ever used once the back end has said that its digest is the current one; any
// failure of the storage (none in this browser, full, damaged) makes the page ask for the whole
// catalogue as it would without it.
//
// It is kept in several records: a small head (digest, the catalogue's other lists, how many parts),
// the listing (each item's fields that the store's listings, the install matrix and the palette draw)
// and the items whole in parts of PART_ITEMS. The browser hands a value over in one piece on the
// page's thread, and the time that takes grows with its size: the listing, a fraction of the whole, is
// there to draw from long before the whole could be, and no part holds the page for long while the
// whole is read after it. Every record names the digest it belongs to, so a part written for another
// catalogue is never taken for this one's.
import { clear, createStore, promisifyRequest, type UseStore } from 'idb-keyval';

import { LISTING_FIELDS, type IndicatorSummary, type ListingItem, type Manifest } from './types';

export interface KeptCatalogue {
  digest: string;
  /** The items as the listings need them; null when they cannot be read. */
  listing: Promise<ListingItem[] | null>;
  /**
   * Reads the whole catalogue: null when any part of it cannot be read or belongs to another catalogue.
   * Each part takes the page's thread when the browser hands it over, so this is best asked for once
   * the listing has been drawn.
   */
  read_whole: () => Promise<Manifest | null>;
}

const DB_NAME = 'kelvra-catalogue';
const STORE_NAME = 'kept';
const HEAD_KEY = 'catalogue';
const LISTING_KEY = 'listing';
const part_key = (i: number) => `part:${i}`;
// Raised whenever the shape of the kept records changes: records of another shape are not read.
const RECORD_FORMAT = 2;
/** Items in one part of the whole catalogue. */
export const PART_ITEMS = 1000;

type ManifestHead = Omit<Manifest, 'indicators'>;

interface HeadRecord {
  format: number;
  digest: string;
  parts: number;
  head: ManifestHead;
}

interface ItemsRecord<T> {
  digest: string;
  items: T[];
}

let store: UseStore | null = null;

function kept_store(): UseStore {
  store ??= createStore(DB_NAME, STORE_NAME);
  return store;
}

const LISTS = ['tools', 'mt4Installers', 'announcements', 'shelves'] as const;

function is_head(value: unknown): value is HeadRecord {
  if (value === null || typeof value !== 'object') return false;
  const r = value as Record<string, unknown>;
  if (r.format !== RECORD_FORMAT || typeof r.digest !== 'string' || r.digest === '') return false;
  if (!Number.isSafeInteger(r.parts) || (r.parts as number) < 0) return false;
  const m = r.head as Record<string, unknown> | null;
  if (m === null || typeof m !== 'object') return false;
  return LISTS.every((k) => m[k] === undefined || Array.isArray(m[k]));
}

/** The items of a listing or part record of the catalogue `digest`, else null. */
function items_of<T>(value: unknown, digest: string): T[] | null {
  if (value === null || typeof value !== 'object') return null;
  const r = value as Partial<ItemsRecord<T>>;
  return r.digest === digest && Array.isArray(r.items) ? r.items : null;
}

/** False where the browser has no IndexedDB at all (nothing is then kept, and nothing waits for it). */
export function has_catalogue_storage(): boolean {
  return typeof indexedDB !== 'undefined' && indexedDB !== null;
}

/** Forgets the kept catalogue; never rejects. */
export async function forget_kept_catalogue(): Promise<void> {
  try {
    await clear(kept_store());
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

/** `read`, or `fallback` once it has not ended within KEPT_READ_LIMIT_MS. */
function within_limit<T>(read: Promise<T>, fallback: T): Promise<T> {
  return new Promise((done) => {
    const timer = setTimeout(() => done(fallback), KEPT_READ_LIMIT_MS);
    void read.then((value) => {
      clearTimeout(timer);
      done(value);
    });
  });
}

/**
 * The kept catalogue once its head has been read (its listing follows), or null when there is none, it
 * cannot be read or reading its head takes longer than KEPT_READ_LIMIT_MS; never rejects. The listing
 * and the whole are given up alike after that long.
 */
export function read_kept_catalogue(): Promise<KeptCatalogue | null> {
  const read = early_read ?? read_from_storage();
  early_read = null;
  return within_limit(read, null).then(
    (kept) =>
      kept && {
        digest: kept.digest,
        listing: within_limit(kept.listing, null),
        read_whole: () => within_limit(kept.read_whole(), null),
      },
  );
}

// One transaction reads the head, then the listing.
function read_from_storage(): Promise<KeptCatalogue | null> {
  return new Promise<KeptCatalogue | null>((found) => {
    let resolve_listing: (items: ListingItem[] | null) => void = () => undefined;
    const listing = new Promise<ListingItem[] | null>((r) => (resolve_listing = r));
    let damaged = false;
    const fail = () => {
      found(null);
      resolve_listing(null);
    };
    let reading: Promise<void>;
    try {
      reading = kept_store()('readonly', (s) => {
        const head_request = s.get(HEAD_KEY);
        head_request.onsuccess = () => {
          const value: unknown = head_request.result;
          if (value === undefined) return fail();
          if (!is_head(value)) {
            damaged = true;
            return;
          }
          const { digest } = value;
          found({ digest, listing, read_whole: () => read_parts(value) });
          const listing_request = s.get(LISTING_KEY);
          listing_request.onsuccess = () => resolve_listing(items_of<ListingItem>(listing_request.result, digest));
        };
        return promisifyRequest(s.transaction);
      });
    } catch {
      // No storage to open.
      return fail();
    }
    // Whatever has not been answered by the end of the transaction is not there. Records of another
    // shape (an earlier page's, or damaged) are forgotten before the page hears that there are none, so
    // that they cannot outlast the catalogue it keeps next.
    void reading
      .then(async () => {
        if (damaged) await forget_kept_catalogue();
      })
      .then(fail, fail);
  });
}

// One transaction asks for every part at once; the browser hands each over on its own.
async function read_parts({ digest, parts, head }: HeadRecord): Promise<Manifest | null> {
  try {
    const items = await kept_store()('readonly', (s) =>
      Promise.all(
        Array.from({ length: parts }, (_, i) =>
          promisifyRequest(s.get(part_key(i))).then((value) => items_of<IndicatorSummary>(value, digest)),
        ),
      ),
    );
    if (items.some((part) => part === null)) return null;
    return { ...head, indicators: (items as IndicatorSummary[][]).flat() };
  } catch {
    return null;
  }
}

/** The fields of `item` that the listings read. */
function listing_item(item: IndicatorSummary): ListingItem {
  const out: Partial<Record<keyof ListingItem, unknown>> = {};
  for (const field of LISTING_FIELDS) if (field in item) out[field] = item[field];
  return out as ListingItem;
}

/**
 * Keeps `manifest` under `digest` in place of the catalogue kept before, in one transaction; true once
 * stored. When it cannot be stored (a full disk, say) the older one is forgotten too, so that it takes
 * no room.
 */
export async function keep_catalogue(digest: string, manifest: Manifest): Promise<boolean> {
  const { indicators, ...head } = manifest;
  const parts = Math.ceil(indicators.length / PART_ITEMS);
  try {
    await kept_store()('readwrite', (s) => {
      s.clear();
      for (let i = 0; i < parts; i++) {
        const part: ItemsRecord<IndicatorSummary> = {
          digest,
          items: indicators.slice(i * PART_ITEMS, (i + 1) * PART_ITEMS),
        };
        s.put(part, part_key(i));
      }
      const listing: ItemsRecord<ListingItem> = { digest, items: indicators.map(listing_item) };
      s.put(listing, LISTING_KEY);
      const record: HeadRecord = { format: RECORD_FORMAT, digest, parts, head };
      s.put(record, HEAD_KEY);
      return promisifyRequest(s.transaction);
    });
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
