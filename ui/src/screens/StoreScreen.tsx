// The catalogue listings: free and paid-tier indicators and expert advisors.
import { ArrowRight, Crown, PackageSearch, RefreshCw, Search, SearchX } from 'lucide-react';
import { type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, useLocation } from 'react-router';
import { useAnnounced } from '../components/announce';

import type { SortOrder } from '../catalog/listing';
import type { CatalogKind, TierGroup } from '../catalog/rules';
import { useListing } from '../catalog/use_listing';
import { PALETTE_EVENT } from '../components/CommandPalette';
import { InstallDialog } from '../components/catalog/InstallDialog';
import { StoreGrid } from '../components/catalog/StoreGrid';
import { TierBadge } from '../components/catalog/TierBadge';
import { Button, EmptyState, cx } from '../components/ui';
import type { Platform } from '../lib/types';

export type StoreMode = TierGroup;
export type CatalogueKind = CatalogKind;

/** A filter choice; a catalogue category of any length is cut to the panel's width, whole as its tooltip. */
function FilterChip({ active, onClick, children }: { active: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={onClick}
      title={typeof children === 'string' ? children : undefined}
      className={cx(
        'h-7 max-w-full shrink-0 truncate rounded-full border px-3 text-[12px] transition-colors',
        active
          ? 'border-[var(--zrv-accent)] bg-[var(--zrv-accent)] text-white'
          : 'border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)] text-[var(--zrv-text-secondary)] hover:border-[var(--zrv-border-strong)] hover:text-[var(--zrv-text-primary)]',
      )}
    >
      {children}
    </button>
  );
}

const SORTS: SortOrder[] = ['rating', 'date', 'popularity'];
const PLATFORMS: Platform[] = ['MT4', 'MT5'];

function Listing({ mode, kind }: { mode: StoreMode; kind: CatalogueKind }) {
  const { t } = useTranslation();
  const listing = useListing(mode, kind);
  const { loading, list, chips, shown, counts, filter, filtered, countLine, dialog } = listing;
  const base = listing.basePath;
  const clear = listing.clearFilters;
  useAnnounced(!loading && list.length > 0 ? countLine() : null);

  let body: ReactNode;
  const grid = (loading: boolean) => (
    <StoreGrid items={shown} counts={counts} detailBasePath={base} onInstallClick={dialog.show} loading={loading} />
  );
  if (loading && shown.length === 0) {
    body = grid(true);
  } else if (shown.length === 0 && filtered) {
    body = (
      <EmptyState
        className="zrv-card"
        icon={<SearchX size={28} />}
        title={t('store.empty_filtered_title')}
        description={t('store.empty_filtered_desc')}
        action={
          <Button variant="secondary" onClick={clear}>
            {t('store.clear_filters')}
          </Button>
        }
      />
    );
  } else if (shown.length === 0) {
    const prefix = kind === 'ea' ? 'ea' : mode;
    body = (
      <EmptyState
        className="zrv-card"
        icon={<PackageSearch size={28} />}
        title={t(`store.${prefix}_empty_title`)}
        description={t(`store.${prefix}_empty_desc`)}
      />
    );
  } else {
    body = grid(false);
  }

  return (
    <div className="mx-auto max-w-7xl px-6 py-6" data-testid="store-screen" data-mode={mode} data-kind={kind}>
      <div className="mb-4 flex flex-wrap items-center gap-3">
        <h1 className="flex items-center gap-2 text-xl font-semibold tracking-tight">
          {t(kind === 'ea' ? 'nav.ea_store' : 'nav.store')}
          {mode === 'pro' && <TierBadge tier="pro" />}
        </h1>
        <div className="ml-auto flex items-center gap-2">
          <Button
            variant="secondary"
            title={t('cmd.open_hint')}
            onClick={() => window.dispatchEvent(new Event(PALETTE_EVENT))}
          >
            <Search size={14} />
            {t('common.search')}
          </Button>
          <Button
            variant="secondary"
            size="icon"
            title={t('common.refresh')}
            aria-label={t('a11y.refresh_manifest')}
            onClick={listing.refresh}
          >
            <RefreshCw size={14} className={loading ? 'animate-spin' : ''} />
          </Button>
          <Button asChild variant={mode === 'free' ? 'primary' : 'secondary'}>
            <Link to={mode === 'free' ? `${base}/pro` : base} data-testid="store-switch-tier">
              {mode === 'free' && <Crown size={14} />}
              {t(mode === 'free' ? 'store.enter_pro' : 'store.back_to_free')}
              {mode === 'free' && <ArrowRight size={14} />}
            </Link>
          </Button>
        </div>
      </div>

      <div className="zrv-card mb-4 space-y-3 p-4">
        <div className="flex items-start gap-3">
          <span className="mt-1 w-16 shrink-0 text-[12px] font-medium text-[var(--zrv-text-muted)]">
            {t('store.category_label')}
          </span>
          <div className="flex min-w-0 flex-1 flex-wrap gap-2" data-testid="category-chips">
            {chips.map((c) => (
              <FilterChip
                key={c}
                active={filter.category === c}
                onClick={() => listing.toggleCategory(c)}
              >
                {c}
              </FilterChip>
            ))}
          </div>
        </div>
        <div className="flex flex-wrap items-center gap-x-6 gap-y-3">
          <div className="flex items-center gap-2" data-testid="platform-toggle">
            <span className="w-16 shrink-0 text-[12px] font-medium text-[var(--zrv-text-muted)]">MT4 / MT5</span>
            {PLATFORMS.map((p) => (
              <FilterChip
                key={p}
                active={filter.platform === p}
                onClick={() => listing.togglePlatform(p)}
              >
                {p}
              </FilterChip>
            ))}
          </div>
          <div className="flex items-center gap-2" data-testid="sort-chips">
            <span className="shrink-0 text-[12px] font-medium text-[var(--zrv-text-muted)]">{t('store.filter_sort')}</span>
            {SORTS.map((s) => (
              <FilterChip key={s} active={filter.sort === s} onClick={() => listing.setSort(s)}>
                {t(`store.sort_${s}`)}
              </FilterChip>
            ))}
          </div>
        </div>
      </div>

      {!loading && list.length > 0 && (
        <div className="mb-3 flex items-center gap-3 text-[13px] text-[var(--zrv-text-secondary)]" data-testid="count-line">
          <span>{countLine()}</span>
          {filtered && (
            <Button variant="link" size="sm" onClick={clear}>
              {t('store.clear_filters')}
            </Button>
          )}
        </div>
      )}

      {body}

      <InstallDialog open={dialog.open} onOpenChange={dialog.setOpen} item={dialog.item} />
    </div>
  );
}

/** Filters and sort start from their defaults at every visit, also when moving between the lists. */
export function StoreScreen({ mode, kind = 'indicator' }: { mode: StoreMode; kind?: CatalogueKind }) {
  const { pathname } = useLocation();
  return <Listing key={pathname} mode={mode} kind={kind} />;
}
