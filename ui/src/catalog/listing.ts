// What a catalogue listing shows: the items of one tier group and kind, filtered and sorted.
import type { TextCollation } from '../lib/format';
import type { ListingItem, Platform } from '../lib/types';
import { catalog_kind, download_count_of, tier_group, type CatalogKind, type TierGroup } from './rules';

export type PlatformFilter = 'all' | Platform;
export type SortOrder = 'rating' | 'date' | 'popularity';

export interface ListingFilter {
  platform: PlatformFilter;
  category: string | null;
  sort: SortOrder;
}

export const DEFAULT_FILTER: ListingFilter = { platform: 'all', category: null, sort: 'rating' };

/** Categories offered first, before the ones the items bring. */
export const FIXED_CATEGORIES: Record<CatalogKind, readonly string[]> = {
  indicator: ['交易面板', '风险管控', '多周期', '形态识别', '趋势跟踪'],
  ea: ['自动交易', '风控EA', '交易辅助', '面板工具', '脚本工具'],
};

export function listing_items(indicators: readonly ListingItem[], mode: TierGroup, kind: CatalogKind) {
  return indicators.filter((item) => tier_group(item) === mode && catalog_kind(item) === kind);
}

export function category_chips(kind: CatalogKind, items: readonly ListingItem[]): string[] {
  const chips = [...FIXED_CATEGORIES[kind]];
  for (const item of items) {
    const c = (item.category ?? '').trim();
    if (c !== '' && !chips.includes(c)) chips.push(c);
  }
  return chips;
}

export const filter_active = (f: ListingFilter) => f.platform !== 'all' || f.category !== null;

export function shown_items(
  items: readonly ListingItem[],
  filter: ListingFilter,
  counts: ReadonlyMap<string, number>,
  collator: TextCollation,
): ListingItem[] {
  const { platform, category, sort } = filter;
  const kept = items.filter(
    (item) =>
      (platform === 'all' || item.platforms.includes(platform)) &&
      (category === null || item.category === category || (item.tags ?? []).includes(category)),
  );
  // Array sort is stable: remaining ties keep catalogue order.
  const by: Record<SortOrder, (a: ListingItem, b: ListingItem) => number> = {
    rating: (a, b) => (b.rating ?? 0) - (a.rating ?? 0),
    date: (a, b) => collator.compare(b.publishDate ?? '', a.publishDate ?? ''),
    popularity: (a, b) =>
      download_count_of(b, counts) - download_count_of(a, counts) || (b.versionCode ?? 0) - (a.versionCode ?? 0),
  };
  return kept.sort(by[sort]);
}

/** Items per platform; an item for both platforms counts once for each. */
export function platform_counts(items: readonly ListingItem[]) {
  return {
    mt4: items.filter((i) => i.platforms.includes('MT4')).length,
    mt5: items.filter((i) => i.platforms.includes('MT5')).length,
  };
}
