// The small elements every screen is built from. They take their colours from the theme properties,
// so both themes follow without extra classes.
import { Loader2 } from 'lucide-react';
import {
  Children,
  cloneElement,
  isValidElement,
  type ComponentPropsWithRef,
  type HTMLAttributes,
  type MouseEvent,
  type ReactElement,
  type ReactNode,
} from 'react';

export { Modal, type ModalProps, type ModalSize } from './Modal';

/** Joins class names, skipping empty ones. */
export function cx(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(' ');
}

export function Spinner({ size = 14, className }: { size?: number; className?: string }) {
  return <Loader2 size={size} className={cx('shrink-0 animate-spin', className)} aria-hidden="true" />;
}

// ---- Button -------------------------------------------------------------------------------------

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'link';
export type ButtonSize = 'sm' | 'md' | 'lg' | 'icon';

const BUTTON_VARIANTS: Record<ButtonVariant, string> = {
  primary:
    'bg-[var(--zrv-accent)] text-white shadow-[var(--zrv-shadow-1)] hover:bg-[var(--zrv-accent-hover)] ' +
    'active:brightness-95',
  secondary:
    'border border-[var(--zrv-border-default)] bg-[var(--zrv-bg-surface)] text-[var(--zrv-text-primary)] ' +
    'shadow-[var(--zrv-shadow-1)] hover:bg-[var(--zrv-bg-hover)] hover:border-[var(--zrv-border-strong)] ' +
    'active:bg-[var(--zrv-bg-active)]',
  ghost:
    'bg-transparent text-[var(--zrv-text-muted)] hover:bg-[var(--zrv-bg-hover)] ' +
    'hover:text-[var(--zrv-text-primary)] active:bg-[var(--zrv-bg-active)]',
  danger: 'bg-[var(--zrv-danger)] text-white shadow-[var(--zrv-shadow-1)] hover:brightness-110 active:brightness-95',
  link: 'bg-transparent px-0 text-[var(--zrv-accent)] hover:underline underline-offset-2',
};

const BUTTON_SIZES: Record<ButtonSize, string> = {
  sm: 'h-8 px-3 text-[13px] gap-1.5',
  md: 'h-9 px-4 text-[13px] gap-2',
  lg: 'h-10 px-5 text-[14px] gap-2',
  icon: 'h-9 w-9 justify-center p-0',
};

export type ButtonProps = ComponentPropsWithRef<'button'> & {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  /** Runs its action and shows that by an icon of its own: like loading, without the spinner. */
  busy?: boolean;
  /** Dress the single child element (a router link, an anchor) instead of rendering a button. */
  asChild?: boolean;
};

export function Button({
  variant = 'primary',
  size = 'md',
  loading = false,
  busy = false,
  asChild = false,
  disabled,
  className,
  type,
  children,
  ...rest
}: ButtonProps) {
  const inert = Boolean(disabled || loading);
  const classes = cx(
    'inline-flex shrink-0 select-none items-center justify-center whitespace-nowrap rounded-md font-medium',
    'transition-[background-color,border-color,color,filter,box-shadow] duration-150',
    'disabled:cursor-not-allowed disabled:opacity-50 aria-disabled:cursor-not-allowed aria-disabled:opacity-50',
    BUTTON_SIZES[size],
    BUTTON_VARIANTS[variant],
    variant === 'link' && size !== 'icon' && 'h-auto px-0',
    className,
  );

  if (asChild) {
    const only = Children.only(children);
    if (!isValidElement(only)) return null;
    const child = only as ReactElement<{ className?: string; onClick?: (e: MouseEvent) => void; children?: ReactNode }>;
    return cloneElement(child, {
      ...(rest as Record<string, unknown>),
      className: cx(classes, child.props.className),
      'aria-disabled': inert || undefined,
      'aria-busy': loading || undefined,
      tabIndex: inert ? -1 : undefined,
      onClick: (e: MouseEvent) => {
        if (inert) {
          e.preventDefault();
          e.stopPropagation();
          return;
        }
        child.props.onClick?.(e);
      },
      children: (
        <>
          {loading && <Spinner />}
          {child.props.children}
        </>
      ),
    } as Record<string, unknown>);
  }

  // A running button stays focusable: the disabled attribute would drop the keyboard focus to the
  // document. It says it is busy and ignores presses instead.
  const { onClick, ...others } = rest;
  const running = loading || busy;
  return (
    <button
      type={type ?? 'button'}
      disabled={Boolean(disabled) && !running}
      aria-disabled={running || undefined}
      aria-busy={running || undefined}
      className={classes}
      onClick={(e) => {
        if (running) {
          e.preventDefault();
          return;
        }
        onClick?.(e);
      }}
      {...others}
    >
      {loading && <Spinner />}
      {children}
    </button>
  );
}

// ---- Card ---------------------------------------------------------------------------------------

