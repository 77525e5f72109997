// Small pieces the installed-items screens share.
import { Package } from 'lucide-react';
import { toast } from 'sonner';

import { translate, type TranslationKey } from '../../i18n';
import { usePicture } from '../catalog/ItemThumb';
import { cx } from '../ui';

/**
 * An item's thumbnail, loaded when it scrolls into view, or a package icon when it has none or its
 * picture cannot be shown.
 */
export function ItemPicture({ url, size = 40, className }: { url?: string; size?: number; className?: string }) {
  const picture = usePicture(url);
  return (
    <div
      className={cx(
        'flex shrink-0 items-center justify-center overflow-hidden rounded-md bg-[var(--zrv-bg-hover)] text-[var(--zrv-text-muted)]',
        className,
      )}
      style={{ width: size, height: size }}
    >
      {picture.src ? (
        <img
          src={picture.src}
          alt=""
          loading="lazy"
          draggable={false}
          onError={picture.onError}
          className="h-full w-full object-cover"
        />
      ) : (
        <Package size={Math.round(size * 0.5)} aria-hidden />
      )}
    </div>
  );
}

export const toast_done = (key: TranslationKey = 'common.success', values?: Record<string, string | number>) =>
  toast.success(translate(key, values));

/** The platform chip of a terminal: MT4 in the accent colour, MT5 in the warning colour. */
export function PlatformChip({ platform, className }: { platform: string; className?: string }) {
  const colour = platform === 'MT5' ? 'var(--zrv-warning)' : 'var(--zrv-accent)';
  return (
    <span
      className={cx('inline-flex h-5 shrink-0 items-center rounded px-1.5 text-[10px] font-bold tracking-wide', className)}
      style={{ color: colour, background: `color-mix(in srgb, ${colour} 14%, transparent)` }}
    >
      {platform}
    </span>
  );
}
