import { useEffect } from 'react';

import { useLibraryStore } from '../stores/library';
import { useManifestStore } from '../stores/manifest';
import { useTerminalsStore } from '../stores/terminals';
import { PlaceholderScreen } from './PlaceholderScreen';

export function DashboardScreen() {
  // The dashboard refreshes what it summarises each time it is shown; the pending updates it asks
  // for also feed the sidebar's badge.
  useEffect(() => {
    void useLibraryStore.getState().load();
    void useLibraryStore.getState().checkUpdates();
    void useManifestStore.getState().load();
    void useTerminalsStore.getState().scan();
  }, []);
  return <PlaceholderScreen screen="dashboard" navKey="dashboard" />;
}
