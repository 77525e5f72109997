// Theme mode: "light", "dark" or "system"; the root element's class "dark" is the one switch. The
// mode lives in this web view's storage only, never in the back end's settings.
import { create } from 'zustand';

export const THEME_KEY = 'zarvio.theme';
export type ThemeMode = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function dark_query(): MediaQueryList | undefined {
  try {
    return globalThis.matchMedia?.(DARK_QUERY);
  } catch {
    return undefined;
  }
}

function stored_mode(): ThemeMode {
  try {
    const v = globalThis.localStorage?.getItem(THEME_KEY);
    return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
  } catch {
    return 'system';
  }
}

export function resolve_theme(mode: ThemeMode): ResolvedTheme {
  if (mode === 'light' || mode === 'dark') return mode;
  return dark_query()?.matches ? 'dark' : 'light';
}

function set_dark_class(resolved: ResolvedTheme): void {
  globalThis.document?.documentElement.classList.toggle('dark', resolved === 'dark');
}

/** Resolves the mode, switches the root class and remembers the mode. */
export function apply_theme(mode: ThemeMode): ResolvedTheme {
  const resolved = resolve_theme(mode);
  set_dark_class(resolved);
  try {
    globalThis.localStorage?.setItem(THEME_KEY, mode);
  } catch {
    /* not writable: the mode holds for this page only */
  }
  return resolved;
}

export interface ThemeState {
  mode: ThemeMode;
  resolved: ResolvedTheme;
  /** Applies the stored mode and follows the system preference while the mode is "system". */
  init: () => void;
  setMode: (mode: ThemeMode) => void;
}

// The system-preference listener of the last init; a second init replaces it.
let stop_following: (() => void) | null = null;

export const useThemeStore = create<ThemeState>()((set, get) => ({
  mode: 'system',
  resolved: 'light',

  init: () => {
    const mode = stored_mode();
    set({ mode, resolved: apply_theme(mode) });
    stop_following?.();
    stop_following = null;
    const query = dark_query();
    if (!query) return;
    const follow = () => {
      if (get().mode !== 'system') return;
      const resolved = resolve_theme('system');
      set_dark_class(resolved);
      set({ resolved });
    };
    query.addEventListener('change', follow);
    stop_following = () => query.removeEventListener('change', follow);
  },

  setMode: (mode) => set({ mode, resolved: apply_theme(mode) }),
}));
