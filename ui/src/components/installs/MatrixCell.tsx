// One cell of the install matrix and its menu.
import { ArrowUpCircle, Check, ExternalLink, FolderOpen, Download, Plus, Trash2 } from 'lucide-react';
import type { KeyboardEvent, ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';

import { remembered_translation } from '../../i18n';
import type { CellState } from '../../installs/rules';
import { Spinner, cx } from '../ui';
import { MENU_WIDTH, useCellMenu } from './use_cell_menu';

export interface CellActions {
  onToggle: () => void;
  onClose: () => void;
  onInstall: () => void;
  onUpdate: () => void;
  onUninstall: () => void;
  onOpenDir: () => void;
  onViewDetail: () => void;
}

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
      tabIndex={-1}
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

export function CellMenu({
  state,
  summary,
  onKeyDown,
  ...a
}: { state: CellState; summary: string; onKeyDown?: (e: KeyboardEvent<HTMLElement>) => void } & CellActions) {
  const { t } = useTranslation();
  const has_install = state.kind === 'installed' || state.kind === 'upgradable';
  return (
    <div role="menu" aria-label={summary} className="p-1" data-testid="cell-menu" onKeyDown={onKeyDown}>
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
  const { cell, menu, at, onMenuKeyDown, entry } = useCellMenu(open, actions.onClose);

  if (state.kind === 'na') {
    return (
      // Reached by the arrow keys only, so a move down a column never skips a row.
      <span tabIndex={-1} className="block text-center text-[var(--zrv-text-disabled)]" data-testid="matrix-cell" data-state="na">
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
        // Not disabled while busy: the focus of a keyboard user who ran an entry stays on the cell.
        aria-disabled={busy || undefined}
        aria-busy={busy || undefined}
        aria-haspopup="menu"
        aria-expanded={open}
        title={summary}
        onClick={busy ? undefined : actions.onToggle}
        data-testid="matrix-cell"
        data-state={state.kind}
        className={cx(
          'mx-auto flex h-8 w-full max-w-[120px] items-center justify-center gap-1 rounded-md border px-2 text-[12px] tabular-nums',
          'transition-[background-color,border-color,box-shadow] aria-disabled:cursor-wait',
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
            <CellMenu
              state={state}
              summary={summary}
              onKeyDown={onMenuKeyDown}
              {...actions}
              onInstall={entry(actions.onInstall)}
              onUpdate={entry(actions.onUpdate)}
              onUninstall={entry(actions.onUninstall)}
              onOpenDir={entry(actions.onOpenDir)}
              onViewDetail={entry(actions.onViewDetail)}
            />
          </div>,
          document.body,
        )}
    </>
  );
}
