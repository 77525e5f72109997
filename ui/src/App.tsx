// Route table and the page's root. The dashboard is part of the first script; every other screen
// loads its own (screens/lazy.ts), with the placeholder of the layout while it does.
import { createBrowserRouter, Navigate, useLocation, type RouteObject } from 'react-router';
import { Toaster } from 'sonner';

import { AppBootstrap } from './components/AppBootstrap';
import { AppLayout } from './components/AppLayout';
import { ErrorBoundary } from './components/ErrorBoundary';
import { useOpenModalCount } from './components/modal_stack';
import { DashboardScreen } from './screens/DashboardScreen';
import { NotFoundScreen, RouteError } from './screens/NotFoundScreen';
import {
  AccountScreen,
  BackupsScreen,
  InstallMatrixScreen,
  LibraryScreen,
  SettingsScreen,
  StoreDetailScreen,
  StoreScreen,
  TerminalsScreen,
  ToolsScreen,
  UpdateCenterScreen,
} from './screens/lazy';
import { useThemeStore } from './stores/theme';

/** The index goes to the dashboard, keeping the query (the test bridge's token rides in it). */
function IndexRedirect() {
  const { search } = useLocation();
  return <Navigate to={{ pathname: '/dashboard', search }} replace />;
}

export const routes: RouteObject[] = [
  {
    path: '/',
    element: <AppLayout />,
    errorElement: <RouteError />,
    children: [
      { index: true, element: <IndexRedirect /> },
      { path: 'dashboard', element: <DashboardScreen /> },
      { path: 'store', element: <StoreScreen mode="free" /> },
      { path: 'store/pro', element: <StoreScreen mode="pro" /> },
      { path: 'store/:id', element: <StoreDetailScreen /> },
      { path: 'ea', element: <StoreScreen mode="free" kind="ea" /> },
      { path: 'ea/pro', element: <StoreScreen mode="pro" kind="ea" /> },
      { path: 'ea/:id', element: <StoreDetailScreen /> },
      { path: 'library', element: <LibraryScreen /> },
      { path: 'upgrades', element: <UpdateCenterScreen /> },
      { path: 'matrix', element: <InstallMatrixScreen /> },
      { path: 'backups', element: <BackupsScreen /> },
      { path: 'tools', element: <ToolsScreen /> },
      { path: 'terminals', element: <TerminalsScreen /> },
      { path: 'account', element: <AccountScreen /> },
      { path: 'settings', element: <SettingsScreen /> },
      // Any other address shows the page's own card inside the frame, with the way back.
      { path: '*', element: <NotFoundScreen /> },
    ],
  },
];

// The window opens on "/". Going on to the dashboard before the router starts puts the dashboard into
// the very first render; the redirect would show it only after a navigation, which React holds back
// while the start-up loads keep updating the stores.
if (globalThis.location?.pathname === '/') {
  const { search, hash } = globalThis.location;
  globalThis.history.replaceState(globalThis.history.state, '', `/dashboard${search}${hash}`);
}

type Router = ReturnType<typeof createBrowserRouter>;
let browser_router: Router | null = null;

function ToastArea() {
  const resolved = useThemeStore((s) => s.resolved);
  // A dialog keeps its buttons in its footer, at the bottom: while one is open the toasts show at the
  // top, clear of the dialog's close button at its right end.
  const dialogOpen = useOpenModalCount() > 0;
  return (
    <Toaster
      position={dialogOpen ? 'top-center' : 'bottom-right'}
      // Clear of the status bar, whose right end shows the update state.
      offset={dialogOpen ? { top: 16 } : { bottom: 40, right: 16 }}
      theme={resolved}
      closeButton
      richColors
      toastOptions={{ style: { fontFamily: 'var(--font-sans)' } }}
    />
  );
}

/** The page's root; the build paints the first screen with a router of its own (first_screen.tsx). */
export function App({ router }: { router?: Router }) {
  router ??= browser_router ??= createBrowserRouter(routes);
  return (
    <ErrorBoundary>
      <AppBootstrap router={router} />
      <ToastArea />
    </ErrorBoundary>
  );
}
