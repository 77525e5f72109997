// An item's picture, or its first two characters when it has none or its picture cannot be shown
// (offline, refused by the content policy, missing): used by the card, the detail header and the
// screenshots.
import { useState, type ReactNode } from 'react';

/**
 * The address to show, or null once the picture at it failed to load, with the handler that notices
 * the failure. A new address is tried afresh.
 */
export function usePicture(url: string | null | undefined): { src: string | null; onError: () => void } {
  const [failed, setFailed] = useState<string | null>(null);
  const src = url && url !== failed ? url : null;
  return { src, onError: () => setFailed(url ?? null) };
}

/** The stand-in for a missing picture: the name's first two characters on the accent gradient. */
export function ThumbPlaceholder({ name }: { name: string }) {
  return (
    <div
      aria-hidden
      data-testid="thumb-placeholder"
      className="flex h-full w-full items-center justify-center bg-gradient-to-br from-[var(--zrv-accent-bg)] to-transparent text-2xl font-bold text-[var(--zrv-accent)]"
    >
      {name ? Array.from(name).slice(0, 2).join('') : '—'}
    </div>
  );
}

export function ItemThumb({
  url,
  name,
  alt = '',
  className = '',
  children,
}: {
  url: string;
  name: string;
  alt?: string;
  className?: string;
  children?: ReactNode;
}) {
  const picture = usePicture(url);
  return (
    <div className={`relative overflow-hidden bg-[var(--zrv-bg-hover)] ${className}`}>
      {picture.src ? (
        <img
          src={picture.src}
          alt={alt}
          loading="lazy"
          draggable={false}
          referrerPolicy="no-referrer"
          onError={picture.onError}
          className="h-full w-full object-cover"
        />
      ) : (
        <ThumbPlaceholder name={name} />
      )}
      {children}
    </div>
  );
}
