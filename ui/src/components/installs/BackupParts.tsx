// The pieces of the backups screen: one backup's row, the roll-back and delete confirmations and the
// clean-up dialog.
import { AlertTriangle, ArchiveRestore, FolderOpen, History, ShieldCheck, Trash2 } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { is_fresh_install_backup, RETENTION_CHOICES } from '../../installs/rules';
import { format_bytes, format_datetime } from '../../lib/format';
import type { BackupEntry } from '../../lib/types';
import { Badge, Button, Modal, Spinner, cx } from '../ui';
import { ItemPicture } from './bits';

function VersionTag({ backup }: { backup: BackupEntry }) {
  const { t } = useTranslation();
  if (is_fresh_install_backup(backup)) {
    return (
      <Badge tone="accent" data-testid="backup-version">
        {t('backups.tag_fresh_install')}
        {backup.deployedVersion && ` v${backup.deployedVersion}`}
      </Badge>
    );
  }
  return (
    <Badge data-testid="backup-version">
      v{backup.previousVersion} → v{backup.deployedVersion}
    </Badge>
  );
}

export function BackupRow({
  backup,
  name,
  thumbnail,
  terminalLabel,
  busy,
  keptBecause,
  onRollback,
  onOpenDir,
  onDelete,
}: {
  backup: BackupEntry;
  name: string;
  thumbnail?: string;
  terminalLabel: string;
  busy: boolean;
  /** Why the last clean-up kept this backup although it was old enough to go. */
  keptBecause?: string;
  onRollback: () => void;
  onOpenDir: () => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const legacy = !backup.hasMetadata;
  // Copies missing or cut short: a roll-back would leave a mix of two versions, so only deleting is offered.
  const damaged = !legacy && backup.damaged === true;
  let rollbackTitle: string | undefined;
  if (legacy) rollbackTitle = t('backups.legacy_rollback_disabled');
  else if (damaged) rollbackTitle = t('backups.damaged_rollback_disabled');
  // The terminal label may be a long path: it gives way, the size, count and time stay whole; where the
  // line is too short for both, the size, count and time go to the next line rather than squeeze the
  // label to nothing. Where the row is narrow its buttons move below the texts.
  const meta = [format_bytes(backup.sizeBytes)];
  if (backup.files.length > 0) meta.push(t('backups.files_count', { count: backup.files.length }));
  if (backup.createdAt) meta.push(format_datetime(backup.createdAt));
  return (
    <div className="relative pl-6" data-testid="backup-row" data-backup-id={backup.id} data-damaged={damaged || undefined}>
      <span
        className={cx(
          'absolute left-0 top-5 h-2.5 w-2.5 rounded-full border-2 border-[var(--zrv-bg-base)]',
          damaged ? 'bg-[var(--zrv-danger)]' : 'bg-[var(--zrv-accent)]',
        )}
        aria-hidden
      />
      <div className="zrv-card flex flex-wrap items-center gap-3 p-3">
        <ItemPicture url={thumbnail} size={40} />
        <div className="min-w-0 flex-[1_1_20rem]">
          <div className="flex min-w-0 flex-wrap items-center gap-2">
            <span className="min-w-0 max-w-full truncate text-[14px] font-semibold" title={backup.indicatorId}>
              {name}
            </span>
            <VersionTag backup={backup} />
            {legacy && <Badge tone="warning">{t('backups.tag_legacy')}</Badge>}
            {damaged && (
              <Badge tone="danger" title={t('backups.damaged_rollback_disabled')} data-testid="backup-damaged">
                <AlertTriangle size={12} aria-hidden />
                {t('backups.tag_damaged')}
              </Badge>
            )}
            {keptBecause && (
              <Badge tone="accent" data-testid="backup-kept">
                <ShieldCheck size={12} aria-hidden />
                {t('backups.tag_kept')}
              </Badge>
            )}
          </div>
          <div className="mt-1 flex min-w-0 flex-wrap text-[12px] text-[var(--zrv-text-muted)]">
            <span className="min-w-0 max-w-full truncate" title={terminalLabel} data-testid="backup-terminal">
              {terminalLabel}
            </span>
            <span className="shrink-0 whitespace-pre">{` · ${meta.join(' · ')}`}</span>
          </div>
          {keptBecause && (
            <div className="mt-1 text-[12px] text-[var(--zrv-text-secondary)]" data-testid="backup-kept-reason">
              {keptBecause}
            </div>
          )}
        </div>
        <div className="ml-auto flex shrink-0 items-center gap-1.5">
          <Button
            size="sm"
            variant="secondary"
            disabled={busy || legacy || damaged}
            title={rollbackTitle}
            onClick={onRollback}
            data-testid="backup-rollback"
          >
            {busy ? <Spinner size={13} /> : <History size={13} aria-hidden />}
            {t('backups.rollback_action')}
          </Button>
          {damaged && (
            <Button size="sm" variant="ghost" disabled={busy} onClick={onDelete} data-testid="backup-delete">
              <Trash2 size={13} className="text-[var(--zrv-danger)]" aria-hidden />
              {t('backups.delete_action')}
            </Button>
          )}
          <Button
            size="sm"
            variant="ghost"
            disabled={!backup.deployPath}
            onClick={onOpenDir}
            data-testid="backup-open-dir"
          >
            <FolderOpen size={13} aria-hidden />
            {t('backups.open_target_dir')}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function RollbackConfirmDialog({
  backup,
  name,
  terminalLabel,
  rollingBack,
  onClose,
  onConfirm,
}: {
  backup: BackupEntry | null;
  name: string;
  terminalLabel: string;
  rollingBack: boolean;
  onClose: () => void;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  const fresh = backup ? is_fresh_install_backup(backup) : false;
  const line = (label: string, value: ReactNode) => (
    <div className="flex gap-2 text-[13px]">
      <span className="shrink-0 text-[var(--zrv-text-muted)]">{label}:</span>
      <span className="min-w-0 break-words">{value}</span>
    </div>
  );
  return (
    <Modal
      open={backup !== null}
      onOpenChange={(open) => !open && onClose()}
      size="md"
      panelProps={{ 'data-testid': 'rollback-dialog' }}
      title={
        <>
          <AlertTriangle size={18} className="text-[var(--zrv-warning)]" aria-hidden />
          <span>{t('backups.rollback_confirm_title')}</span>
        </>
      }
      description={t('backups.rollback_confirm_description')}
      footer={
        <>
          <Button variant="secondary" disabled={rollingBack} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button disabled={rollingBack} onClick={onConfirm} data-testid="rollback-confirm">
            {rollingBack ? <Spinner size={14} /> : <ArchiveRestore size={14} aria-hidden />}
            {rollingBack ? t('backups.rolling_back') : t('backups.rollback_action')}
          </Button>
        </>
      }
    >
      {backup && (
        <div className="space-y-2">
          {line(t('backups.indicator_label'), <strong>{name}</strong>)}
          {line(t('backups.terminal_label'), <strong>{terminalLabel}</strong>)}
          {line(
            t('backups.action_label'),
            fresh ? (
              <span className="font-medium text-[var(--zrv-danger)]" data-testid="rollback-action">
                {t('backups.action_uninstall', { version: backup.deployedVersion ?? '' })}
              </span>
            ) : (
              <span className="font-medium" data-testid="rollback-action">
                {t('backups.action_revert', { from: backup.deployedVersion ?? '', to: backup.previousVersion ?? '' })}
              </span>
            ),
          )}
          <div className="mt-3 flex gap-2 rounded-md bg-[color-mix(in_srgb,var(--zrv-warning)_12%,transparent)] px-3 py-2 text-[12px] text-[var(--zrv-text-secondary)]">
            <AlertTriangle size={14} className="mt-0.5 shrink-0 text-[var(--zrv-warning)]" aria-hidden />
            <span>{t('backups.rollback_warning')}</span>
          </div>
        </div>
      )}
    </Modal>
  );
}

export function DeleteBackupDialog({
  backup,
  name,
  deleting,
  onClose,
  onConfirm,
}: {
  backup: BackupEntry | null;
  name: string;
  deleting: boolean;
  onClose: () => void;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  return (
    <Modal
      open={backup !== null}
      onOpenChange={(next) => !next && !deleting && onClose()}
      closable={!deleting}
      dismissOnBackdrop={!deleting}
      size="sm"
      panelProps={{ 'data-testid': 'delete-backup-dialog' }}
      title={
        <>
          <Trash2 size={18} className="text-[var(--zrv-danger)]" aria-hidden />
          <span>{t('backups.delete_confirm_title')}</span>
        </>
      }
      description={t('backups.delete_confirm_description')}
      footer={
        <>
          <Button variant="secondary" disabled={deleting} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button variant="danger" disabled={deleting} onClick={onConfirm} data-testid="delete-backup-confirm">
            {deleting && <Spinner size={14} />}
            {deleting ? t('backups.deleting') : t('backups.delete_action')}
          </Button>
        </>
      }
    >
      {backup && (
        <div className="flex gap-2 text-[13px]">
          <span className="shrink-0 text-[var(--zrv-text-muted)]">{t('backups.indicator_label')}:</span>
          <strong className="min-w-0 break-words">{name}</strong>
        </div>
      )}
    </Modal>
  );
}

export function BackupCleanupDialog({
  open,
  days,
  pruning,
  onDaysChange,
  onClose,
  onPrune,
}: {
  open: boolean;
  days: number;
  pruning: boolean;
  onDaysChange: (days: number) => void;
  onClose: () => void;
  onPrune: () => void;
}) {
  const { t } = useTranslation();
  return (
    <Modal
      open={open}
      // While the clean-up runs every request to close is ignored.
      onOpenChange={(next) => !next && !pruning && onClose()}
      closable={!pruning}
      dismissOnBackdrop={!pruning}
      size="sm"
      panelProps={{ 'data-testid': 'cleanup-dialog' }}
      title={
        <>
          <Trash2 size={18} className="text-[var(--zrv-danger)]" aria-hidden />
          <span>{t('backups.prune_title')}</span>
        </>
      }
      description={t('backups.prune_description')}
      footer={
        <>
          <Button variant="secondary" disabled={pruning} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button variant="danger" disabled={pruning} onClick={onPrune} data-testid="cleanup-confirm">
            {pruning && <Spinner size={14} />}
            {pruning ? t('backups.pruning') : t('backups.prune_action')}
          </Button>
        </>
      }
    >
      <div className="text-[13px] text-[var(--zrv-text-secondary)]">{t('backups.prune_days_label')}</div>
      <div className="mt-2 grid grid-cols-2 gap-2" role="radiogroup">
        {RETENTION_CHOICES.map((n) => (
          <button
            key={n}
            type="button"
            role="radio"
            aria-checked={days === n}
            disabled={pruning}
            onClick={() => onDaysChange(n)}
            data-testid={`cleanup-days-${n}`}
            className={cx(
              'h-9 rounded-md border px-3 text-[13px] transition-colors disabled:opacity-50',
              n === 0 && 'col-span-2',
              days === n
                ? n === 0
                  ? 'border-[var(--zrv-danger)] bg-[var(--zrv-danger-bg)] font-medium text-[var(--zrv-danger)]'
                  : 'border-[var(--zrv-accent)] bg-[var(--zrv-accent-bg)] font-medium text-[var(--zrv-accent)]'
                : 'border-[var(--zrv-border-default)] hover:bg-[var(--zrv-bg-hover)]',
            )}
          >
            {n === 0 ? t('backups.prune_all') : t('backups.prune_n_days', { n })}
          </button>
        ))}
      </div>
      <div
        className={cx(
          'mt-3 flex gap-2 rounded-md px-3 py-2 text-[12px]',
          days === 0
            ? 'bg-[var(--zrv-danger-bg)] text-[var(--zrv-danger)]'
            : 'bg-[color-mix(in_srgb,var(--zrv-warning)_12%,transparent)] text-[var(--zrv-text-secondary)]',
        )}
        data-testid="cleanup-warning"
      >
        <AlertTriangle size={14} className="mt-0.5 shrink-0" aria-hidden />
        <span>{days === 0 ? t('backups.prune_warn_all') : t('backups.prune_warn_days', { n: days })}</span>
      </div>
    </Modal>
  );
}
