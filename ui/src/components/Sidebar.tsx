// Navigation of the frame: grouped entries, badges for pending work, and the collapse toggle that
// the settings keep across restarts.
import {
  Archive,
  Bot,
  CircleUser,
  Grid3x3,
  LayoutDashboard,
  Library,
  Monitor,
  Package,
  PanelLeftClose,
  PanelLeftOpen,
  RefreshCw,
  Settings,
  Wrench,
  type LucideIcon,
} from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { KeysUnder } from '../i18n';
import { Link, useLocation } from 'react-router';

import { useUnskippedUpdates } from '../stores/library';
import { useSelfUpdateStore } from '../stores/self_update';
import { useSettingsStore } from '../stores/settings';
import { cx } from './ui';

export const SIDEBAR_EXPANDED = 224;
export const SIDEBAR_COLLAPSED = 64;

export type SidebarGroupId = 'workspace' | 'resources' | 'maintenance' | 'tools';
export type BadgeSource = 'updates' | 'self-update';

export interface SidebarEntry {
  to: string;
  key: KeysUnder<'nav'>;
  icon: LucideIcon;
  badge?: BadgeSource;
}
export interface SidebarGroup {
  id: SidebarGroupId;
  label: string;
  entries: SidebarEntry[];
}

export const SIDEBAR_GROUPS: SidebarGroup[] = [
  { id: 'workspace', label: '工作台', entries: [{ to: '/dashboard', key: 'dashboard', icon: LayoutDashboard }] },
  {
    id: 'resources',
    label: '资源库',
    entries: [
      { to: '/store', key: 'store', icon: Package },
      { to: '/ea', key: 'ea_store', icon: Bot },
      { to: '/library', key: 'library', icon: Library },
    ],
  },
  {
    id: 'maintenance',
    label: '安装与维护',
    entries: [
      { to: '/upgrades', key: 'upgrades', icon: RefreshCw, badge: 'updates' },
      { to: '/matrix', key: 'matrix', icon: Grid3x3 },
      { to: '/backups', key: 'backups', icon: Archive },
      { to: '/terminals', key: 'terminals', icon: Monitor },
    ],
  },
  { id: 'tools', label: '工具', entries: [{ to: '/tools', key: 'tools', icon: Wrench }] },
];

export const SIDEBAR_BOTTOM_LABEL = '偏好';
export const SIDEBAR_BOTTOM: SidebarEntry[] = [
  { to: '/account', key: 'account', icon: CircleUser },
  { to: '/settings', key: 'settings', icon: Settings, badge: 'self-update' },
];

/** The entry is active on its own path and below it; "/store" is not active under "/store/pro". */
export function is_nav_active(path: string, target: string): boolean {
  if (target === '/store' && (path === '/store/pro' || path.startsWith('/store/pro/'))) return false;
  return path === target || path.startsWith(target + '/');
}

/** A badge's text: nothing for 0, "99+" above 99. */
export function badge_text(count: number): string | null {
  if (!(count > 0)) return null;
  return count > 99 ? '99+' : String(count);
}

function useUpdateBadge(): number {
  return useUnskippedUpdates().length;
}

