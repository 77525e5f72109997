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

function as_error(value: unknown): Error {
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

function ErrorCard({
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
    <div className="flex h-full items-center justify-center overflow-auto bg-[var(--zrv-bg-base)] p-8" role="alert">
      <div className="zrv-card zrv-anim-modal-in w-full max-w-xl p-6" data-testid="error-card">
        <div className="flex items-start gap-4">
          <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-full bg-[color-mix(in_srgb,var(--zrv-danger)_12%,transparent)] text-[var(--zrv-danger)]">
            <AlertTriangle size={22} />
          </div>
          <div className="min-w-0 flex-1">
            <h1 className="text-lg font-semibold">{t('common.error_title')}</h1>
            <p className="mt-1 text-sm text-[var(--zrv-text-secondary)]">{t('common.error_desc')}</p>
            <pre className="mt-3 whitespace-pre-wrap break-words rounded-md bg-[var(--zrv-bg-hover)] px-3 py-2 font-mono text-xs text-[var(--zrv-danger)]">
              {error.name}: {error.message}
            </pre>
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
          </div>
        </div>
        <div className="mt-6 flex flex-wrap justify-end gap-2">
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
        </div>
      </div>
    </div>
  );
}
