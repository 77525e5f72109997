// How one catalogue item is classified: which listing shows it, which badge it wears, which
// platforms it installs on and what download count it shows. The tier only decides list and badge.
import type { Platform } from '../lib/types';

export type TierGroup = 'free' | 'pro';
export type CatalogKind = 'indicator' | 'ea';

/** The fields of a catalogue item that the rules read. */
export interface ClassifiedItem {
  id: string;
  slug?: string;
  nameZh?: string;
  nameEn?: string;
  category?: string;
  tier?: string;
  tags?: string[];
  platforms?: string[];
  packages?: unknown;
  downloadCount?: number | null;
}

export const tier_group = (item: Pick<ClassifiedItem, 'tier'>): TierGroup => (item.tier === 'free' ? 'free' : 'pro');

/** The packages value as a map from platform text to package, when it is an object at all. */
export function package_map(packages: unknown): Record<string, Record<string, unknown>> {
  if (packages === null || typeof packages !== 'object' || Array.isArray(packages)) return {};
  return packages as Record<string, Record<string, unknown>>;
}

const EA_TOKEN = /(?:^|[\s_/-])ea(?=$|[\s_/-])/;
const EA_PHRASES = ['expert advisor', 'mql4/experts', 'mql5/experts'];
const EA_MARKS = ['EA', '自动交易', '交易机器人', '智能交易'];

// Catalogue items are never changed in place (a new catalogue brings new objects), so each item's
// kind is worked out once however many listings, searches and screens ask for it.
const kinds = new WeakMap<ClassifiedItem, CatalogKind>();

export function catalog_kind(item: ClassifiedItem): CatalogKind {
  let kind = kinds.get(item);
  if (kind === undefined) {
    kind = classify(item);
    kinds.set(item, kind);
  }
  return kind;
}

function classify(item: ClassifiedItem): CatalogKind {
  // The item's names, category, tags and package folders as one text, joined by spaces.
  let text = '';
  const add = (part: unknown) => {
    if (typeof part === 'string' && part !== '') text = text === '' ? part : `${text} ${part}`;
  };
  add(item.id);
  add(item.slug);
  add(item.nameZh);
  add(item.nameEn);
  add(item.category);
  for (const tag of item.tags ?? []) add(tag);
  const packages = package_map(item.packages);
  for (const platform in packages) {
    const p = packages[platform];
    if (p !== null && typeof p === 'object') add(p.extractTo);
  }
  const lower = text.toLowerCase();
  const ea =
    EA_TOKEN.test(lower) || EA_PHRASES.some((p) => lower.includes(p)) || EA_MARKS.some((m) => text.includes(m));
  return ea ? 'ea' : 'indicator';
}

export function list_path_for_item(item: ClassifiedItem): string {
  const base = catalog_kind(item) === 'ea' ? '/ea' : '/store';
  return tier_group(item) === 'free' ? base : `${base}/pro`;
}

export function install_platforms(item: Pick<ClassifiedItem, 'platforms' | 'packages'>): Platform[] {
  const packaged = package_map(item.packages);
  return (['MT4', 'MT5'] as const).filter((p) => (item.platforms ?? []).includes(p) || Object.hasOwn(packaged, p));
}

/** The number of library entries (one per terminal) of each catalogue item. */
export function library_counts(items: ReadonlyArray<{ indicatorId: string }>): Map<string, number> {
  const counts = new Map<string, number>();
  for (const item of items) counts.set(item.indicatorId, (counts.get(item.indicatorId) ?? 0) + 1);
  return counts;
}

export function download_count_of(
  item: Pick<ClassifiedItem, 'id' | 'downloadCount'>,
  counts: ReadonlyMap<string, number>,
): number {
  if (typeof item.downloadCount === 'number') return item.downloadCount;
  return counts.get(item.id) ?? 0;
}