function SidebarLink({ entry, collapsed, count }: { entry: SidebarEntry; collapsed: boolean; count: number }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const active = is_nav_active(pathname, entry.to);
  const Icon = entry.icon;
  const label = t(`nav.${entry.key}`);
  const badge = badge_text(count);
  return (
    <Link
      to={entry.to}
      title={collapsed ? (badge ? `${label} (${count})` : label) : undefined}
      aria-label={collapsed ? label : undefined}
      aria-current={active ? 'page' : undefined}
      data-nav={entry.key}
      className={cx(
        'group relative flex h-9 items-center rounded-md text-[13px] transition-colors duration-150',
        collapsed ? 'justify-center px-0' : 'gap-3 px-3',
        active
          ? 'bg-[var(--zrv-accent-bg)] font-medium text-[var(--zrv-accent)]'
          : 'text-[var(--zrv-text-secondary)] hover:bg-[var(--zrv-bg-hover)] hover:text-[var(--zrv-text-primary)]',
      )}
      // The focus ring would be cut by the scrolling list; an inset ring stays visible.
      style={{ outlineOffset: -2 }}
    >
      {active && (
        <span aria-hidden="true" className="absolute top-1.5 bottom-1.5 left-0 w-[3px] rounded-r bg-[var(--zrv-accent)]" />
      )}
      <span className="relative flex shrink-0">
        <Icon size={17} strokeWidth={active ? 2.2 : 1.9} />
        {collapsed && badge && (
          <span
            data-testid={`badge-${entry.key}`}
            role="img"
            aria-label={t('a11y.pending', { count })}
            className="absolute -top-1 -right-1 h-2 w-2 rounded-full bg-[var(--zrv-danger)] ring-2 ring-[var(--zrv-bg-surface)]"
          />
        )}
      </span>
      {!collapsed && <span className="min-w-0 flex-1 truncate">{label}</span>}
      {!collapsed && badge && (
        <span
          data-testid={`badge-${entry.key}`}
          role="img"
            aria-label={t('a11y.pending', { count })}
          className="ml-auto inline-flex h-[18px] min-w-[18px] items-center justify-center rounded-full bg-[var(--zrv-danger)] px-1.5 text-[10px] font-semibold leading-none text-white"
        >
          {badge}
        </span>
      )}
    </Link>
  );
}

function GroupLabel({ children }: { children: string }) {
  return (
    <div className="truncate px-3 pt-1 pb-1.5 text-[11px] font-medium tracking-wide text-[var(--zrv-text-secondary)]" data-testid="sidebar-group-label">
      {children}
    </div>
  );
}

export function Sidebar() {
  const { t } = useTranslation();
  const collapsed = useSettingsStore((s) => s.settings?.sidebarCollapsed ?? false);
  const updates = useUpdateBadge();
  const selfUpdate = useSelfUpdateStore((s) => (s.status === 'available' ? 1 : 0));
  const count = (e: SidebarEntry) => (e.badge === 'updates' ? updates : e.badge === 'self-update' ? selfUpdate : 0);
  const update = useSettingsStore((s) => s.update);
  const toggle = () => void update({ sidebarCollapsed: !collapsed });

  return (
    <nav
      aria-label={t('a11y.sidebar')}
      data-testid="sidebar"
      data-collapsed={collapsed}
      className="flex shrink-0 flex-col overflow-hidden border-r border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)] transition-[width] duration-200 ease-out"
      style={{ width: collapsed ? SIDEBAR_COLLAPSED : SIDEBAR_EXPANDED }}
    >
      <div className="min-h-0 flex-1 overflow-x-hidden overflow-y-auto px-2 py-3">
        {SIDEBAR_GROUPS.map((g, i) => (
          <div key={g.id} className={i > 0 ? 'mt-3' : undefined} data-group={g.id}>
            {collapsed ? (
              i > 0 && <div className="mx-3 mb-3 border-t border-[var(--zrv-border-subtle)]" />
            ) : (
              <GroupLabel>{g.label}</GroupLabel>
            )}
            <div className="space-y-0.5">
              {g.entries.map((e) => (
                <SidebarLink key={e.to} entry={e} collapsed={collapsed} count={count(e)} />
              ))}
            </div>
          </div>
        ))}
      </div>
      <div className="border-t border-[var(--zrv-border-subtle)] px-2 pt-2 pb-2">
        {!collapsed && <GroupLabel>{SIDEBAR_BOTTOM_LABEL}</GroupLabel>}
        <div className="space-y-0.5">
          {SIDEBAR_BOTTOM.map((e) => (
            <SidebarLink key={e.to} entry={e} collapsed={collapsed} count={count(e)} />
          ))}
        </div>
        <button
          type="button"
          aria-label={t('a11y.toggle_sidebar')}
          title={t('a11y.toggle_sidebar')}
          data-testid="toggle-sidebar"
          aria-expanded={!collapsed}
          onClick={toggle}
          className={cx(
            'mt-1 flex h-8 w-full items-center rounded-md text-[var(--zrv-text-muted)] transition-colors hover:bg-[var(--zrv-bg-hover)] hover:text-[var(--zrv-text-primary)]',
            collapsed ? 'justify-center' : 'px-3',
          )}
          style={{ outlineOffset: -2 }}
        >
          {collapsed ? <PanelLeftOpen size={16} /> : <PanelLeftClose size={16} />}
        </button>
      </div>
    </nav>
  );
}
