// The frame: title bar, sidebar, the routed screen and the status bar.
import { useTranslation } from 'react-i18next';
import { Outlet } from 'react-router';

import { APP_VERSION } from '../lib/build';
import { useBackendStore } from '../stores/backend';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';

function StatusBar() {
  const { t } = useTranslation();
  const ping = useBackendStore((s) => s.ping);
  const error = useBackendStore((s) => s.pingError);
  return (
    <footer className="flex h-7 shrink-0 items-center gap-2 border-t border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)] px-3 text-[12px] text-[var(--zrv-text-muted)]">
      <span
        className={`inline-block h-2 w-2 rounded-full ${
          error ? 'bg-[var(--zrv-danger)]' : ping ? 'bg-[var(--zrv-success)]' : 'bg-[var(--zrv-border-strong)]'
        }`}
      />
      <span>{error ? t('common.error') : t('common.success')}</span>
      <span className="ml-auto">v{APP_VERSION}</span>
    </footer>
  );
}

export function AppLayout() {
  const collapsed = useBackendStore((s) => s.settings?.sidebarCollapsed ?? false);
  return (
    <div className="flex h-full flex-col">
      <TitleBar collapsed={collapsed} />
      <div className="flex min-h-0 flex-1">
        <Sidebar collapsed={collapsed} />
        <main className="zrv-anim-fade-in min-w-0 flex-1 overflow-y-auto">
          <Outlet />
        </main>
      </div>
      <StatusBar />
    </div>
  );
}
