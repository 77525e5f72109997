// The one lasting sign that the catalogue could not be fetched; Retry forces a new load.
import { RefreshCw, WifiOff } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { format_datetime } from '../lib/format';
import { useManifestStore } from '../stores/manifest';
import { Button } from './ui';

const REASON_MAX = 36;

export function shorten(text: string, max = REASON_MAX): string {
  const chars = [...text];
  return chars.length > max ? `${chars.slice(0, max - 1).join('')}…` : text;
}

export function OfflineBanner() {
  const { t } = useTranslation();
  const online = useManifestStore((s) => s.online);
  const lastFetchAt = useManifestStore((s) => s.lastFetchAt);
  const reason = useManifestStore((s) => s.offlineReason);
  const loading = useManifestStore((s) => s.loading);
  const load = useManifestStore((s) => s.load);
  if (online !== false) return null;

  return (
    <div
      role="status"
      data-testid="offline-banner"
      className="flex shrink-0 items-center gap-2 border-b border-[color-mix(in_srgb,var(--zrv-warning)_35%,transparent)] bg-[color-mix(in_srgb,var(--zrv-warning)_12%,var(--zrv-bg-surface))] px-4 py-1.5 text-[12.5px] text-[color-mix(in_srgb,var(--zrv-warning)_70%,var(--zrv-text-primary))]"
    >
      <WifiOff size={15} className="shrink-0 text-[var(--zrv-warning)]" />
      <span className="shrink-0 font-semibold">{t('offline.banner_title')}</span>
      <span className="min-w-0 truncate">
        {lastFetchAt > 0
          ? t('offline.banner_cached', { time: format_datetime(new Date(lastFetchAt).toISOString()) })
          : t('offline.banner_no_cache')}
        {reason && (
          <span className="ml-1.5 opacity-75" title={reason} data-testid="offline-reason">
            ({shorten(reason)})
          </span>
        )}
      </span>
      <Button
        variant="ghost"
        size="sm"
        className="ml-auto h-7 px-2 text-[12px] text-inherit"
        onClick={() => void load(true)}
      >
        <RefreshCw size={13} className={loading ? 'animate-spin' : undefined} />
        {t('offline.retry')}
      </Button>
    </div>
  );
}
