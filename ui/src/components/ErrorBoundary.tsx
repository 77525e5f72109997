import { AlertTriangle } from 'lucide-react';
import { Component, type ErrorInfo, type ReactNode } from 'react';

import i18n from '../i18n';

interface State {
  error: Error | null;
}

/** The page's root: a failure below it shows an error card instead of a blank window. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error('[ZRV] ErrorBoundary caught:', error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="flex h-full items-center justify-center p-8">
        <div className="zrv-card max-w-lg p-6">
          <AlertTriangle className="mb-3 text-[var(--zrv-danger)]" />
          <h1 className="text-lg font-semibold">{i18n.t('common.error_title')}</h1>
          <p className="mt-1 text-sm text-[var(--zrv-text-secondary)]">{i18n.t('common.error_desc')}</p>
          <pre className="mt-3 font-mono text-xs">
            {error.name}: {error.message}
          </pre>
          <div className="mt-4 flex gap-2">
            <button className="rounded-md border px-3 py-1 text-sm" onClick={() => window.location.reload()}>
              {i18n.t('common.reload')}
            </button>
            <button className="rounded-md border px-3 py-1 text-sm" onClick={() => this.setState({ error: null })}>
              {i18n.t('common.retry')}
            </button>
          </div>
        </div>
      </div>
    );
  }
}
