// An item's screenshots as a grid, with a full-window viewer.
import { ChevronLeft, ChevronRight, X, ZoomIn } from 'lucide-react';
import { useEffect, useId, useState, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';

import type { Screenshot } from '../../catalog/text';
import { pop_modal, push_modal } from '../modal_stack';
import { ItemThumb, ThumbPlaceholder, usePicture } from './ItemThumb';

const keep_open = (e: MouseEvent) => e.stopPropagation();

/** One picture at full size; one that cannot be shown gives way to the item's stand-in. */
function ViewerPicture({ image, name }: { image: Screenshot; name: string }) {
  const picture = usePicture(image.url);
  if (!picture.src) {
    return (
      <div className="aspect-[16/10] w-full max-w-3xl overflow-hidden rounded-md bg-[var(--zrv-bg-hover)]" onMouseDown={keep_open}>
        <ThumbPlaceholder name={name} />
      </div>
    );
  }
  return (
    <img
      src={picture.src}
      alt={image.alt}
      referrerPolicy="no-referrer"
      onError={picture.onError}
      className="max-h-full max-w-full rounded-md object-contain shadow-2xl"
      onMouseDown={keep_open}
    />
  );
}

function Viewer({
  images,
  name,
  start,
  onClose,
}: {
  images: Screenshot[];
  name: string;
  start: number;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [index, setIndex] = useState(start);
  const count = images.length;
  const step = (d: number) => setIndex((i) => (i + d + count) % count);
  const id = useId();
  useEffect(() => {
    push_modal(id);
    return () => pop_modal(id);
  }, [id]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
      else if (e.key === 'ArrowLeft') setIndex((i) => (i - 1 + count) % count);
      else if (e.key === 'ArrowRight') setIndex((i) => (i + 1) % count);
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [count, onClose]);
  const image = images[index];
  const nav = 'flex h-10 w-10 items-center justify-center rounded-full bg-white/15 text-white hover:bg-white/25';
  return createPortal(
    <div
      role="dialog"
      aria-modal="true"
      data-testid="screenshot-viewer"
      className="zrv-anim-fade-in fixed inset-0 z-[70] flex flex-col bg-black/85"
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div className="flex items-center gap-3 px-5 py-3 text-white" onMouseDown={(e) => e.stopPropagation()}>
        <span className="min-w-0 flex-1 truncate text-[14px] font-medium">{image.alt || `截图 ${index + 1}`}</span>
        {count > 1 && (
          <span className="text-[13px] tabular-nums text-white/70">
            {index + 1} / {count}
          </span>
        )}
        <button type="button" aria-label={t('a11y.close_image')} title={t('a11y.close_image')} className={nav} onClick={onClose}>
          <X size={18} />
        </button>
      </div>
      <div
        className="relative flex min-h-0 flex-1 items-center justify-center px-16 pb-6"
        onMouseDown={(e) => e.target === e.currentTarget && onClose()}
      >
        {count > 1 && (
          <button type="button" aria-label={t('a11y.prev_image')} title={t('a11y.prev_image')} className={`${nav} absolute left-4`} onClick={() => step(-1)}>
            <ChevronLeft size={20} />
          </button>
        )}
        <ViewerPicture key={image.url} image={image} name={name} />
        {count > 1 && (
          <button type="button" aria-label={t('a11y.next_image')} title={t('a11y.next_image')} className={`${nav} absolute right-4`} onClick={() => step(1)}>
            <ChevronRight size={20} />
          </button>
        )}
      </div>
    </div>,
    document.body,
  );
}

/** `name` is the item's, for the stand-in of a picture that cannot be shown. */
export function ScreenshotGallery({ images, name }: { images: Screenshot[]; name: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState<number | null>(null);
  if (images.length === 0) return null;
  return (
    <section>
      <h3 className="mb-2 text-[15px] font-semibold">{t('store.detail_screenshots')}</h3>
      <div className="grid grid-cols-1 gap-3 lg:grid-cols-2">
        {images.map((image, i) => (
          <button
            key={`${i}-${image.url}`}
            type="button"
            onClick={() => setOpen(i)}
            className="group overflow-hidden rounded-lg border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-hover)] text-left"
            data-testid="screenshot"
          >
            <ItemThumb url={image.url} name={name} alt={image.alt} className="aspect-[16/10]">
              <span className="absolute inset-0 flex items-center justify-center gap-1 bg-black/40 text-[13px] font-medium text-white opacity-0 transition-opacity group-hover:opacity-100">
                <ZoomIn size={16} aria-hidden />
                查看大图
              </span>
            </ItemThumb>
            {image.alt && (
              <div className="truncate px-2 py-1.5 text-[12px] text-[var(--zrv-text-muted)]">{image.alt}</div>
            )}
          </button>
        ))}
      </div>
      {open !== null && <Viewer images={images} name={name} start={open} onClose={() => setOpen(null)} />}
    </section>
  );
}
