import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';
import { init_translations } from './i18n';
import { CommandApi } from './lib/commands';
import { normalize_error } from './lib/errors';
import { attach_native, invoke_command, transport } from './lib/ipc';
import { useThemeStore } from './stores/theme';
import './styles/index.css';

attach_native();
// Texts and theme are ready before the first paint of the page.
init_translations();
useThemeStore.getState().init();

// Under the test bridge the end-to-end tests reach the client directly.
if (transport() === 'bridge') {
  (window as unknown as Record<string, unknown>).__ZRV_TEST__ = { invoke_command, normalize_error, CommandApi };
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