export function Card({ className, ...rest }: ComponentPropsWithRef<'div'>) {
  return <div className={cx('zrv-card p-4', className)} {...rest} />;
}

export function CardTitle({ className, ...rest }: ComponentPropsWithRef<'h3'>) {
  return <h3 className={cx('text-[16px] font-semibold leading-6 text-[var(--zrv-text-primary)]', className)} {...rest} />;
}

// ---- Badge --------------------------------------------------------------------------------------

export type BadgeTone = 'neutral' | 'accent' | 'success' | 'warning' | 'danger' | 'pro' | 'vip';

const mix = (v: string, pct: number) => `color-mix(in srgb, var(${v}) ${pct}%, transparent)`;
const tinted = (v: string) => ({ color: `var(${v})`, background: mix(v, 14), borderColor: mix(v, 28) });

const BADGE_TONES: Record<BadgeTone, { color: string; background: string; borderColor: string }> = {
  neutral: {
    color: 'var(--zrv-text-secondary)',
    background: 'var(--zrv-bg-hover)',
    borderColor: 'var(--zrv-border-subtle)',
  },
  accent: tinted('--zrv-accent'),
  success: tinted('--zrv-success'),
  warning: tinted('--zrv-warning'),
  danger: tinted('--zrv-danger'),
  pro: tinted('--zrv-tier-pro'),
  vip: tinted('--zrv-tier-vip'),
};

export function Badge({
  tone = 'neutral',
  className,
  style,
  ...rest
}: ComponentPropsWithRef<'span'> & { tone?: BadgeTone }) {
  return (
    <span
      data-tone={tone}
      className={cx(
        'inline-flex h-5 shrink-0 items-center gap-1 whitespace-nowrap rounded-full border px-2 text-[11px] font-medium leading-none',
        className,
      )}
      style={{ ...BADGE_TONES[tone], ...style }}
      {...rest}
    />
  );
}

// ---- EmptyState, Skeleton, TextInput ------------------------------------------------------------

export function EmptyState({
  icon,
  title,
  description,
  action,
  className,
}: {
  icon: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  className?: string;
}) {
  return (
    <div className={cx('flex flex-col items-center justify-center px-6 py-16 text-center', className)}>
      <div className="mb-4 flex h-16 w-16 items-center justify-center rounded-full bg-[var(--zrv-bg-hover)] text-[var(--zrv-text-muted)]">
        {icon}
      </div>
      <div className="text-base font-semibold text-[var(--zrv-text-primary)]">{title}</div>
      {description && <div className="mt-1.5 max-w-md text-sm text-[var(--zrv-text-secondary)]">{description}</div>}
      {action && <div className="mt-5">{action}</div>}
    </div>
  );
}

export function Skeleton({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div aria-hidden="true" className={cx('animate-pulse rounded-md bg-[var(--zrv-bg-hover)]', className)} {...rest} />;
}

export function TextInput({ error = false, className, ...rest }: ComponentPropsWithRef<'input'> & { error?: boolean }) {
  return (
    <input
      aria-invalid={error || undefined}
      className={cx(
        'h-9 w-full rounded-[6px] border bg-[var(--zrv-bg-surface)] px-3 text-[13px] text-[var(--zrv-text-primary)]',
        'placeholder:text-[var(--zrv-text-muted)] outline-none! transition-[border-color,box-shadow] duration-150',
        'focus-visible:shadow-[0_0_0_3px_color-mix(in_srgb,var(--zrv-accent)_40%,transparent)]',
        'disabled:cursor-not-allowed disabled:opacity-50',
        error
          ? 'border-[var(--zrv-danger)]'
          : 'border-[var(--zrv-border-default)] hover:border-[var(--zrv-border-strong)] focus-visible:border-[var(--zrv-accent)]',
        className,
      )}
      {...rest}
    />
  );
}

/**
 * A path on one line that keeps its end in view: paths differ at their end (a terminal's data folder
 * hash, an item's folder), so a long one is cut at its start, with the whole path as the tooltip. The
 * line runs right to left only to put the ellipsis at the start; the path itself stays left to right.
 */
export function PathText({ path, className, ...rest }: HTMLAttributes<HTMLSpanElement> & { path: string }) {
  return (
    <span dir="rtl" className={cx('block min-w-0 truncate text-left', className)} title={path} {...rest}>
      <bdi dir="ltr">{path}</bdi>
    </span>
  );
}

/** A small keyboard key cap ("ESC", "Enter"). */
export function Kbd({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <kbd
      className={cx(
        'inline-flex h-5 min-w-5 items-center justify-center rounded border border-[var(--zrv-border-default)]',
        'bg-[var(--zrv-bg-base)] px-1.5 font-mono text-[10px] font-medium text-[var(--zrv-text-secondary)]',
        className,
      )}
    >
      {children}
    </kbd>
  );
}
