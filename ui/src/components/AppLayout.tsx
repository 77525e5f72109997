// The frame around every screen: title bar, sidebar, offline banner, the routed screen and the
// status bar, with the command palette and the first-run guide above them.
import { Suspense, type MouseEvent, useEffect, useLayoutEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Outlet, useLocation } from 'react-router';

import { nav_label } from '../i18n';
import { APP_TITLE } from '../lib/build';
import { FIRST_SCREEN_WAIT_MS, next_paint, report_first_screen } from '../lib/startup';
import { preload_screens } from '../screens/lazy';
import { startup_loads_settled } from '../stores/bootstrap';

import { Announcer } from './announce';
import { CommandPalette, PALETTE_EVENT } from './CommandPalette';
import { keep_focus_in_place } from './focus_keeper';
import { any_modal_open, subscribe_modals } from './modal_stack';
import { OfflineBanner } from './OfflineBanner';
import { Sidebar } from './Sidebar';
import { StatusBar } from './StatusBar';
import { TitleBar } from './TitleBar';
import { Skeleton } from './ui';
import { WELCOME_DELAY_MS, WelcomeDialog, welcome_seen } from './WelcomeDialog';

/**
 * Stands in while a screen's script loads. It shows only when the wait is long enough to notice
 * (zrv-anim-late-in), so a quick load never flashes it.
 */
function ScreenFallback() {
  return (
    <div className="zrv-anim-late-in mx-auto max-w-6xl space-y-4 px-6 py-6" data-testid="screen-loading">
      <Skeleton className="h-8 w-48" />
      <Skeleton className="h-64" />
    </div>
  );
}

/** The skip link leads to the screen's heading, or to the screen area while it has none yet. */
function skip_to_screen(e: MouseEvent) {
  e.preventDefault();
  const main = document.getElementById('screen');
  const heading = main?.querySelector<HTMLElement>('h1');
  if (heading && !heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  (heading ?? main)?.focus();
}

/** After the start-up loads and the frame that shows their replies; the catalogue's is megabytes. */
const after_startup_loads = () => startup_loads_settled(FIRST_SCREEN_WAIT_MS).then(next_paint);

/**
 * Rendered beside the routed screen, inside its Suspense boundary: its effect runs once the screen
 * itself (not the placeholder) has been put on the page, before that is painted. The first time, that
 * is the first screen: it is reported with the paint, and the other screens' scripts load once the
 * start-up loads have been answered and shown.
 */
function ScreenShown() {
  const { pathname } = useLocation();
  useLayoutEffect(() => {
    // "/" only leads on to the dashboard.
    if (pathname !== '/') void report_first_screen().then(after_startup_loads).then(preload_screens);
  }, [pathname]);
  return null;
}

/** The sidebar key of the screen at a path: its label names the window. */
const SCREEN_KEYS: Record<string, string> = { ea: 'ea_store', upgrades: 'upgrades' };

function useWindowTitle() {
  const { pathname } = useLocation();
  const { t } = useTranslation();
  const first = pathname.split('/')[1] ?? '';
  const screen = first ? nav_label(SCREEN_KEYS[first] ?? first, '') : '';
  useEffect(() => {
    document.title = screen ? t('a11y.window_title', { screen }) : APP_TITLE;
  }, [screen, t]);
}

export function AppLayout() {
  const { t } = useTranslation();
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [welcomeOpen, setWelcomeOpen] = useState(false);
  useWindowTitle();
  useEffect(keep_focus_in_place, []);

  useEffect(() => {
    const open = () => {
      if (!any_modal_open()) setPaletteOpen(true);
    };
    window.addEventListener(PALETTE_EVENT, open);
    return () => window.removeEventListener(PALETTE_EVENT, open);
  }, []);

  useEffect(() => {
    if (welcome_seen()) return;
    let stop_waiting = () => {};
    // The guide comes once its delay has passed and no other dialog is up: it never stacks on one.
    const show = () => {
      if (any_modal_open()) return;
      stop_waiting();
      setWelcomeOpen(true);
    };
    const timer = setTimeout(() => {
      if (any_modal_open()) stop_waiting = subscribe_modals(show);
      else show();
    }, WELCOME_DELAY_MS);
    return () => {
      clearTimeout(timer);
      stop_waiting();
    };
  }, []);

  return (
    <div className="flex h-full flex-col overflow-hidden bg-[var(--zrv-bg-base)]" data-testid="app-layout">
      <a href="#screen" className="zrv-skip-link" data-testid="skip-link" onClick={skip_to_screen}>
        {t('a11y.skip_to_content')}
      </a>
      <TitleBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <div className="flex min-w-0 flex-1 flex-col">
          <OfflineBanner />
          <main
            id="screen"
            tabIndex={-1}
            className="zrv-anim-fade-in min-h-0 flex-1 overflow-x-hidden overflow-y-auto outline-none!"
            data-testid="screen"
          >
            <Suspense fallback={<ScreenFallback />}>
              <Outlet />
              <ScreenShown />
            </Suspense>
          </main>
        </div>
      </div>
      <StatusBar />
      <Announcer />
      <CommandPalette open={paletteOpen} onOpenChange={setPaletteOpen} />
      <WelcomeDialog open={welcomeOpen} onOpenChange={setWelcomeOpen} />
    </div>
  );
}
