// Navigation groups of the frame.
import {
  Archive,
  Bot,
  CircleUser,
  Cog,
  Grid3x3,
  LayoutDashboard,
  Library,
  Monitor,
  Package,
  RefreshCw,
  Wrench,
  type LucideIcon,
} from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { NavLink, useLocation } from 'react-router';

interface Entry {
  to: string;
  key: string;
  icon: LucideIcon;
}
interface Group {
  id: string;
  label: string;
  entries: Entry[];
}

export const SIDEBAR_GROUPS: Group[] = [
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
      { to: '/upgrades', key: 'upgrades', icon: RefreshCw },
      { to: '/matrix', key: 'matrix', icon: Grid3x3 },
      { to: '/backups', key: 'backups', icon: Archive },
      { to: '/terminals', key: 'terminals', icon: Monitor },
    ],
  },
  { id: 'tools', label: '工具', entries: [{ to: '/tools', key: 'tools', icon: Wrench }] },
];

export const SIDEBAR_BOTTOM: Entry[] = [
  { to: '/account', key: 'account', icon: CircleUser },
  { to: '/settings', key: 'settings', icon: Cog },
];

/** The entry is active on its own path and below it; "/store" is not active under "/store/pro". */
export function is_nav_active(path: string, target: string): boolean {
  if (target === '/store' && (path === '/store/pro' || path.startsWith('/store/pro/'))) return false;
  return path === target || path.startsWith(target + '/');
}

function SidebarLink({ entry, collapsed }: { entry: Entry; collapsed: boolean }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const active = is_nav_active(pathname, entry.to);
  const Icon = entry.icon;
  const label = t(`nav.${entry.key}`);
  return (
    <NavLink
      to={entry.to}
      title={collapsed ? label : undefined}
      aria-current={active ? 'page' : undefined}
      className={`relative flex h-9 items-center gap-3 rounded-md px-3 text-[13px] transition-colors ${
        active
          ? 'bg-[var(--zrv-accent-bg)] font-medium text-[var(--zrv-accent)]'
          : 'text-[var(--zrv-text-secondary)] hover:bg-[var(--zrv-bg-hover)]'
      }`}
    >
      {active && <span className="absolute left-0 top-2 bottom-2 w-[3px] rounded bg-[var(--zrv-accent)]" />}
      <Icon size={17} className="shrink-0" />
      {!collapsed && <span className="truncate">{label}</span>}
    </NavLink>
  );
}

export function Sidebar({ collapsed }: { collapsed: boolean }) {
  return (
    <nav
      className="flex shrink-0 flex-col border-r border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)] p-2 transition-[width] duration-200"
      style={{ width: collapsed ? 64 : 224 }}
    >
      <div className="flex-1 space-y-3 overflow-y-auto">
        {SIDEBAR_GROUPS.map((g, i) => (
          <div key={g.id}>
            {collapsed ? (
              i > 0 && <div className="mx-2 mb-2 border-t border-[var(--zrv-border-subtle)]" />
            ) : (
              <div className="px-3 pb-1 text-[11px] font-medium text-[var(--zrv-text-muted)]">{g.label}</div>
            )}
            <div className="space-y-0.5">
              {g.entries.map((e) => (
                <SidebarLink key={e.to} entry={e} collapsed={collapsed} />
              ))}
            </div>
          </div>
        ))}
      </div>
      <div className="mt-2 border-t border-[var(--zrv-border-subtle)] pt-2">
        {!collapsed && <div className="px-3 pb-1 text-[11px] font-medium text-[var(--zrv-text-muted)]">偏好</div>}
        {SIDEBAR_BOTTOM.map((e) => (
          <SidebarLink key={e.to} entry={e} collapsed={collapsed} />
        ))}
      </div>
    </nav>
  );
}
