// The backups every install and update leaves behind, newest first and by day: roll one back, open
// its folder, or clean old ones up.
import { Archive, RefreshCw, Trash2 } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useShallow } from 'zustand/react/shallow';

import {
  BackupCleanupDialog,
  BackupRow,
  DeleteBackupDialog,
  RollbackConfirmDialog,
} from '../components/installs/BackupParts';
import { toast_done } from '../components/installs/bits';
import { Button, EmptyState, Skeleton } from '../components/ui';
import { backup_day_groups, index_by_id, terminal_label, UNKNOWN_DAY } from '../installs/rules';
import { CommandApi } from '../lib/commands';
import { normalize_error } from '../lib/errors';
import { format_bytes } from '../lib/format';
import type { BackupEntry } from '../lib/types';
import { useBackupsStore } from '../stores/backups';
import { useManifestStore } from '../stores/manifest';
import { useTerminalsStore } from '../stores/terminals';
import { toast_failure_named } from '../stores/toasts';

export function BackupsScreen() {
  const { t } = useTranslation();
  const manifest = useManifestStore((s) => s.manifest);
  const loadManifest = useManifestStore((s) => s.load);
  const terminals = useTerminalsStore((s) => s.terminals);
  const scan = useTerminalsStore((s) => s.scan);
  const backups = useBackupsStore((s) => s.backups);
  const kept = useBackupsStore((s) => s.kept);
  const summary = useBackupsStore((s) => s.summary);
  const loading = useBackupsStore((s) => s.loading);
  const { reload, rollbackTo, pruneOlder, deleteOne, forget } = useBackupsStore(
    useShallow((s) => ({
      reload: s.reload,
      rollbackTo: s.rollback,
      pruneOlder: s.prune,
      deleteOne: s.delete,
      forget: s.forget,
    })),
  );
  const [rollingBackId, setRollingBackId] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<BackupEntry | null>(null);
  const [cleanupOpen, setCleanupOpen] = useState(false);
  const [days, setDays] = useState(30);
  const [pruning, setPruning] = useState(false);
  const [deleting, setDeleting] = useState<BackupEntry | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);

  // The backups are held only while the screen is shown.
  useEffect(() => {
    forget();
    void reload();
    void loadManifest();
    void scan();
    return forget;
  }, [reload, loadManifest, scan, forget]);

  const catalogue = useMemo(() => index_by_id(manifest?.indicators ?? []), [manifest]);
  const terminalIndex = useMemo(() => index_by_id(terminals), [terminals]);
  const groups = useMemo(() => backup_day_groups(backups), [backups]);
  const name_of = (b: BackupEntry) => catalogue.get(b.indicatorId)?.nameZh || b.indicatorId;
  const label_of = (b: BackupEntry) => terminal_label(terminalIndex.get(b.terminalId), b.terminalId);
  const kept_because = (b: BackupEntry) => {
    const k = kept[b.id];
    if (!k) return undefined;
    const name = catalogue.get(k.indicatorId)?.nameZh || k.indicatorId;
    return k.reason === 'installed-item'
      ? t('backups.kept_installed_item', { name })
      : t('backups.kept_unfinished_change', { name });
  };

  const open_dir = (b: BackupEntry) => {
    if (!b.deployPath) {
      toast.info(t('backups.no_deploy_path'));
      return;
    }
    CommandApi.openPath(b.deployPath).catch(toast_failure_named);
  };

  const rollback = async (b: BackupEntry) => {
    setRollingBackId(b.id);
    try {
      await rollbackTo(b.id);
      toast_done('backups.rollback_done');
    } catch (e) {
      // A backup found damaged after the list was read (copies deleted meanwhile) is refused; the
      // list read again marks it, and the toast says why rather than naming a failed backup.
      const now = useBackupsStore.getState().backups.find((x) => x.id === b.id);
      if (normalize_error(e).code === 'DEPLOY.BACKUP_FAILED' && now?.damaged) {
        toast.error(t('backups.tag_damaged'), { description: t('backups.damaged_rollback_disabled') });
      } else {
        toast_failure_named(e);
      }
    } finally {
      setRollingBackId(null);
      setConfirming(null);
    }
  };

  const delete_backup = async (b: BackupEntry) => {
    setDeleteBusy(true);
    try {
      await deleteOne(b.id);
      toast_done('backups.delete_done');
      setDeleting(null);
    } catch (e) {
      toast_failure_named(e);
    } finally {
      setDeleteBusy(false);
    }
  };

  const prune = async () => {
    setPruning(true);
    try {
      const { removed, kept } = await pruneOlder(days);
      if (kept.length === 0) toast_done('backups.prune_done', { count: removed.length });
      else if (kept.every((k) => k.reason === 'installed-item'))
        toast_done('backups.prune_done_kept', { count: removed.length, kept: kept.length });
      else toast_done('backups.prune_done_still_needed', { count: removed.length, kept: kept.length });
      setCleanupOpen(false);
    } catch (e) {
      toast_failure_named(e);
    } finally {
      setPruning(false);
    }
  };

  let body;
  if (loading && backups.length === 0) {
    body = [0, 1, 2].map((i) => <Skeleton key={i} className="h-20" />);
  } else if (backups.length === 0) {
    body = (
      <div className="zrv-card">
        <EmptyState icon={<Archive size={28} />} title={t('backups.empty_title')} description={t('backups.empty_description')} />
      </div>
    );
  } else {
    body = groups.map((g, i) => (
      <section key={`${g.day}-${i}`} data-testid="backup-day" data-day={g.day}>
        <h2 className="mb-2 text-[13px] font-semibold text-[var(--zrv-text-secondary)]">
          {g.day === UNKNOWN_DAY ? t('backups.unknown_date') : g.day}
        </h2>
        <div className="relative space-y-2 before:absolute before:bottom-2 before:left-[4px] before:top-2 before:w-px before:bg-[var(--zrv-border-default)]">
          {g.backups.map((b) => (
            <BackupRow
              key={b.id}
              backup={b}
              name={name_of(b)}
              thumbnail={catalogue.get(b.indicatorId)?.thumbnailUrl}
              terminalLabel={label_of(b)}
              busy={rollingBackId === b.id}
              keptBecause={kept_because(b)}
              onRollback={() => setConfirming(b)}
              onOpenDir={() => open_dir(b)}
              onDelete={() => setDeleting(b)}
            />
          ))}
        </div>
      </section>
    ));
  }

  return (
    <div className="mx-auto max-w-5xl px-6 py-6" data-testid="backups-screen">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h1 className="flex items-center gap-2 text-xl font-semibold tracking-tight">
            <Archive size={20} className="text-[var(--zrv-accent)]" aria-hidden />
            {t('backups.title')}
          </h1>
          <p className="mt-1 text-[13px] text-[var(--zrv-text-muted)]" data-testid="backups-subtitle">
            {summary
              ? t('backups.subtitle_with_summary', { count: summary.totalCount, size: format_bytes(summary.totalSizeBytes) })
              : t('backups.subtitle_loading')}
          </p>
        </div>
        <div className="flex items-center gap-2">
          <Button variant="secondary" disabled={loading} onClick={() => void reload()} data-testid="backups-refresh">
            <RefreshCw size={15} className={loading ? 'animate-spin' : undefined} aria-hidden />
            {t('common.refresh')}
          </Button>
          <Button
            variant="secondary"
            disabled={!summary || summary.totalCount === 0}
            onClick={() => setCleanupOpen(true)}
            data-testid="backups-prune"
          >
            <Trash2 size={15} aria-hidden />
            {t('backups.prune_btn')}
          </Button>
        </div>
      </div>

      <div className="mt-5 space-y-5">{body}</div>

      <RollbackConfirmDialog
        backup={confirming}
        name={confirming ? name_of(confirming) : ''}
        terminalLabel={confirming ? label_of(confirming) : ''}
        rollingBack={confirming !== null && rollingBackId === confirming.id}
        onClose={() => setConfirming(null)}
        onConfirm={() => confirming && void rollback(confirming)}
      />
      <DeleteBackupDialog
        backup={deleting}
        name={deleting ? name_of(deleting) : ''}
        deleting={deleteBusy}
        onClose={() => setDeleting(null)}
        onConfirm={() => deleting && void delete_backup(deleting)}
      />
      <BackupCleanupDialog
        open={cleanupOpen}
        days={days}
        pruning={pruning}
        onDaysChange={setDays}
        onClose={() => setCleanupOpen(false)}
        onPrune={() => void prune()}
      />
    </div>
  );
}
