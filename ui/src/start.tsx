import { StrictMode } from 'react';
import { createRoot, hydrateRoot } from 'react-dom/client';

import { App } from './App';
import { FALLBACK_LANGUAGE, detect_language, dictionary_of, init_translations, load_dictionary } from './i18n';
import { CommandApi } from './lib/commands';
import { normalize_error } from './lib/errors';
import { invoke_command, transport } from './lib/ipc';
import { start_reading_kept_catalogue } from './lib/kept_catalogue';
import { mark_render_mode } from './lib/render_mode';
import { first_screen_painted, report_first_screen } from './lib/startup';
import { useThemeStore } from './stores/theme';

// The page itself; main.tsx loads it once a first screen the document brought has been painted.
useThemeStore.getState().init();
// The catalogue kept from the last page load comes from the disk while the page sets itself up.
start_reading_kept_catalogue();

// Under the test bridge the end-to-end tests reach the client directly.
if (transport() === 'bridge') {
  (window as unknown as Record<string, unknown>).__ZRV_TEST__ = { invoke_command, normalize_error, CommandApi };
}

/**
 * Whether the document came with the first screen in the page's language. Its mark is the language the
 * screen was painted in, "stale" when the document's own script found that it is not the page's
 * language (and kept it out of sight), absent when the document came without one.
 */
function painted_first_screen(): boolean {
  const painted = document.documentElement.dataset.firstScreen;
  return painted === language && document.getElementById('root')?.firstElementChild != null;
}

function show_page() {
  const root = document.getElementById('root')!;
  const page = (
    <StrictMode>
      <App />
    </StrictMode>
  );
  if (painted_first_screen()) {
    // The first screen is on show already; the page takes its markup over once that has been painted.
    void report_first_screen().then(() =>
      hydrateRoot(root, page, {
        onRecoverableError: (error) => console.warn('[ZRV] the first screen was drawn anew:', error),
      }),
    );
  } else {
    root.replaceChildren();
    delete document.documentElement.dataset.firstScreen;
    createRoot(root).render(page);
  }
}

const language = detect_language();
// The page draws with the texts of its language from its first render on.
void load_dictionary(dictionary_of(language)).then(() => {
  init_translations(language);
  show_page();
  // English shows the Chinese text where it has none; that dictionary follows the first screen.
  if (dictionary_of(language) !== FALLBACK_LANGUAGE) {
    void first_screen_painted().then(() => load_dictionary(FALLBACK_LANGUAGE));
  }
});
// Asking the engine how it draws starts a WebGL context: not before the first screen, and when idle.
void first_screen_painted().then(() => {
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(() => mark_render_mode());
  else setTimeout(() => mark_render_mode(), 200);
});
