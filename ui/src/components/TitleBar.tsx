// The undecorated window's own title bar: logo, drag regions and the three window buttons.
import { Minus, Square, X } from 'lucide-react';
import type { MouseEvent, ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { APP_TITLE } from '../lib/build';
import { window_action } from '../lib/window';
import { useSettingsStore } from '../stores/settings';
import { SIDEBAR_COLLAPSED, SIDEBAR_EXPANDED } from './Sidebar';
import { cx } from './ui';

export const APP_SUBTITLE = 'EA · 指标 · 终端管理';

/**
 * Pressing a drag region moves the window. The shell leaves double presses to the page, so the
 * second press of a double-click toggles maximised and restored, once per double-click.
 */
function onDragMouseDown(e: MouseEvent) {
  if (e.button !== 0) return;
  e.preventDefault();
  void window_action(e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging');
}

function WindowButton(props: { label: string; danger?: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      title={props.label}
      aria-label={props.label}
      onClick={props.onClick}
      style={{ outlineOffset: -2 }}
      className={cx(
        'flex h-9 w-11 items-center justify-center text-[var(--zrv-text-secondary)] transition-colors duration-100',
        props.danger
          ? 'hover:bg-[#e81123] hover:text-white active:bg-[#c50f1f]'
          : 'hover:bg-[var(--zrv-bg-hover)] hover:text-[var(--zrv-text-primary)] active:bg-[var(--zrv-bg-active)]',
      )}
    >
      {props.children}
    </button>
  );
}

export function TitleBar() {
  const { t } = useTranslation();
  const collapsed = useSettingsStore((s) => s.settings?.sidebarCollapsed ?? false);
  return (
    <header className="relative z-10 flex h-9 shrink-0 select-none items-stretch border-b border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)]">
      <div
        data-drag-region
        onMouseDown={onDragMouseDown}
        className={cx(
          'flex shrink-0 items-center gap-2.5 overflow-hidden border-r border-[var(--zrv-border-subtle)] transition-[width] duration-200 ease-out',
          collapsed ? 'justify-center px-0' : 'px-3.5',
        )}
        style={{ width: collapsed ? SIDEBAR_COLLAPSED : SIDEBAR_EXPANDED }}
      >
        <img
          src="/app-logo.png"
          alt=""
          width={28}
          height={28}
          draggable={false}
          data-drag-region
          className="h-7 w-7 shrink-0 rounded-md"
        />
        {!collapsed && (
          <div data-drag-region className="min-w-0 leading-tight">
            <div className="truncate text-[13px] font-semibold text-[var(--zrv-text-primary)]">{APP_TITLE}</div>
            <div className="truncate text-[10px] text-[var(--zrv-text-secondary)]" data-testid="app-subtitle">{APP_SUBTITLE}</div>
          </div>
        )}
      </div>
      <div data-drag-region data-testid="titlebar-drag" onMouseDown={onDragMouseDown} className="min-w-0 flex-1" />
      <div className="flex items-stretch">
        <WindowButton label={t('a11y.minimize')} onClick={() => void window_action('minimize')}>
          <Minus size={16} />
        </WindowButton>
        <WindowButton label={t('a11y.maximize')} onClick={() => void window_action('toggle_maximize')}>
          <Square size={12} />
        </WindowButton>
        <WindowButton label={t('a11y.close_window')} danger onClick={() => void window_action('close')}>
          <X size={16} />
        </WindowButton>
      </div>
    </header>
  );
}
