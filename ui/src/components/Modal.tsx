// A dialog over the whole window: focus moves into it and stays there, Escape and the close button
// ask the owner to close it, and focus returns to where it was when it closes.
import { X } from 'lucide-react';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';

import { focus_near } from './focus_keeper';
import { is_innermost_modal, pop_modal, push_modal } from './modal_stack';

export type ModalSize = 'sm' | 'md' | 'lg' | 'xl';

const WIDTHS: Record<ModalSize, number> = { sm: 360, md: 480, lg: 640, xl: 800 };

export interface ModalProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  footer?: ReactNode;
  size?: ModalSize;
  /** A press on the dimmed area outside the panel closes the dialog. */
  dismissOnBackdrop?: boolean;
  /** While false, Escape and the close button leave the dialog open (a job runs that must not be left). */
  closable?: boolean;
  children?: ReactNode;
  /** Extra attributes for the panel, e.g. a test id. */
  panelProps?: Record<string, unknown>;
}

const FOCUSABLE =
  'a[href],button:not([disabled]),input:not([disabled]),select:not([disabled]),textarea:not([disabled]),' +
  '[tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[inert]'));
}

/** The focused element, when it is one that can be focused again (not the page body). */
export function focused_element(): HTMLElement | null {
  const el = document.activeElement;
  return el instanceof HTMLElement && el !== document.body ? el : null;
}

export function Modal(props: ModalProps) {
  if (!props.open) return null;
  return createPortal(<OpenModal {...props} />, document.body);
}

function OpenModal({
  onOpenChange,
  title,
  description,
  footer,
  size = 'md',
  dismissOnBackdrop = true,
  closable = true,
  children,
  panelProps,
}: ModalProps) {
  const { t } = useTranslation();
  const id = useId();
  const panel = useRef<HTMLDivElement>(null);
  // The latest props, read by the listeners that live as long as the dialog is open.
  const latest = useRef({ onOpenChange, closable });
  latest.current = { onOpenChange, closable };
  // Read while the dialog first renders: a field of the dialog with autoFocus takes the focus as the
  // dialog is put on the page, before any effect of it could see where the focus was.
  const [before] = useState(() => focused_element());

  useEffect(() => {
    // Only the innermost open dialog answers Escape and keeps the focus.
    push_modal(id);
    const root = panel.current;
    if (root) {
      const wanted = root.querySelector<HTMLElement>('[data-autofocus],[autofocus]');
      (wanted ?? root).focus({ preventScroll: true });
    }
    const onKey = (e: KeyboardEvent) => {
      if (!is_innermost_modal(id)) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        if (latest.current.closable) latest.current.onOpenChange(false);
        return;
      }
      if (e.key === 'Tab' && panel.current) {
        const items = focusables(panel.current);
        if (items.length === 0) {
          e.preventDefault();
          panel.current.focus();
          return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        const active = document.activeElement;
        const inside = active instanceof Node && panel.current.contains(active);
        if (e.shiftKey && (active === first || !inside || active === panel.current)) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (active === last || !inside)) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      pop_modal(id);
      if (before && before.isConnected) before.focus({ preventScroll: true });
      // What opened the dialog went away meanwhile (an install swapped the button for its progress):
      // the focus goes near where it was rather than to the document.
      else if (before) focus_near(before);
    };
  }, [id, before]);

  const titleId = `${id}-title`;
  const descId = `${id}-desc`;
  return (
    <div
      className="zrv-anim-fade-in fixed inset-0 z-[70] flex items-center justify-center bg-black/60 p-4"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && dismissOnBackdrop) onOpenChange(false);
      }}
      data-testid="modal-backdrop"
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descId : undefined}
        tabIndex={-1}
        className="zrv-card zrv-anim-modal-in flex max-h-[calc(100vh-32px)] w-full flex-col overflow-hidden bg-[var(--zrv-bg-elevated)] shadow-[var(--zrv-shadow-3)] outline-none!"
        style={{ maxWidth: WIDTHS[size] }}
        {...panelProps}
      >
        <div className="flex items-start gap-3 border-b border-[var(--zrv-border-subtle)] px-5 py-4">
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="flex items-center gap-2 text-[15px] font-semibold leading-6">
              {title}
            </h2>
            {description && (
              <p id={descId} className="mt-0.5 text-[12px] text-[var(--zrv-text-muted)]">
                {description}
              </p>
            )}
          </div>
          <button
            type="button"
            aria-label={t('a11y.close')}
            title={t('a11y.close')}
            data-testid="modal-close"
            disabled={!closable}
            onClick={() => onOpenChange(false)}
            className="-mr-1.5 -mt-0.5 flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-[var(--zrv-text-muted)] transition-colors hover:bg-[var(--zrv-bg-hover)] hover:text-[var(--zrv-text-primary)] disabled:cursor-not-allowed disabled:opacity-40"
          >
            <X size={16} />
          </button>
        </div>
        <div className="max-h-[70vh] min-h-0 overflow-y-auto px-5 py-4">{children}</div>
        {footer && (
          <div className="flex items-center justify-end gap-2 border-t border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-base)]/40 px-5 py-3">
            {footer}
          </div>
        )}
      </div>
    </div>
  );
}
