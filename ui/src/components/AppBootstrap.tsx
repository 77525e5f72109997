// Fills the stores and wires the back end's events once for the page, then shows the router and
// the self-update dialog, which can appear over any screen.
import { useEffect } from 'react';
import { RouterProvider, type createBrowserRouter } from 'react-router';

import { first_screen_painted, mark_first_screen_taken_over } from '../lib/startup';
import { start_app_bootstrap } from '../stores/bootstrap';
import { useExternalLinkGuard } from './ExternalLink';
import { SelfUpdateDialog } from './SelfUpdateDialog';

let started = false;
let mounted = 0;
let stop: (() => void) | null = null;

/**
 * Starts the page's bootstrap once, however often the component mounts. A development double mount
 * unmounts and remounts at once; the teardown waits a tick so that remount keeps the running start.
 */
function useBootstrapOnce() {
  useEffect(() => {
    mounted += 1;
    if (!started) {
      started = true;
      // The first screen shows what the stores hold; their loads (and the renders their answers
      // bring) follow its paint instead of holding it back.
      stop = start_app_bootstrap(first_screen_painted());
      mark_first_screen_taken_over();
    }
    return () => {
      mounted -= 1;
      setTimeout(() => {
        if (mounted === 0 && stop) {
          stop();
          stop = null;
        }
      }, 0);
    };
  }, []);
}

export function AppBootstrap({ router }: { router: ReturnType<typeof createBrowserRouter> }) {
  useBootstrapOnce();
  useExternalLinkGuard();
  return (
    <>
      <RouterProvider router={router} />
      <SelfUpdateDialog />
    </>
  );
}
