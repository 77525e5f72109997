// Updates a list of installed items one after another. The run starts when the dialog opens; while it
// runs the dialog cannot be closed nor its screen left, and "stop" only keeps the next update from
// starting.
import { ArrowUpCircle } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useBlocker } from 'react-router';

import { run_bulk_upgrade, bulk_percent, type BulkState } from '../../installs/rules';
import { CommandApi } from '../../lib/commands';
import { failure_line, normalize_error } from '../../lib/errors';
import type { UpdateInfo } from '../../lib/types';
import { useDownloadProgressStore, type JobProgress } from '../../stores/download_progress';
import { useLibraryStore } from '../../stores/library';
import { CompactProgress } from '../catalog/CompactProgress';
import { Button, Modal } from '../ui';

function latest_running_job(items: ReadonlyMap<string, JobProgress>): JobProgress | null {
  let latest: JobProgress | null = null;
  for (const job of items.values()) if (!job.done && (!latest || job.updatedAt >= latest.updatedAt)) latest = job;
  return latest;
}

/** Refuses every change of route while it is mounted, the browser's back and forward included. */
function StayOnRoute() {
  const blocker = useBlocker(true);
  useEffect(() => {
    if (blocker.state === 'blocked') blocker.reset();
  }, [blocker]);
  return null;
}

export function BulkUpgradeDialog({
  open,
  onOpenChange,
  updates,
  onAllDone,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  updates: UpdateInfo[];
  /** Called when the run has ended, after the library and the updates started reloading. */
  onAllDone?: () => void;
}) {
  const { t } = useTranslation();
  const [state, setState] = useState<BulkState | null>(null);
  // Outside the rendered state: the run reads them between two updates.
  const started = useRef(false);
  const cancelRequested = useRef(false);
  const latest = useRef({ updates, onAllDone });
  latest.current = { updates, onAllDone };
  const job = useDownloadProgressStore((s) => latest_running_job(s.items));
  const clearJobs = useDownloadProgressStore((s) => s.clear);
  const reloadLibrary = useLibraryStore((s) => s.reload);
  // Should the dialog go all the same, no further update is sent behind the user's back.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!open) {
      started.current = false;
      cancelRequested.current = false;
      setState(null);
      return;
    }
    if (started.current) return;
    started.current = true;
    cancelRequested.current = false;
    void run_bulk_upgrade(latest.current.updates, {
      update: (u) => CommandApi.updateIndicator(u.indicatorId, u.terminalId),
      clearJobs: () => clearJobs(),
      cancelRequested: () => cancelRequested.current || !mounted.current,
      describe: (e) => {
        const f = normalize_error(e);
        return { code: f.code, message: failure_line(f) };
      },
      onState: setState,
    }).then(() => {
      // The updates went one by one without a reload between them: the lists are reloaded once at the end.
      void reloadLibrary();
      latest.current.onAllDone?.();
    });
  }, [open, clearJobs, reloadLibrary]);

  const running = !state?.finished;
  const request_close = (next: boolean) => {
    if (!next && running) return;
    onOpenChange(next);
  };
  const current = state?.current ?? 0;
  const total = state?.total ?? updates.length;
  const percent = bulk_percent(current, total);
  const failures = state?.failures ?? [];
  const succeeded = state?.succeeded ?? 0;

  const title = running
    ? t('library.upgrade_progress', { current, total })
    : state?.cancelled
      ? t('library.upgrade_cancelled')
      : t('library.upgrade_summary');
  const description = running
    ? state?.label || '\u00a0'
    : `${t('library.upgrade_succeeded', { count: succeeded })} · ${t('library.upgrade_failed', { count: failures.length })}`;

  return (
    <Modal
      open={open}
      onOpenChange={request_close}
      size="md"
      closable={!running}
      dismissOnBackdrop={!running}
      panelProps={{ 'data-testid': 'bulk-dialog', 'data-state': running ? 'running' : state?.cancelled ? 'cancelled' : 'finished' }}
      title={
        <>
          <ArrowUpCircle size={18} className="text-[var(--zrv-accent)]" aria-hidden />
          <span>{title}</span>
        </>
      }
      description={<span className="break-all">{description}</span>}
      footer={
        running ? (
          <Button variant="secondary" onClick={() => (cancelRequested.current = true)} data-testid="bulk-cancel">
            {t('library.upgrade_cancel_btn')}
          </Button>
        ) : (
          <Button onClick={() => onOpenChange(false)} data-testid="bulk-close">
            {t('library.upgrade_close_btn')}
          </Button>
        )
      }
    >
      {open && running && <StayOnRoute />}
      <div className="space-y-4">
        <div>
          <div className="flex items-center justify-between text-[13px] tabular-nums">
            <span data-testid="bulk-count">
              {current} / {total}
            </span>
            <span className="text-[var(--zrv-text-muted)]">{percent}%</span>
          </div>
          <div className="mt-1.5 h-2 overflow-hidden rounded-full bg-[var(--zrv-bg-hover)]">
            <div
              className="h-full rounded-full bg-[var(--zrv-accent)] transition-[width] duration-300"
              style={{ width: `${Math.min(percent, 100)}%` }}
            />
          </div>
        </div>
        {running && job && (
          <div className="rounded-md border border-[var(--zrv-border-subtle)] p-3">
            <div className="mb-2 text-[12px] text-[var(--zrv-text-muted)]">{t('library.current_upgrading')}</div>
            <CompactProgress progress={job} />
          </div>
        )}
        {!running && (
          <div className="space-y-3 text-[13px]">
            <div className="text-[var(--zrv-success)]">{t('library.upgrade_succeeded', { count: succeeded })}</div>
            {failures.length > 0 && (
              <div>
                <div className="mb-1.5 font-medium text-[var(--zrv-danger)]">{t('library.upgrade_failures_title')}</div>
                <ul className="space-y-1.5" data-testid="bulk-failures">
                  {failures.map((f) => (
                    <li
                      key={`${f.indicatorId}|${f.terminalId}`}
                      className="rounded-md bg-[var(--zrv-danger-bg)] px-3 py-2 text-[12px]"
                    >
                      <div className="break-all font-mono">
                        {f.indicatorId} → {f.terminalId}
                      </div>
                      <div className="mt-0.5 break-words text-[var(--zrv-text-secondary)]">
                        {f.code} · {f.message}
                      </div>
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </div>
        )}
      </div>
    </Modal>
  );
}
