// The undecorated window's own title bar: logo, drag regions and the three window buttons.
import { Copy, Minus, X } from 'lucide-react';
import type { MouseEvent, ReactNode } from 'react';

import { APP_TITLE } from '../lib/build';
import { window_action } from '../lib/window';

/** Pressing a drag region moves the window; a double press toggles maximised and restored. */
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
      className={`flex h-9 w-11 items-center justify-center text-[var(--zrv-text-secondary)] transition-colors ${
        props.danger ? 'hover:bg-[#e81123] hover:text-white' : 'hover:bg-[var(--zrv-bg-hover)]'
      }`}
    >
      {props.children}
    </button>
  );
}

export function TitleBar({ collapsed }: { collapsed: boolean }) {
  return (
    <header className="flex h-9 shrink-0 select-none items-stretch border-b border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)]">
      <div
        data-drag-region
        onMouseDown={onDragMouseDown}
        className="flex items-center gap-2 overflow-hidden px-3 transition-[width] duration-200"
        style={{ width: collapsed ? 64 : 224 }}
      >
        <img src="/app-logo.png" alt="" width={28} height={28} draggable={false} data-drag-region className="h-7 w-7" />
        {!collapsed && (
          <div data-drag-region className="leading-tight">
            <div className="text-[13px] font-semibold">{APP_TITLE}</div>
            <div className="text-[10px] text-[var(--zrv-text-muted)]">EA · 指标 · 终端管理</div>
          </div>
        )}
      </div>
      <div data-drag-region data-testid="titlebar-drag" onMouseDown={onDragMouseDown} className="flex-1" />
      <div className="flex items-stretch">
        <WindowButton label="最小化" onClick={() => void window_action('minimize')}>
          <Minus size={16} />
        </WindowButton>
        <WindowButton label="最大化或还原" onClick={() => void window_action('toggle_maximize')}>
          <Copy size={14} />
        </WindowButton>
        <WindowButton label="关闭" danger onClick={() => void window_action('close')}>
          <X size={16} />
        </WindowButton>
      </div>
    </header>
  );
}
