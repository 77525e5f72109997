// One installed item on one terminal: its versions, a check of its files on disk, and the actions
// that keep it healthy.
import { AlertTriangle, CheckCircle2, FolderOpen, HelpCircle, Loader2, RefreshCw, RotateCcw, Trash2, Wrench } from 'lucide-react';
import { useEffect, useRef, useState, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';

import { useItemJob } from '../../catalog/hooks';
import { file_state, latest_version } from '../../installs/rules';
import { CommandApi } from '../../lib/commands';
import { format_bytes } from '../../lib/format';
import { TaskQueue } from '../../lib/task_queue';
import type { IndicatorSummary, LibraryItem, TerminalInfo, UpdateInfo, VerifyResult } from '../../lib/types';
import { CompactProgress } from '../catalog/CompactProgress';
import { DeployTypeChips } from '../catalog/DeployTypeChips';
import { Badge, Button, PathText, cx } from '../ui';
import { scroll_parent } from '../windowing';
import { PlatformChip } from './bits';

export type LibraryAction = 'uninstall' | 'update' | 'repair' | 'reinstall';

export interface BusyMark {
  kind: LibraryAction;
  indicatorId: string;
  terminalId: string;
}

export interface LibraryItemCardProps {
  item: LibraryItem;
  name: string;
  catalogue: IndicatorSummary | undefined;
  terminal: TerminalInfo | undefined;
  update: UpdateInfo | undefined;
  busy: BusyMark | null;
  checkCounter: number;
  onUpdate: () => void;
  onRepair: () => void;
  onReinstall: () => void;
  onOpenDir: () => void;
  onUninstall: () => void;
}

// File checks run a few at a time, so a large library neither floods the back end nor keeps it busy
// after the screen was left.
const VERIFY_QUEUE = new TaskQueue(4);
// How far beyond the visible part of the screen a card counts as seen.
const SEEN_MARGIN = '300px';

/** Becomes true once the element has come within SEEN_MARGIN of the screen, and stays so. */
function useSeen(ref: RefObject<HTMLElement | null>) {
  const [seen, setSeen] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    const el = ref.current;
    if (seen || !el) return;
    // The margin counts around the scrolling screen, which clips the card before the window does.
    const parent = scroll_parent(el);
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setSeen(true);
      },
      { root: parent === document.scrollingElement ? null : parent, rootMargin: SEEN_MARGIN },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref, seen]);
  return seen;
}

const BOX_ICON = { success: CheckCircle2, warning: AlertTriangle, neutral: Loader2 } as const;

