// The bottom line of the window: health, counts, and the program's own update state.
import { AlertCircle, CloudDownload, Loader2 } from 'lucide-react';
import type { TFunction } from 'i18next';
import { useTranslation } from 'react-i18next';

import { APP_VERSION } from '../lib/build';
import type { SelfUpdateInfo } from '../lib/types';
import { useLibraryStore } from '../stores/library';
import { useSelfUpdateStore, type SelfUpdateStatus } from '../stores/self_update';
import { useTerminalsStore } from '../stores/terminals';
import { cx } from './ui';

export function self_update_status_text(
  t: TFunction,
  status: SelfUpdateStatus,
  info: SelfUpdateInfo | null | undefined,
): string {
  switch (status) {
    case 'checking':
      return t('self_update.status_checking');
    case 'downloading':
      return t('self_update.status_downloading');
    case 'downloaded':
      return t('self_update.status_downloaded');
    case 'installing':
      return t('self_update.status_installing');
    case 'error':
      return t('self_update.status_error');
    case 'available':
      if (info?.latestVersion) return t('self_update.status_available', { version: info.latestVersion });
      break;
  }
  return `v${APP_VERSION}`;
}

type Tone = 'highlight' | 'error' | 'busy' | 'plain';

function tone_of(status: SelfUpdateStatus): Tone {
  if (status === 'available' || status === 'downloaded') return 'highlight';
  if (status === 'error') return 'error';
  if (status === 'checking' || status === 'downloading' || status === 'installing') return 'busy';
  return 'plain';
}

const TONE_CLASSES: Record<Tone, string> = {
  highlight: 'text-[var(--zrv-warning)] font-medium hover:bg-[color-mix(in_srgb,var(--zrv-warning)_12%,transparent)]',
  error: 'text-[var(--zrv-danger)] hover:bg-[color-mix(in_srgb,var(--zrv-danger)_10%,transparent)]',
  busy: 'text-[var(--zrv-text-muted)] hover:bg-[var(--zrv-bg-hover)]',
  plain: 'text-[var(--zrv-text-muted)] hover:bg-[var(--zrv-bg-hover)] hover:text-[var(--zrv-text-primary)]',
};

function Dot() {
  return <span aria-hidden="true" className="text-[var(--zrv-border-strong)]">•</span>;
}

export function StatusBar() {
  const { t } = useTranslation();
  const terminals = useTerminalsStore((s) => s.terminals.length);
  const items = useLibraryStore((s) => s.items.length);
  const status = useSelfUpdateStore((s) => s.status);
  const info = useSelfUpdateStore((s) => s.info);
  const openDialog = useSelfUpdateStore((s) => s.openDialog);
  const check = useSelfUpdateStore((s) => s.check);
  const tone = tone_of(status);

  const onClick = () => {
    if (status === 'available' || status === 'downloading' || status === 'downloaded' || status === 'installing') {
      openDialog();
    } else {
      void check({ manual: true, openDialog: true });
    }
  };

  return (
    <footer
      data-testid="status-bar"
      className="flex h-7 shrink-0 items-center gap-2 border-t border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)] px-3 text-[11.5px] text-[var(--zrv-text-secondary)]"
    >
      <span className="inline-flex items-center gap-1.5">
        <span aria-hidden="true" className="h-2 w-2 rounded-full bg-[var(--zrv-success)] shadow-[0_0_0_2px_color-mix(in_srgb,var(--zrv-success)_20%,transparent)]" />
        {t('common.success')}
      </span>
      <Dot />
      <span data-testid="status-terminals">
        {t('nav.terminals')}: {terminals}
      </span>
      <Dot />
      <span data-testid="status-library">
        {t('nav.library')}: {items}
      </span>
      <button
        type="button"
        data-testid="status-self-update"
        data-tone={tone}
        title={t('self_update.status_click_hint')}
        onClick={onClick}
        className={cx(
          'ml-auto inline-flex h-5 max-w-[50%] items-center gap-1.5 rounded px-1.5 transition-colors',
          TONE_CLASSES[tone],
        )}
      >
        {tone === 'highlight' && <CloudDownload size={13} className="shrink-0" />}
        {tone === 'error' && <AlertCircle size={13} className="shrink-0" />}
        {tone === 'busy' && <Loader2 size={13} className="shrink-0 animate-spin" />}
        <span className="truncate">{self_update_status_text(t, status, info)}</span>
      </button>
    </footer>
  );
}
