// Small shared elements of the frame.
import type { ButtonHTMLAttributes, HTMLAttributes, ReactNode } from 'react';

export function Card({ className = '', ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={`zrv-card p-4 ${className}`} {...rest} />;
}

export function CardTitle({ className = '', ...rest }: HTMLAttributes<HTMLHeadingElement>) {
  return <h3 className={`text-[16px] font-semibold ${className}`} {...rest} />;
}

type Variant = 'primary' | 'secondary' | 'ghost';
const variants: Record<Variant, string> = {
  primary: 'bg-[var(--zrv-accent)] text-white hover:bg-[var(--zrv-accent-hover)]',
  secondary:
    'bg-[var(--zrv-bg-surface)] border border-[var(--zrv-border-default)] text-[var(--zrv-text-primary)] hover:bg-[var(--zrv-bg-hover)]',
  ghost: 'bg-transparent text-[var(--zrv-text-muted)] hover:bg-[var(--zrv-bg-hover)]',
};

export function Button({
  variant = 'primary',
  className = '',
  type = 'button',
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant }) {
  return (
    <button
      type={type}
      className={`inline-flex h-8 items-center gap-1.5 rounded-md px-3 text-[13px] font-medium transition-colors disabled:opacity-50 ${variants[variant]} ${className}`}
      {...rest}
    />
  );
}

export function EmptyState({ icon, title, description }: { icon: ReactNode; title: string; description?: string }) {
  return (
    <div className="flex flex-col items-center justify-center py-16 text-center">
      <div className="mb-4 flex h-16 w-16 items-center justify-center rounded-full bg-[var(--zrv-bg-hover)] text-[var(--zrv-text-muted)]">
        {icon}
      </div>
      <div className="text-base font-semibold">{title}</div>
      {description && <div className="mt-1 max-w-md text-sm text-[var(--zrv-text-secondary)]">{description}</div>}
    </div>
  );
}
