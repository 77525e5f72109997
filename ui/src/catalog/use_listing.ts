// A catalogue listing's flow: its items for the tier and kind, the filters and sort the user picks,
// what is shown of them, and the item the install dialog is open for. The listing only draws this.
import { useCallback, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { locale_collator } from '../lib/format';
import type { ListingItem, Platform } from '../lib/types';
import { useManifestStore } from '../stores/manifest';
import { useLibraryCounts } from './hooks';
import {
  DEFAULT_FILTER,
  category_chips,
  filter_active,
  listing_items,
  platform_counts,
  shown_items,
  type ListingFilter,
  type SortOrder,
} from './listing';
import type { CatalogKind, TierGroup } from './rules';

export function useListing(mode: TierGroup, kind: CatalogKind) {
  const { t, i18n } = useTranslation();
  const items = useManifestStore((s) => s.listing);
  // Before the first load has ended the listing is as good as loading: it shows placeholder cards,
  // not an empty catalogue.
  const loading = useManifestStore((s) => s.loading || s.online === null);
  const load = useManifestStore((s) => s.load);
  const counts = useLibraryCounts();
  const [filter, setFilter] = useState<ListingFilter>(DEFAULT_FILTER);
  const [dialogItem, setDialogItem] = useState<ListingItem | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);

  const list = useMemo(() => listing_items(items ?? [], mode, kind), [items, mode, kind]);
  const chips = useMemo(() => category_chips(kind, list), [kind, list]);
  const shown = useMemo(
    () => shown_items(list, filter, counts, locale_collator(i18n.language)),
    [list, filter, counts, i18n.language],
  );
  const filtered = filter_active(filter);

  // The same function for every render, so the cards it is handed to are not drawn again.
  const showDialog = useCallback((item: ListingItem) => {
    setDialogItem(item);
    setDialogOpen(true);
  }, []);

  const countLine = () => {
    if (filtered) return t('store.filter_platform_count', platform_counts(shown));
    const key = kind === 'ea' ? 'store.ea_platform_count' : `store.${mode}_platform_count` as const;
    return t(key, platform_counts(list));
  };

  return {
    loading,
    list,
    chips,
    shown,
    counts,
    filter,
    filtered,
    countLine,
    basePath: kind === 'ea' ? '/ea' : '/store',
    refresh: () => void load(true),
    clearFilters: () => setFilter(DEFAULT_FILTER),
    toggleCategory: (c: string) => setFilter((f) => ({ ...f, category: f.category === c ? null : c })),
    togglePlatform: (p: Platform) => setFilter((f) => ({ ...f, platform: f.platform === p ? 'all' : p })),
    setSort: (sort: SortOrder) => setFilter((f) => ({ ...f, sort })),
    dialog: {
      item: dialogItem,
      open: dialogOpen,
      setOpen: setDialogOpen,
      show: showDialog,
    },
  };
}
