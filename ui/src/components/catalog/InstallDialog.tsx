// Installs one catalogue item into one terminal and follows the job until it has landed.
import {
  Check,
  CircleCheck,
  Download,
  ExternalLink,
  FolderInput,
  FolderOpen,
  Monitor,
  PackageOpen,
  Play,
  ShieldCheck,
  type LucideIcon,
} from 'lucide-react';
import { Fragment } from 'react';
import { useTranslation } from 'react-i18next';

import { useInstallFlow } from '../../catalog/use_install_flow';
import { format_bytes, format_duration, format_speed } from '../../lib/format';
import type { ListingItem, TerminalInfo } from '../../lib/types';
import type { JobProgress } from '../../stores/download_progress';
import { Button, EmptyState, Modal, PathText, cx } from '../ui';
import { useAnnounced } from '../announce';
import { StageText, clamp, stage_label_key } from './CompactProgress';

const STAGES: Array<[string, LucideIcon]> = [
  ['downloading', Download],
  ['verifying', ShieldCheck],
  ['extracting', PackageOpen],
  ['deploying', FolderInput],
  ['done', CircleCheck],
];

function LiveProgress({ job }: { job: JobProgress }) {
  const { t } = useTranslation();
  // A job waiting for another change of its terminal stands at the deploy step.
  const current = STAGES.findIndex(([s]) => s === (job.stage === 'waiting' ? 'deploying' : job.stage));
  const finished = job.stage === 'done';
  const downloading = job.stage === 'downloading';
  const width = clamp(downloading ? (job.percent ?? 0) : 100, 2, 100);
  const stageKey = stage_label_key(job.stage, false);
  useAnnounced(stageKey ? t(stageKey) : job.stage, true);
  return (
    <div className="mt-4 rounded-lg border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-base)] p-4" data-testid="install-progress" data-stage={job.stage}>
      <ol className="flex items-center">
        {STAGES.map(([stage, Icon], i) => {
          const complete = finished || (current >= 0 && i < current);
          const active = i === current && !finished;
          return (
            <Fragment key={stage}>
              {i > 0 && (
                <li
                  aria-hidden
                  className={cx(
                    'mx-1 h-0.5 flex-1 rounded-full',
                    (finished || i <= current) ? 'bg-[var(--zrv-success)]' : 'bg-[var(--zrv-border-default)]',
                  )}
                />
              )}
              <li className="flex flex-col items-center gap-1" data-stage-step={stage} data-state={complete ? 'complete' : active ? 'current' : 'pending'}>
                <span
                  className={cx(
                    'flex h-8 w-8 items-center justify-center rounded-full border',
                    complete && 'border-[var(--zrv-success)] bg-[var(--zrv-success)] text-white',
                    active && 'border-[var(--zrv-accent)] bg-[var(--zrv-accent-bg)] text-[var(--zrv-accent)]',
                    !complete && !active && 'border-[var(--zrv-border-default)] text-[var(--zrv-text-muted)]',
                  )}
                >
                  {complete ? <Check size={15} /> : <Icon size={15} />}
                </span>
                <span className={cx('whitespace-nowrap text-[11px]', active ? 'font-semibold text-[var(--zrv-accent)]' : 'text-[var(--zrv-text-muted)]')}>
                  <StageText stage={stage} short />
                </span>
              </li>
            </Fragment>
          );
        })}
      </ol>
      <div className="mt-4 flex items-center justify-between text-[13px]">
        <span className="font-medium">
          <StageText stage={job.stage} short={false} />
        </span>
        {downloading && job.bytesTotal > 0 && <span className="tabular-nums">{(job.percent ?? 0).toFixed(1)}%</span>}
      </div>
      <div className="mt-2 h-2 overflow-hidden rounded-full bg-[var(--zrv-bg-hover)]">
        <div
          className={cx(
            'h-full rounded-full transition-[width] duration-200',
            finished ? 'bg-[var(--zrv-success)]' : 'bg-[var(--zrv-accent)]',
            !downloading && !finished && 'zrv-progress-busy',
          )}
          style={{ width: `${width}%` }}
        />
      </div>
      {downloading && (
        <div className="mt-3 grid grid-cols-[minmax(0,1.6fr)_minmax(0,1fr)_minmax(0,1fr)] gap-2 text-[12px]">
          {[
            [t('store.detail_size'), job.bytesTotal > 0 ? `${format_bytes(job.bytesDone)} / ${format_bytes(job.bytesTotal)}` : format_bytes(job.bytesDone)],
            [t('common.speed'), format_speed(job.speedKbps)],
            [t('common.eta'), format_duration(job.etaSec)],
          ].map(([label, value]) => (
            <div key={label} className="rounded-md bg-[var(--zrv-bg-surface)] px-2.5 py-2">
              <div className="text-[var(--zrv-text-muted)]">{label}</div>
              <div className="mt-0.5 truncate font-medium tabular-nums">{value}</div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function TerminalRow({
  terminal,
  target,
  disabled,
  onPick,
}: {
  terminal: TerminalInfo;
  target: boolean;
  disabled: boolean;
  onPick: () => void;
}) {
  const { t } = useTranslation();
  const ready = terminal.installStatus === 'ready';
  const detail = !ready && terminal.installStatusDetail ? ` · ${terminal.installStatusDetail}` : '';
  return (
    <button
      type="button"
      disabled={disabled || !ready}
      onClick={onPick}
      aria-pressed={target}
      data-testid="install-terminal"
      data-terminal-id={terminal.id}
      className={cx(
        'flex w-full items-center gap-3 rounded-lg border px-3 py-2.5 text-left transition-colors',
        target ? 'border-[var(--zrv-accent)] bg-[var(--zrv-accent-bg)]' : 'border-[var(--zrv-border-subtle)] hover:bg-[var(--zrv-bg-hover)]',
        'disabled:cursor-not-allowed disabled:hover:bg-transparent',
        !ready && 'opacity-70',
      )}
    >
      <span className="shrink-0 rounded bg-[var(--zrv-bg-hover)] px-1.5 py-0.5 text-[11px] font-semibold">{terminal.platform}</span>
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-2">
          <span className="truncate text-[13px] font-medium">{terminal.broker || t('store.terminal_default_name')}</span>
          <span
            aria-hidden
            className={cx(
              'h-2 w-2 shrink-0 rounded-full',
              !ready ? 'bg-[var(--zrv-danger)]' : terminal.isRunning ? 'bg-[var(--zrv-success)]' : 'bg-[var(--zrv-text-disabled)]',
            )}
          />
          {!ready && <span className="shrink-0 text-[11px] font-medium text-[var(--zrv-danger)]">{t('terminals.install_blocked')}</span>}
        </span>
        {/* Data folders differ at their end (the terminal's hash): a long one is cut in the middle. */}
        <span className="flex min-w-0 text-[11px] text-[var(--zrv-text-muted)]" title={`${terminal.dataDir ?? ''}${detail}`}>
          {terminal.dataDir ? (
            <PathText path={terminal.dataDir} title={undefined} data-testid="install-terminal-path" />
          ) : (
            <span className="truncate">{t('terminals.data_dir_unresolved')}</span>
          )}
          {detail && <span className="min-w-0 truncate">{detail}</span>}
        </span>
      </span>
      {target && <Check size={16} className="shrink-0 text-[var(--zrv-accent)]" />}
    </button>
  );
}

export function InstallDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  item: ListingItem | null;
  preferredPlatform?: string | null;
}) {
  const { open, onOpenChange, item } = props;
  const { t } = useTranslation();
  const flow = useInstallFlow(props);
  const { choice, platform, installing, job, success, close, next } = flow;

  if (!item || !choice) return null;
  const { shown, target, blocked, noTerminal, allBlocked } = choice;

  if (success) {
    return (
      <Modal
        open={open}
        onOpenChange={onOpenChange}
        size="md"
        title={t('store.install_success_title')}
        description={t('store.install_success_subtitle', { name: success.indicatorName })}
        panelProps={{ 'data-testid': 'install-dialog', 'data-state': 'success' }}
        footer={
          <>
            <Button variant="secondary" onClick={close}>
              {t('common.close')}
            </Button>
            <Button onClick={flow.goLibrary}>{t('store.go_library')}</Button>
          </>
        }
      >
        <div className="rounded-lg border border-[color-mix(in_srgb,var(--zrv-success)_35%,transparent)] bg-[color-mix(in_srgb,var(--zrv-success)_10%,transparent)] p-4" data-testid="install-success">
          <div className="flex items-start gap-3">
            <CircleCheck size={22} className="mt-0.5 shrink-0 text-[var(--zrv-success)]" />
            <div className="min-w-0 text-[13px]">
              <div className="font-semibold">{t('store.install_success_message', { folder: success.folderLabel })}</div>
              <div className="mt-1 text-[var(--zrv-text-secondary)]">
                {t('store.install_success_hint', { terminal: success.terminalLabel, count: success.deployedFiles })}
                {success.sizeText}
              </div>
              {success.skippedText !== null && (
                <div className="mt-2 break-words text-[var(--zrv-warning)]" data-testid="install-skipped">
                  {t('store.install_skipped_entries', { names: success.skippedText })}
                </div>
              )}
            </div>
          </div>
        </div>
        {/* Side by side while the labels fit; a longer one moves to a row of its own. */}
        <div className="mt-4 flex flex-wrap gap-2 [&>*]:flex-1">
          <Button
            variant="secondary"
            onClick={next.openTerminal}
          >
            <Play size={14} className="shrink-0" />
            {t('store.open_terminal_next')}
          </Button>
          <Button variant="secondary" onClick={next.openDataDir}>
            <FolderOpen size={14} className="shrink-0" />
            {t('store.open_data_dir_next')}
          </Button>
          <Button
            variant="secondary"
            onClick={next.viewInstalledFiles}
          >
            <ExternalLink size={14} className="shrink-0" />
            {t('store.view_installed_files')}
          </Button>
        </div>
        <p className="mt-4 text-[12px] text-[var(--zrv-text-muted)]">{t('store.install_success_restart_hint')}</p>
        <div className="mt-3 flex justify-end">
          <Button variant="ghost" size="sm" onClick={close}>
            {t('common.close')}
          </Button>
        </div>
      </Modal>
    );
  }

  const platformLabel = (p: string) => t('store.install_platform_version', { platform: p });
  const footer =
    noTerminal || allBlocked ? (
      <>
        <Button variant="secondary" onClick={close}>
          {t('common.cancel')}
        </Button>
        <Button onClick={flow.goTerminals}>
          <Monitor size={14} className="shrink-0" />
          {t(noTerminal ? 'store.go_add_terminal' : 'terminals.repair_data_dir')}
        </Button>
      </>
    ) : (
      <>
        <Button variant="secondary" onClick={close} disabled={installing}>
          {t('common.cancel')}
        </Button>
        <Button onClick={() => void flow.install()} disabled={!target || blocked} loading={installing} data-testid="install-submit">
          <Download size={14} className="shrink-0" />
          {platform ? platformLabel(platform) : t('common.install')}
        </Button>
      </>
    );

  return (
    <Modal
      open={open}
      onOpenChange={onOpenChange}
      size="md"
      title={`${t('common.install')}: ${item.nameZh}`}
      description={`v${item.version}${platform ? ` · ${platform}` : ''}`}
      footer={footer}
      panelProps={{ 'data-testid': 'install-dialog', 'data-state': installing ? 'installing' : 'choosing' }}
    >
      {choice.platforms.length > 0 && (
        <section className="mb-4">
          <div className="mb-2 text-[12px] font-medium text-[var(--zrv-text-muted)]">{t('store.install_version')}</div>
          <div className={cx('grid gap-2', choice.platforms.length === 2 ? 'grid-cols-2' : 'grid-cols-1')}>
            {choice.platforms.map((p) => {
              const n = choice.counts[p] ?? 0;
              return (
                <button
                  key={p}
                  type="button"
                  disabled={installing}
                  aria-pressed={platform === p}
                  onClick={() => flow.pickPlatform(p)}
                  data-testid="install-platform"
                  className={cx(
                    'rounded-lg border px-3 py-2.5 text-left transition-colors disabled:cursor-not-allowed disabled:opacity-60',
                    platform === p
                      ? 'border-[var(--zrv-accent)] bg-[var(--zrv-accent-bg)]'
                      : 'border-[var(--zrv-border-subtle)] hover:bg-[var(--zrv-bg-hover)]',
                  )}
                >
                  <div className="text-[13px] font-semibold">{platformLabel(p)}</div>
                  <div className="mt-0.5 text-[11px] text-[var(--zrv-text-muted)]">
                    {n > 0 ? t('store.detected_terminal_count', { count: n }) : t('store.no_terminal_short')}
                  </div>
                </button>
              );
            })}
          </div>
        </section>
      )}
      <section>
        <div className="mb-2 text-[12px] font-medium text-[var(--zrv-text-muted)]">{t('store.install_to')}</div>
        {noTerminal ? (
          <EmptyState
            className="rounded-lg border border-dashed border-[var(--zrv-border-default)] py-8!"
            icon={<Monitor size={26} />}
            title={platform ? t('store.no_platform_terminal', { platform }) : t('store.no_terminal')}
            description={platform ? t('store.no_platform_terminal_hint', { platform }) : t('store.no_terminal_hint')}
          />
        ) : (
          <div className="space-y-2">
            {shown.map((term) => (
              <TerminalRow
                key={term.id}
                terminal={term}
                target={target?.id === term.id}
                disabled={installing}
                onPick={() => flow.pickTerminal(term.id)}
              />
            ))}
          </div>
        )}
      </section>
      {job && <LiveProgress job={job} />}
    </Modal>
  );
}
