// Route table and the page's root.
import { useEffect } from 'react';
import { createBrowserRouter, Navigate, RouterProvider, useLocation } from 'react-router';
import { Toaster, toast } from 'sonner';

import { AppLayout } from './components/AppLayout';
import { ErrorBoundary } from './components/ErrorBoundary';
import { PlaceholderScreen } from './screens/PlaceholderScreen';
import { StatusScreen } from './screens/StatusScreen';
import { start_event_listeners } from './stores/backend';
import { useThemeStore } from './stores/theme';

function IndexRedirect() {
  const { search } = useLocation();
  return <Navigate to={{ pathname: '/dashboard', search }} replace />;
}

const placeholder = (path: string, navKey: string) => ({ path, element: <PlaceholderScreen navKey={navKey} /> });

export const routes = [
  {
    path: '/',
    element: <AppLayout />,
    children: [
      { index: true, element: <IndexRedirect /> },
      // The status view stands in for the dashboard until the dashboard lands.
      { path: 'dashboard', element: <StatusScreen /> },
      placeholder('store', 'store'),
      placeholder('store/pro', 'pro_store'),
      placeholder('store/:id', 'store'),
      placeholder('ea', 'ea_store'),
      placeholder('ea/pro', 'ea_store'),
      placeholder('ea/:id', 'ea_store'),
      placeholder('library', 'library'),
      placeholder('upgrades', 'upgrades'),
      placeholder('matrix', 'matrix'),
      placeholder('backups', 'backups'),
      placeholder('tools', 'tools'),
      placeholder('terminals', 'terminals'),
      placeholder('account', 'account'),
      placeholder('settings', 'settings'),
    ],
  },
];

const router = createBrowserRouter(routes);

function show_toast(level: string, message: string) {
  if (level === 'error') toast.error(message);
  else if (level === 'warning') toast.warning(message);
  else if (level === 'success') toast.success(message);
  else toast(message);
}

export function App() {
  const dark = useThemeStore((s) => s.resolved === 'dark');
  useEffect(() => {
    void start_event_listeners(show_toast);
  }, []);
  return (
    <ErrorBoundary>
      <RouterProvider router={router} />
      <Toaster position="bottom-right" theme={dark ? 'dark' : 'light'} closeButton richColors />
    </ErrorBoundary>
  );
}
