// The page's root: a failure below it shows an error card instead of a blank window.
import { AlertTriangle, Check, ChevronDown, ChevronRight, Copy, RefreshCw, RotateCcw } from 'lucide-react';
import { Component, useEffect, useState, type ErrorInfo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from './ui';

interface State {
  error: Error | null;
  componentStack: string | null;
}

/** The text "copy details" puts on the clipboard. */
export function error_details(error: Error, componentStack: string | null): string {
  let text = `Error: ${error.name}: ${error.message}\n${error.stack ?? ''}\n`;
  if (componentStack) text += `\nComponent stack:${componentStack}`;
  return text;
}

export function as_error(value: unknown): Error {
  if (value instanceof Error) return value;
  return new Error(typeof value === 'string' ? value : String(value));
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: as_error(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('[ZRV] ErrorBoundary caught:', error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? null });
  }

  render() {
    const { error, componentStack } = this.state;
    if (!error) return this.props.children;
    return (
      <ErrorCard
        error={error}
        componentStack={componentStack}
        onRetry={() => this.setState({ error: null, componentStack: null })}
      />
    );
  }
}

export function ErrorCard({
  error,
  componentStack,
  onRetry,
}: {
  error: Error;
  componentStack: string | null;
  onRetry: () => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const details = error_details(error, componentStack);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(details);
      setCopied(true);
    } catch {
      /* the clipboard refused: nothing to show */
    }
  };

  return (
    <ProblemCard
      tone="danger"
      icon={<AlertTriangle size={22} />}
      title={t('common.error_title')}
      description={t('common.error_desc')}
      detail={`${error.name}: ${error.message}`}
      testId="error-card"
      actions={
        <>
          <Button variant="ghost" size="sm" onClick={() => void copy()}>
            {copied ? <Check size={14} /> : <Copy size={14} />}
            {copied ? t('common.copied') : t('common.copy_details')}
          </Button>
          <Button variant="secondary" size="sm" onClick={() => window.location.reload()}>
            <RefreshCw size={14} />
            {t('common.reload')}
          </Button>
          <Button size="sm" onClick={onRetry}>
            <RotateCcw size={14} />
            {t('common.retry')}
          </Button>
        </>
      }
    >
      <button
        type="button"
        className="mt-3 inline-flex items-center gap-1 text-xs font-medium text-[var(--zrv-accent)] hover:underline"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        {open ? t('common.error_hide_details') : t('common.error_show_details')}
      </button>
      {open && (
        <pre
          data-testid="error-details"
          className="mt-2 max-h-64 overflow-auto whitespace-pre-wrap break-words rounded-md border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-base)] p-3 font-mono text-[11px] leading-relaxed text-[var(--zrv-text-secondary)]"
        >
          {details}
        </pre>
      )}
    </ProblemCard>
  );
}

const TONES = {
  danger: 'bg-[color-mix(in_srgb,var(--zrv-danger)_12%,transparent)] text-[var(--zrv-danger)]',
  muted: 'bg-[var(--zrv-bg-hover)] text-[var(--zrv-text-muted)]',
} as const;

/**
 * The card the page shows in place of what it cannot show: an icon, a title, a sentence, the telling
 * detail in monospace, whatever else the caller adds, and the ways on. The error card and the card
 * of an address the page does not know share it.
 */
export function ProblemCard({
  tone,
  icon,
  title,
  description,
  detail,
  actions,
  testId,
  children,
}: {
  tone: keyof typeof TONES;
  icon: ReactNode;
  title: ReactNode;
  description: ReactNode;
  detail: string;
  actions: ReactNode;
  testId?: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex h-full items-center justify-center overflow-auto bg-[var(--zrv-bg-base)] p-8" role="alert">
      <div className="zrv-card zrv-anim-modal-in w-full max-w-xl p-6" data-testid={testId}>
        <div className="flex items-start gap-4">
          <div className={`flex h-11 w-11 shrink-0 items-center justify-center rounded-full ${TONES[tone]}`}>{icon}</div>
          <div className="min-w-0 flex-1">
            <h1 className="text-lg font-semibold">{title}</h1>
            <p className="mt-1 text-sm text-[var(--zrv-text-secondary)]">{description}</p>
            <pre
              className={`mt-3 whitespace-pre-wrap break-words rounded-md bg-[var(--zrv-bg-hover)] px-3 py-2 font-mono text-xs ${
                tone === 'danger' ? 'text-[var(--zrv-danger)]' : 'text-[var(--zrv-text-secondary)]'
              }`}
            >
              {detail}
            </pre>
            {children}
          </div>
        </div>
        <div className="mt-6 flex flex-wrap justify-end gap-2">{actions}</div>
      </div>
    </div>
  );
}
