// One catalogue item in a listing. The whole card opens the item; its install button does not.
import { Star } from 'lucide-react';
import { memo } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';

import { useItemJob } from '../../catalog/hooks';
import { tier_group } from '../../catalog/rules';
import { remembered_text } from '../../i18n';
import type { ListingItem } from '../../lib/types';
import { Button } from '../ui';
import { remember_opened_card } from './card_focus';
import { CompactProgress, job_bar } from './CompactProgress';
import { DeployTypeChips } from './DeployTypeChips';
import { ItemThumb } from './ItemThumb';
import { TierBadge } from './TierBadge';

export const Chip = ({ children }: { children: string }) => (
  <span
    className="h-5 max-w-full truncate rounded-md bg-[var(--zrv-bg-hover)] px-1.5 text-[11px] leading-5 text-[var(--zrv-text-secondary)]"
    title={children}
  >
    {children}
  </span>
);

/**
 * A card is drawn again only when one of its props changes (a listing draws it again for every
 * scroll step and every measured row): `language` is the page's language, whose change must reach
 * the card's remembered texts.
 */
export const StoreCard = memo(function StoreCard({
  item,
  detailBasePath = '/store',
  downloadCount,
  onInstallClick,
}: {
  item: ListingItem;
  detailBasePath?: string;
  downloadCount?: number;
  onInstallClick?: (item: ListingItem) => void;
  language: string;
}) {
  // The texts come remembered (a listing draws many cards).
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const job = useItemJob(item.id);
  const detail = `${detailBasePath}/${item.id}`;
  const open = () => navigate(detail);
  const meta = [item.author || '—'];
  if (item.publishDate) meta.push(item.publishDate);
  if (downloadCount !== undefined) meta.push(remembered_text('store.download_count', downloadCount));
  const bar = job ? job_bar(job, 4) : null;

  return (
    <div
      data-testid="store-card"
      data-item-id={item.id}
      className="zrv-card zrv-card-hover relative flex cursor-pointer flex-col overflow-hidden"
    >
      {/* The card's own action: a link laid over the whole card, beside (not around) the install button. */}
      <Link
        to={detail}
        aria-label={item.nameZh}
        data-testid="store-card-open"
        data-card-open
        onClick={() => remember_opened_card(pathname, item.id)}
        className="absolute inset-0 z-[1] rounded-[inherit] outline-none!"
      />
      <ItemThumb url={item.thumbnailUrl} name={item.nameZh} className="aspect-[16/10] w-full">
        {bar && (
          <div className="absolute inset-x-0 top-0 h-1 bg-black/10">
            <div
              className={`h-full bg-[var(--zrv-accent)] ${bar.busy ? 'zrv-progress-busy' : ''}`}
              style={{ width: `${bar.width}%` }}
            />
          </div>
        )}
        <TierBadge tier={tier_group(item)} className="absolute right-2 top-2 shadow-sm" />
        <span className="absolute bottom-2 right-2 inline-flex items-center gap-1 rounded-full bg-black/55 px-2 py-0.5 text-[11px] font-medium text-white">
          <Star size={11} className="fill-amber-400 text-amber-400" aria-hidden />
          {(item.rating ?? 0).toFixed(1)}
        </span>
      </ItemThumb>
      <div className="flex flex-1 flex-col gap-2 p-3">
        <div className="min-w-0">
          <div className="truncate text-[14px] font-semibold" title={item.nameZh}>
            {item.nameZh}
          </div>
          {item.nameEn && (
            <div className="truncate text-[12px] text-[var(--zrv-text-muted)]" title={item.nameEn}>
              {item.nameEn}
            </div>
          )}
        </div>
        <div className="truncate text-[12px] text-[var(--zrv-text-secondary)]" title={meta.join(' · ')}>
          {meta.join(' · ')}
        </div>
        <div className="flex flex-wrap items-center gap-1">
          {item.platforms.map((p) => (
            <Chip key={p}>{p}</Chip>
          ))}
          {item.category && <Chip>{item.category}</Chip>}
          <DeployTypeChips types={item.deployTypes} max={3} showLabel={false} />
        </div>
        <div className="relative z-[2] mt-auto pt-1">
          {job ? (
            <CompactProgress progress={job} />
          ) : (
            <Button
              className="w-full justify-center"
              onClick={() => (onInstallClick ? onInstallClick(item) : open())}
              data-testid="card-install"
            >
              {remembered_text('common.install')}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
});
