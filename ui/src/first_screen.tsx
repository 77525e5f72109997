// The first screen as the page paints it, rendered to HTML by the build (scripts/first-screen.mjs) in
// each language at each part of the day: the back end serves the document with it, so the window shows
// the frame and the dashboard before the script has run, and the script takes the markup over.
import { StrictMode } from 'react';
import { renderToString } from 'react-dom/server';
import { createMemoryRouter } from 'react-router';

import { App, routes } from './App';
import i18next, { dictionary_of, init_translations, load_dictionary } from './i18n';
import { clock } from './screens/dashboard/model';

export const FIRST_SCREEN_PATH = '/dashboard';

/**
 * The markup of the root element in `language` at `hour` (local, 0 to 23), before any store is filled,
 * with the dictionaries the page has by then: its language's own (English before Chinese, then, as the
 * page has no Chinese texts in English before its first screen is up).
 */
export async function render_first_screen(language: string, hour: number): Promise<string> {
  await load_dictionary(dictionary_of(language));
  init_translations(language);
  await i18next.changeLanguage(language);
  const real_hour = clock.hour;
  clock.hour = () => hour;
  try {
    const router = createMemoryRouter(routes, { initialEntries: [FIRST_SCREEN_PATH] });
    return renderToString(
      <StrictMode>
        <App router={router} />
      </StrictMode>,
    );
  } finally {
    clock.hour = real_hour;
  }
}
