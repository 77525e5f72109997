// An item's picture, or its first two characters when it has none; used by the card and the detail header.
import type { ReactNode } from 'react';

export function ItemThumb({
  url,
  name,
  className = '',
  children,
}: {
  url: string;
  name: string;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <div className={`relative overflow-hidden bg-[var(--zrv-bg-hover)] ${className}`}>
      {url ? (
        <img src={url} alt="" loading="lazy" draggable={false} className="h-full w-full object-cover" />
      ) : (
        <div
          aria-hidden
          className="flex h-full w-full items-center justify-center bg-gradient-to-br from-[var(--zrv-accent-bg)] to-transparent text-2xl font-bold text-[var(--zrv-accent)]"
        >
          {name ? Array.from(name).slice(0, 2).join('') : '—'}
        </div>
      )}
      {children}
    </div>
  );
}
