// One pending update of one item on one terminal.
import { ArrowRight, BellOff, BellRing, FileText, RefreshCw } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { useItemJob } from '../../catalog/hooks';
import { changelog_summary_line, plain_spans, terminal_label, type UpdateRowData } from '../../installs/rules';
import { format_bytes } from '../../lib/format';
import { CompactProgress } from '../catalog/CompactProgress';
import { DeployTypeChips } from '../catalog/DeployTypeChips';
import { Badge, Button, Spinner, cx } from '../ui';
import { ItemPicture } from './bits';
import { Inline } from './WhatsNewDialog';

export function UpdateRow({
  row,
  busy,
  error,
  onUpgrade,
  onSkip,
  onUnskip,
  onShowChangelog,
}: {
  row: UpdateRowData;
  busy: boolean;
  error: string | null;
  onUpgrade: () => void;
  /** None while the skip cannot be made yet (the catalogue is still on its way). */
  onSkip: (() => void) | undefined;
  onUnskip: () => void;
  onShowChangelog: () => void;
}) {
  const { t } = useTranslation();
  const job = useItemJob(row.indicatorId);
  const summary = changelog_summary_line(row.indicator, row.latestVersionCode);
  const name = row.indicator?.nameZh || row.indicatorId;

  return (
    <div
      className={cx('zrv-card flex gap-4 p-4 transition-opacity', row.skipped && 'opacity-60')}
      data-testid="update-row"
      data-indicator-id={row.indicatorId}
      data-terminal-id={row.terminalId}
      data-skipped={row.skipped || undefined}
    >
      <ItemPicture url={row.indicator?.thumbnailUrl} size={48} />
      <div className="min-w-0 flex-1 space-y-2">
        <div className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1">
          <span className="min-w-0 max-w-full truncate text-[14px] font-semibold" title={row.indicatorId}>
            {name}
          </span>
          <span className="inline-flex shrink-0 items-center gap-1 text-[12px] tabular-nums">
            <span className="text-[var(--zrv-text-muted)]">v{row.currentVersion}</span>
            <ArrowRight size={12} className="text-[var(--zrv-text-muted)]" aria-label="→" />
            <span className="font-semibold text-[var(--zrv-accent)]">v{row.latestVersion}</span>
          </span>
          {row.skipped && <Badge>{t('upgrades.skipped_label')}</Badge>}
        </div>
        <div className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1 text-[12px] text-[var(--zrv-text-muted)]">
          <span className="min-w-0 max-w-full truncate" title={terminal_label(row.terminal, row.terminalId)}>
            {terminal_label(row.terminal, row.terminalId)}
          </span>
          {row.sizeBytes > 0 && <span className="-ml-1 shrink-0">· {format_bytes(row.sizeBytes)}</span>}
          <DeployTypeChips types={row.indicator?.deployTypes ?? []} max={4} showLabel={false} />
        </div>
        {summary && (
          <div
            className="truncate rounded-md bg-[var(--zrv-bg-hover)] px-2.5 py-1.5 text-[12px] text-[var(--zrv-text-secondary)]"
            title={summary}
            data-testid="update-summary"
          >
            <Inline spans={plain_spans(summary)} />
          </div>
        )}
        {error && (
          <div
            className="break-words rounded-md bg-[var(--zrv-danger-bg)] px-2.5 py-1.5 text-[12px] text-[var(--zrv-danger)]"
            data-testid="update-error"
          >
            {t('upgrades.last_error', { error })}
          </div>
        )}
        {job && <CompactProgress progress={job} />}
      </div>
      <div className="flex shrink-0 flex-col items-stretch gap-1.5 sm:w-36">
        {/* Not disabled while it runs: the keyboard focus stays on it. */}
        <Button
          size="sm"
          aria-disabled={busy || Boolean(job) || undefined}
          aria-busy={busy || undefined}
          onClick={busy || job ? undefined : onUpgrade}
          data-testid="update-row-update"
        >
          {busy ? <Spinner size={13} /> : <RefreshCw size={13} aria-hidden />}
          {busy ? t('upgrades.upgrading') : t('common.update')}
        </Button>
        <Button size="sm" variant="secondary" onClick={onShowChangelog} data-testid="update-row-changelog">
          <FileText size={13} aria-hidden />
          {t('upgrades.view_changelog')}
        </Button>
        {row.skipped ? (
          <Button size="sm" variant="ghost" onClick={onUnskip} data-testid="update-row-unskip">
            <BellRing size={13} aria-hidden />
            {t('upgrades.unskip')}
          </Button>
        ) : (
          <Button
            size="sm"
            variant="ghost"
            aria-disabled={onSkip ? undefined : true}
            title={onSkip ? undefined : t('upgrades.skip_waits_for_catalogue')}
            onClick={onSkip}
            data-testid="update-row-skip"
          >
            <BellOff size={13} aria-hidden />
            {t('upgrades.skip_version')}
          </Button>
        )}
      </div>
    </div>
  );
}
