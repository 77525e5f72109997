// One cell of the install matrix and its menu. The menu floats above the page (the grid scrolls and
// would clip it) and follows its cell while the grid scrolls.
import { ArrowUpCircle, Check, ExternalLink, FolderOpen, Download, Plus, Trash2 } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';

import { remembered_translation } from '../../i18n';
import type { CellState } from '../../installs/rules';
import { Spinner, cx } from '../ui';

export interface CellActions {
  onToggle: () => void;
  onClose: () => void;
  onInstall: () => void;
  onUpdate: () => void;
  onUninstall: () => void;
  onOpenDir: () => void;
  onViewDetail: () => void;
}

const MENU_WIDTH = 208;

function MenuEntry({
  icon,
  children,
  onClick,
  tone,
  testid,
}: {
  icon: ReactNode;
  children: ReactNode;
  onClick: () => void;
  tone?: 'accent' | 'danger';
  testid: string;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      onClick={onClick}
      data-testid={testid}
      className={cx(
        'flex w-full items-center gap-2 rounded px-2.5 py-1.5 text-left text-[13px] hover:bg-[var(--zrv-bg-hover)]',
        tone === 'accent' && 'font-medium text-[var(--zrv-accent)]',
        tone === 'danger' && 'text-[var(--zrv-danger)]',
        !tone && 'text-[var(--zrv-text-primary)]',
      )}
    >
      {icon}
      {children}
    </button>
  );
}

export function CellMenu({ state, summary, ...a }: { state: CellState; summary: string } & CellActions) {
  const { t } = useTranslation();
  const has_install = state.kind === 'installed' || state.kind === 'upgradable';
  return (
    <div role="menu" className="p-1" data-testid="cell-menu">
      <div className="truncate px-2.5 pb-1.5 pt-1 text-[12px] text-[var(--zrv-text-muted)]" title={summary}>
        {summary}
      </div>
      {state.kind === 'empty' && (
        <MenuEntry icon={<Download size={14} aria-hidden />} onClick={a.onInstall} testid="cell-install">
          {t('common.install')}
        </MenuEntry>
      )}
      {state.kind === 'upgradable' && (
        <MenuEntry icon={<ArrowUpCircle size={14} aria-hidden />} onClick={a.onUpdate} tone="accent" testid="cell-update">
          {t('common.update')}
        </MenuEntry>
      )}
      {has_install && (
        <>
          <MenuEntry icon={<FolderOpen size={14} aria-hidden />} onClick={a.onOpenDir} testid="cell-open-dir">
            {t('library.open_dir')}
          </MenuEntry>
          <MenuEntry icon={<Trash2 size={14} aria-hidden />} onClick={a.onUninstall} tone="danger" testid="cell-uninstall">
            {t('common.uninstall')}
          </MenuEntry>
        </>
      )}
      <div className="my-1 h-px bg-[var(--zrv-border-subtle)]" role="separator" />
      <MenuEntry icon={<ExternalLink size={14} aria-hidden />} onClick={a.onViewDetail} testid="cell-view-detail">
        {t('matrix.view_detail')}
      </MenuEntry>
    </div>
  );
}

export function MatrixCell({
  state,
  open,
  busy,
  ...actions
}: { state: CellState; open: boolean; busy: boolean } & CellActions) {
  // The matrix draws a few hundred cells and draws them all again when the language changes, so a
  // cell reads its texts without a translation hook of its own.
  const cell = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ left: number; top: number; above: boolean } | null>(null);
  const latest = useRef(actions);
  latest.current = actions;

  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const r = cell.current?.getBoundingClientRect();
      if (!r) return;
      const height = menu.current?.offsetHeight ?? 180;
      const above = r.bottom + 4 + height > window.innerHeight && r.top - 4 - height > 0;
      const left = Math.max(8, Math.min(r.left + r.width / 2 - MENU_WIDTH / 2, window.innerWidth - MENU_WIDTH - 8));
      setAt({ left, top: above ? r.top - 4 - height : r.bottom + 4, above });
    };
    place();
    window.addEventListener('scroll', place, true);
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      const target = e.target as Node;
      if (cell.current?.contains(target) || menu.current?.contains(target)) return;
      latest.current.onClose();
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key === 'Escape') latest.current.onClose();
    };
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [open]);

  if (state.kind === 'na') {
    return (
      <span className="block text-center text-[var(--zrv-text-disabled)]" data-testid="matrix-cell" data-state="na">
        —
      </span>
    );
  }

  const summary =
    state.kind === 'upgradable'
      ? remembered_translation('matrix.cell_upgrade_summary', { current: state.currentVersion, latest: state.latestVersion })
      : state.kind === 'installed'
        ? remembered_translation('matrix.cell_installed_summary', { version: state.version })
        : remembered_translation('matrix.cell_empty_summary', {});

  let face: ReactNode;
  if (busy) face = <Spinner size={14} />;
  else if (state.kind === 'empty') face = <Plus size={15} aria-label="+" />;
  else if (state.kind === 'installed')
    face = (
      <>
        <Check size={13} aria-hidden />
        <span className="truncate">v{state.version}</span>
      </>
    );
  else
    face = (
      <>
        <ArrowUpCircle size={13} aria-hidden />
        <span className="truncate">v{state.latestVersion}</span>
      </>
    );

  const tint =
    state.kind === 'empty'
      ? 'border-dashed border-[var(--zrv-border-default)] text-[var(--zrv-text-muted)] hover:border-[var(--zrv-accent)] hover:text-[var(--zrv-accent)]'
      : state.kind === 'installed'
        ? 'border-transparent text-[var(--zrv-success)] bg-[color-mix(in_srgb,var(--zrv-success)_12%,transparent)]'
        : 'border-transparent text-[var(--zrv-accent)] bg-[var(--zrv-accent-bg)] font-semibold';

  return (
    <>
      <button
        ref={cell}
        type="button"
        disabled={busy}
        aria-haspopup="menu"
        aria-expanded={open}
        title={summary}
        onClick={actions.onToggle}
        data-testid="matrix-cell"
        data-state={state.kind}
        className={cx(
          'mx-auto flex h-8 w-full max-w-[120px] items-center justify-center gap-1 rounded-md border px-2 text-[12px] tabular-nums',
          'transition-[background-color,border-color,box-shadow] disabled:cursor-wait',
          tint,
          open && 'ring-2 ring-[var(--zrv-accent)] ring-offset-1 ring-offset-[var(--zrv-bg-surface)]',
        )}
      >
        {face}
      </button>
      {open &&
        createPortal(
          <div
            ref={menu}
            className="zrv-card zrv-anim-fade-in fixed z-[60] bg-[var(--zrv-bg-elevated)] shadow-[var(--zrv-shadow-3)]"
            style={{ width: MENU_WIDTH, left: at?.left ?? -9999, top: at?.top ?? -9999 }}
          >
            <CellMenu state={state} summary={summary} {...actions} />
          </div>,
          document.body,
        )}
    </>
  );
}
