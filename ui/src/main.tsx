// The page's entry, kept small: when the document brought the first screen (painted in the page's
// language: its own script marks any other "stale"), that screen is reported once painted (at once when
// the engine painted it before this script ran) and the bulk of the page (start.tsx) is evaluated after
// that paint instead of holding it back.
import { attach_native } from './lib/ipc';
import { document_painted, report_first_screen } from './lib/startup';
import './styles/index.css';

attach_native();
const mark = document.documentElement.dataset.firstScreen;
if (mark && mark !== 'stale' && document.getElementById('root')?.firstElementChild) {
  void report_first_screen(document_painted()).then(() => import('./start'));
} else {
  void import('./start');
}
