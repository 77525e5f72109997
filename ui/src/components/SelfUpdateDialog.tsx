// The program's own update: what is new, download with progress, then install and restart.
import { CheckCircle2, Download, RotateCw, Sparkles } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useShallow } from 'zustand/react/shallow';

import { format_bytes, format_datetime, format_duration, format_speed } from '../lib/format';
import type { DownloadProgress } from '../lib/types';
import { useSelfUpdateStore } from '../stores/self_update';
import { useOpenModalCount } from './modal_stack';
import { Button, Modal } from './ui';

type Phase = 'idle' | 'downloading' | 'downloaded' | 'installing';

export function SelfUpdateProgress({
  phase,
  progress,
  fallbackSize,
}: {
  phase: Phase;
  progress: DownloadProgress | null | undefined;
  fallbackSize: number;
}) {
  const { t } = useTranslation();
  const finished = phase === 'downloaded' || phase === 'installing';
  const total = progress?.bytesTotal || fallbackSize;
  const done = finished ? total : (progress?.bytesDone ?? 0);
  const percent = finished ? 100 : Math.min(100, Math.max(0, progress?.percent ?? 0));
  const label =
    phase === 'installing'
      ? t('self_update.installing')
      : phase === 'downloaded'
        ? t('self_update.ready')
        : t('self_update.downloading');

  return (
    <div className="mt-4 rounded-lg border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-base)] p-3" data-testid="self-update-progress">
      <div className="flex items-center gap-2 text-[13px]">
        {phase === 'downloaded' ? (
          <CheckCircle2 size={15} className="text-[var(--zrv-success)]" />
        ) : (
          <Download size={15} className="text-[var(--zrv-accent)]" />
        )}
        <span className="font-medium">{label}</span>
        <span className="ml-auto font-mono text-[12px] tabular-nums text-[var(--zrv-text-secondary)]">
          {Math.round(percent)}%
        </span>
      </div>
      <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-[var(--zrv-bg-active)]">
        <div
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(percent)}
          className="h-full rounded-full transition-[width] duration-200"
          style={{
            width: `${percent}%`,
            background: phase === 'downloaded' ? 'var(--zrv-success)' : 'var(--zrv-accent)',
          }}
        />
      </div>
      <div className="mt-2 flex items-center gap-3 text-[11.5px] tabular-nums text-[var(--zrv-text-muted)]">
        <span>
          {format_bytes(done)} / {format_bytes(total)}
        </span>
        <span>{format_speed(progress?.speedKbps ?? 0)}</span>
        <span className="ml-auto">{format_duration(progress?.etaSec ?? 0)}</span>
      </div>
    </div>
  );
}

export function SelfUpdateDialog() {
  const { t } = useTranslation();
  const status = useSelfUpdateStore((s) => s.status);
  const info = useSelfUpdateStore((s) => s.info);
  const downloaded = useSelfUpdateStore((s) => s.downloaded);
  const progress = useSelfUpdateStore((s) => s.progress);
  const dialogOpen = useSelfUpdateStore((s) => s.dialogOpen);
  const lastError = useSelfUpdateStore((s) => s.lastError);
  const actions = useSelfUpdateStore(
    useShallow((s) => ({ setDialogOpen: s.setDialogOpen, dismissDialog: s.dismissDialog, install: s.install, download: s.download })),
  );
  // The offer comes by itself, a few seconds after start; it waits for any dialog already up (the
  // first-run guide, a bulk upgrade) to close instead of stacking on it.
  const dialogs = useOpenModalCount();
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!dialogOpen) setShown(false);
    else if (!shown && dialogs === 0) setShown(true);
  }, [dialogOpen, dialogs, shown]);

  if (!info?.hasUpdate || !info.latestVersion) return null;

  const busy = status === 'downloading' || status === 'installing';
  // A downloaded version stays ready to install while a later check runs.
  const ready = status === 'installing' || (downloaded !== null && status !== 'downloading');
  const phase: Phase = status === 'downloading' || status === 'installing' ? status : ready ? 'downloaded' : 'idle';
  const size = info.sizeBytes ?? 0;
  const showProgress = Boolean(progress) || phase === 'downloaded' || phase === 'installing';

  return (
    <Modal
      open={dialogOpen && shown}
      onOpenChange={(open) => actions.setDialogOpen(open)}
      size="md"
      dismissOnBackdrop={!busy}
      closable={!busy}
      panelProps={{ 'data-testid': 'self-update-dialog' }}
      title={
        <>
          <Sparkles size={17} className="text-[var(--zrv-accent)]" />
          {t('self_update.title', { version: info.latestVersion })}
        </>
      }
      description={info.pubDate ? t('self_update.pub_date', { date: format_datetime(info.pubDate) }) : undefined}
      footer={
        <>
          <Button
            variant="ghost"
            size="sm"
            disabled={busy}
            data-testid="self-update-later"
            onClick={() => actions.dismissDialog()}
          >
            {t('self_update.later')}
          </Button>
          {ready ? (
            <Button size="sm" loading={status === 'installing'} onClick={() => void actions.install()}>
              {status !== 'installing' && <RotateCw size={14} />}
              {t('self_update.install_restart')}
            </Button>
          ) : (
            <Button
              size="sm"
              loading={status === 'downloading'}
              disabled={busy}
              onClick={() => void actions.download()}
            >
              {status !== 'downloading' && <Download size={14} />}
              {t('self_update.download')}
            </Button>
          )}
        </>
      }
    >
      {size > 0 && (
        <div className="text-[13px] text-[var(--zrv-text-secondary)]">
          {t('self_update.size', { size: format_bytes(size) })}
        </div>
      )}
      {info.notesMd && (
        <>
          <h3 className="mt-3 mb-1.5 text-[13px] font-semibold">{t('self_update.release_notes')}</h3>
          <pre className="max-h-[200px] overflow-y-auto whitespace-pre-wrap break-words rounded-md border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-base)] p-3 font-sans text-[12.5px] leading-relaxed text-[var(--zrv-text-secondary)]">
            {info.notesMd}
          </pre>
        </>
      )}
      {lastError && !busy && (
        <div
          role="alert"
          className="mt-4 break-words rounded-lg border border-[color-mix(in_srgb,var(--zrv-danger)_40%,transparent)] bg-[color-mix(in_srgb,var(--zrv-danger)_8%,transparent)] p-3 text-[13px] text-[var(--zrv-danger)]"
          data-testid="self-update-failure"
        >
          <div className="font-medium">{t(ready ? 'self_update.install_failed' : 'self_update.download_failed')}</div>
          <div className="mt-0.5 text-[12px]">{lastError}</div>
        </div>
      )}
      {showProgress && (
        <SelfUpdateProgress phase={phase} progress={progress} fallbackSize={size || downloaded?.sizeBytes || 0} />
      )}
    </Modal>
  );
}
