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
import { Fragment, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';

import { error_title } from '../../i18n';
import { error_hint, install_choice, install_folder_label, installed_files_path, live_job } from '../../catalog/install';
import { CommandApi } from '../../lib/commands';
import { failure_text } from '../../lib/errors';
import { format_bytes, format_duration, format_speed } from '../../lib/format';
import type { IndicatorSummary, LibraryItem, TerminalInfo } from '../../lib/types';
import { useDownloadProgressStore, type JobProgress } from '../../stores/download_progress';
import { useLibraryStore } from '../../stores/library';
import { useTerminalsStore } from '../../stores/terminals';
import { Button, EmptyState, Modal, PathText, cx } from '../ui';
import { StageText, clamp } from './CompactProgress';

interface SuccessRecord {
  indicatorName: string;
  terminalId: string;
  terminalLabel: string;
  platform: string;
  folderLabel: string;
  deployedFiles: number;
  sizeText: string;
  openPath: string | null;
}

const STAGES: Array<[string, LucideIcon]> = [
  ['downloading', Download],
  ['verifying', ShieldCheck],
  ['extracting', PackageOpen],
  ['deploying', FolderInput],
  ['done', CircleCheck],
];

function code_of(e: unknown): string | undefined {
  if (e !== null && typeof e === 'object' && 'code' in e && typeof e.code === 'string' && e.code) return e.code;
  return undefined;
}

function LiveProgress({ job }: { job: JobProgress }) {
  const { t } = useTranslation();
  const current = STAGES.findIndex(([s]) => s === job.stage);
  const finished = job.stage === 'done';
  const downloading = job.stage === 'downloading';
  const width = clamp(downloading ? (job.percent ?? 0) : 100, 2, 100);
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

export function InstallDialog({
  open,
  onOpenChange,
  item,
  preferredPlatform,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  item: IndicatorSummary | null;
  preferredPlatform?: string | null;
}) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const terminals = useTerminalsStore((s) => s.terminals);
  const jobs = useDownloadProgressStore((s) => s.items);
  const loadLibrary = useLibraryStore((s) => s.load);
  const [platform, setPlatform] = useState('');
  const [chosenId, setChosenId] = useState('');
  const [installing, setInstalling] = useState(false);
  const [startedAt, setStartedAt] = useState(0);
  const [success, setSuccess] = useState<SuccessRecord | null>(null);
  // Each opening is a session of its own: an install left running from an earlier one still toasts
  // and reloads the library, but does not reach into the new session's state.
  const session = useRef(0);

  const choice = item ? install_choice(item, terminals, platform, chosenId) : null;
  const offered = choice?.platforms.join(',') ?? '';

  useEffect(() => {
    session.current += 1;
    setInstalling(false);
    setStartedAt(0);
    setSuccess(null);
    setChosenId('');
    if (open) {
      const platforms = offered ? offered.split(',') : [];
      setPlatform(preferredPlatform && platforms.includes(preferredPlatform) ? preferredPlatform : (platforms[0] ?? ''));
    }
  }, [open, offered, preferredPlatform]);

  if (!item || !choice) return null;
  const { shown, target, blocked, noTerminal, allBlocked } = choice;

  const pickPlatform = (p: string) => {
    setPlatform(p);
    setChosenId('');
  };

  const install = async () => {
    if (!target) {
      toast.error(platform ? t('store.no_platform_terminal', { platform }) : t('store.no_terminal'));
      return;
    }
    if (blocked) {
      toast.error(t('terminals.install_blocked'), {
        description: target.installStatusDetail || t('terminals.install_blocked_hint'),
      });
      return;
    }
    const mine = session.current;
    const current = () => session.current === mine;
    setStartedAt(Date.now());
    setInstalling(true);
    try {
      const r = await CommandApi.installIndicator(item.id, target.id);
      const terminalText = target.platform || platform || t('store.install_target_fallback');
      const sizeText = r.sizeBytes > 0 ? t('store.install_success_size', { size: format_bytes(r.sizeBytes) }) : '';
      await loadLibrary();
      let installed: LibraryItem | undefined;
      try {
        const items = await CommandApi.listLibrary(r.terminalId);
        installed =
          items.find((i) => i.id === r.libraryItemId) ??
          items.find((i) => i.indicatorId === r.indicatorId && i.terminalId === r.terminalId && i.version === r.version);
      } catch {
        installed = undefined;
      }
      const where = useTerminalsStore.getState().terminals.find((x) => x.id === target.id);
      const shownPlatform = where?.platform ?? platform;
      if (current()) {
        setSuccess({
          indicatorName: item.nameZh,
          terminalId: r.terminalId,
          terminalLabel: where ? `${where.platform} · ${where.broker || t('store.terminal_default_name')}` : terminalText,
          platform: shownPlatform,
          folderLabel: install_folder_label(item, shownPlatform),
          deployedFiles: r.deployedFiles,
          sizeText,
          openPath: installed_files_path(installed),
        });
      }
      toast.success(t('store.install_success_title'), {
        description: t('store.install_success_toast', { name: item.nameZh, terminal: terminalText, count: r.deployedFiles }),
      });
    } catch (e) {
      const code = code_of(e);
      toast.error(code ? error_title(code) : t('store.install_failed'), {
        description: error_hint(code, failure_text(e), platform),
      });
    } finally {
      if (current()) setInstalling(false);
    }
  };

  const act = (run: () => Promise<unknown>) => () => {
    run().catch((e) => toast.error(failure_text(e)));
  };
  const close = () => onOpenChange(false);
  const go = (path: string) => () => {
    close();
    navigate(path);
  };

  const job = installing ? live_job(jobs.values(), startedAt, item.id) : null;

  if (success) {
    const tid = success.terminalId;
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
            <Button onClick={go('/library')}>{t('store.go_library')}</Button>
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
            </div>
          </div>
        </div>
        {/* Side by side while the labels fit; a longer one moves to a row of its own. */}
        <div className="mt-4 flex flex-wrap gap-2 [&>*]:flex-1">
          <Button
            variant="secondary"
            onClick={act(async () => {
              await CommandApi.openTerminal(tid);
              toast.success(t('terminals.launch_requested'));
            })}
          >
            <Play size={14} className="shrink-0" />
            {t('store.open_terminal_next')}
          </Button>
          <Button variant="secondary" onClick={act(() => CommandApi.openTerminalDataDir(tid))}>
            <FolderOpen size={14} className="shrink-0" />
            {t('store.open_data_dir_next')}
          </Button>
          <Button
            variant="secondary"
            onClick={act(async () => {
              if (!success.openPath) return CommandApi.openTerminalDataDir(tid);
              try {
                await CommandApi.openPath(success.openPath);
              } catch {
                await CommandApi.openTerminalDataDir(tid);
                toast.warning(t('store.installed_files_fallback'));
              }
            })}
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
        <Button onClick={go('/terminals')}>
          <Monitor size={14} className="shrink-0" />
          {t(noTerminal ? 'store.go_add_terminal' : 'terminals.repair_data_dir')}
        </Button>
      </>
    ) : (
      <>
        <Button variant="secondary" onClick={close} disabled={installing}>
          {t('common.cancel')}
        </Button>
        <Button onClick={() => void install()} disabled={!target || blocked} loading={installing} data-testid="install-submit">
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
                  onClick={() => pickPlatform(p)}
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
                onPick={() => setChosenId(term.id)}
              />
            ))}
          </div>
        )}
      </section>
      {job && <LiveProgress job={job} />}
    </Modal>
  );
}
