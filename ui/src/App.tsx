// Route table and the page's root.
import { createBrowserRouter, Navigate, useLocation, type RouteObject } from 'react-router';
import { Toaster } from 'sonner';

import { AppBootstrap } from './components/AppBootstrap';
import { AppLayout } from './components/AppLayout';
import { ErrorBoundary } from './components/ErrorBoundary';
import { AccountScreen } from './screens/AccountScreen';
import { BackupsScreen } from './screens/BackupsScreen';
import { DashboardScreen } from './screens/DashboardScreen';
import { InstallMatrixScreen } from './screens/InstallMatrixScreen';
import { LibraryScreen } from './screens/LibraryScreen';
import { SettingsScreen } from './screens/SettingsScreen';
import { StoreDetailScreen } from './screens/StoreDetailScreen';
import { StoreScreen } from './screens/StoreScreen';
import { TerminalsScreen } from './screens/TerminalsScreen';
import { ToolsScreen } from './screens/ToolsScreen';
import { UpdateCenterScreen } from './screens/UpdateCenterScreen';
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
    ],
  },
];

const router = createBrowserRouter(routes);

function ToastArea() {
  const resolved = useThemeStore((s) => s.resolved);
  return (
    <Toaster
      position="bottom-right"
      theme={resolved}
      closeButton
      richColors
      toastOptions={{ style: { fontFamily: 'var(--font-sans)' } }}
    />
  );
}

export function App() {
  return (
    <ErrorBoundary>
      <AppBootstrap router={router} />
      <ToastArea />
    </ErrorBoundary>
  );
}
