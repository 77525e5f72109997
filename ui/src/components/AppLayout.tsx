// The frame around every screen: title bar, sidebar, offline banner, the routed screen and the
// status bar, with the command palette and the first-run guide above them.
import { useEffect, useState } from 'react';
import { Outlet } from 'react-router';

import { CommandPalette, PALETTE_EVENT } from './CommandPalette';
import { OfflineBanner } from './OfflineBanner';
import { Sidebar } from './Sidebar';
import { StatusBar } from './StatusBar';
import { TitleBar } from './TitleBar';
import { WELCOME_DELAY_MS, WelcomeDialog, welcome_seen } from './WelcomeDialog';

export function AppLayout() {
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [welcomeOpen, setWelcomeOpen] = useState(false);

  useEffect(() => {
    const open = () => setPaletteOpen(true);
    window.addEventListener(PALETTE_EVENT, open);
    return () => window.removeEventListener(PALETTE_EVENT, open);
  }, []);

  useEffect(() => {
    if (welcome_seen()) return;
    const timer = setTimeout(() => setWelcomeOpen(true), WELCOME_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  return (
    <div className="flex h-full flex-col overflow-hidden bg-[var(--zrv-bg-base)]" data-testid="app-layout">
      <TitleBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <div className="flex min-w-0 flex-1 flex-col">
          <OfflineBanner />
          <main className="zrv-anim-fade-in min-h-0 flex-1 overflow-x-hidden overflow-y-auto" data-testid="screen">
            <Outlet />
          </main>
        </div>
      </div>
      <StatusBar />
      <CommandPalette open={paletteOpen} onOpenChange={setPaletteOpen} />
      <WelcomeDialog open={welcomeOpen} onOpenChange={setWelcomeOpen} />
    </div>
  );
}