export function LibraryItemCard(props: LibraryItemCardProps) {
  const { item, name, catalogue, terminal, update, busy, checkCounter } = props;
  const { t } = useTranslation();
  const [result, setResult] = useState<VerifyResult | null>(null);
  const [failed, setFailed] = useState(false);
  // A card is checked once it comes near the screen; until then it counts as waiting for its check.
  const [checking, setChecking] = useState(true);
  const job = useItemJob(item.indicatorId);
  const card = useRef<HTMLDivElement>(null);
  const seen = useSeen(card);

  useEffect(() => {
    if (!seen) return;
    // A reply for a card that was left, or overtaken by a newer check, is dropped.
    let current = true;
    setChecking(true);
    setFailed(false);
    const check = VERIFY_QUEUE.run(() => CommandApi.verifyLibraryItem(item.id));
    check.promise.then(
      (r) => {
        if (!current) return;
        setResult(r);
        setChecking(false);
      },
      () => {
        if (!current) return;
        setResult(null);
        setFailed(true);
        setChecking(false);
      },
    );
    return () => {
      current = false;
      check.cancel();
    };
  }, [item.id, checkCounter, seen]);

  const files = file_state(result, failed, checking);
  const latest = latest_version(item, update, catalogue);
  const types = item.deployTypes?.length ? item.deployTypes : (catalogue?.deployTypes ?? []);
  const is_busy = (kind: LibraryAction) =>
    busy?.kind === kind && busy.indicatorId === item.indicatorId && busy.terminalId === item.terminalId;
  const mine = busy !== null && busy.indicatorId === item.indicatorId && busy.terminalId === item.terminalId;
  const BoxIcon = failed && !result ? HelpCircle : BOX_ICON[files.tone];

  return (
    <div
      ref={card}
      className="zrv-card flex min-w-0 flex-col gap-3 p-4"
      data-testid="library-card"
      data-item-id={item.id}
      data-indicator-id={item.indicatorId}
      data-terminal-id={item.terminalId}
    >
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <div className="truncate text-[14px] font-semibold" title={item.indicatorId}>
            {name}
          </div>
          <div className="mt-0.5 truncate text-[12px]" data-testid="library-version">
            {update ? (
              <span className="text-[var(--zrv-warning)]">
                {t('library.version_diff', { from: `v${update.currentVersion}`, to: `v${update.latestVersion}` })}
                {update.sizeBytes > 0 && ` · ${format_bytes(update.sizeBytes)}`}
              </span>
            ) : (
              <span className="text-[var(--zrv-text-muted)]">
                {t('library.current_latest_version', { current: `v${item.version}`, latest: `v${latest}` })}
              </span>
            )}
          </div>
        </div>
        {update ? <Badge tone="warning">{t('library.upgradable')}</Badge> : <Badge tone="success">{t('library.latest')}</Badge>}
      </div>

      <div className="flex flex-wrap items-center gap-1.5">
        {terminal && <PlatformChip platform={terminal.platform} />}
        <Badge tone={files.tone} data-testid="file-chip" data-file-state={files.repairable ? 'missing' : files.tone}>
          {t(files.chip[0], files.chip[1])}
        </Badge>
        <DeployTypeChips types={types} max={3} showLabel={false} />
      </div>

      <div className="rounded-md border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-base)] px-3 py-2">
        <div
          className={cx(
            'flex items-center gap-1.5 text-[12px]',
            files.tone === 'success' && 'text-[var(--zrv-success)]',
            files.tone === 'warning' && 'text-[var(--zrv-warning)]',
            files.tone === 'neutral' && 'text-[var(--zrv-text-muted)]',
          )}
        >
          <BoxIcon size={13} className={cx('shrink-0', BoxIcon === Loader2 && 'animate-spin')} aria-hidden />
          <span className="min-w-0 truncate" data-testid="files-box">
            {t(files.box[0], files.box[1])}
          </span>
        </div>
        <PathText path={item.deployPath} className="mt-1 font-mono text-[11px] text-[var(--zrv-text-muted)]" />
      </div>

      <div className="mt-auto">
        {job && <CompactProgress progress={job} />}
        {/* The buttons stay while this card's own action runs, so the keyboard focus stays on its button. */}
        {(!job || mine) && (
          <div className="flex flex-wrap items-center gap-1.5">
            {update && (
              <Button size="sm" loading={is_busy('update')} onClick={props.onUpdate} data-testid="card-update">
                {!is_busy('update') && <RefreshCw size={13} aria-hidden />}
                {t('common.update')}
              </Button>
            )}
            {files.repairable && (
              <Button size="sm" loading={is_busy('repair')} onClick={props.onRepair} data-testid="card-repair">
                {!is_busy('repair') && <Wrench size={13} aria-hidden />}
                {t('library.repair')}
              </Button>
            )}
            <Button
              size="sm"
              variant="secondary"
              loading={is_busy('reinstall')}
              onClick={props.onReinstall}
              data-testid="card-reinstall"
            >
              {!is_busy('reinstall') && <RotateCcw size={13} aria-hidden />}
              {t('library.reinstall')}
            </Button>
            <Button
              size="sm"
              variant="ghost"
              onClick={props.onOpenDir}
              className="ml-auto w-8 px-0!"
              title={t('library.open_dir')}
              aria-label={t('library.open_dir')}
              data-testid="card-open-dir"
            >
              <FolderOpen size={14} aria-hidden />
            </Button>
            <Button
              size="sm"
              variant="ghost"
              loading={is_busy('uninstall')}
              onClick={props.onUninstall}
              title={t('common.uninstall')}
              aria-label={t('common.uninstall')}
              className="w-8 px-0! text-[var(--zrv-danger)] hover:text-[var(--zrv-danger)]"
              data-testid="card-uninstall"
            >
              {!is_busy('uninstall') && <Trash2 size={14} aria-hidden />}
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}
