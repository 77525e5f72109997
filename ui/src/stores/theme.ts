// Theme mode: "light", "dark" or "system"; the root element's class "dark" is the one switch.
import { create } from 'zustand';

export const THEME_KEY = 'zarvio.theme';
export type ThemeMode = 'light' | 'dark' | 'system';

function stored_mode(): ThemeMode {
  try {
    const v = globalThis.localStorage?.getItem(THEME_KEY);
    return v === 'light' || v === 'dark' ? v : 'system';
  } catch {
    return 'system';
  }
}

function system_dark(): boolean {
  try {
    return globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
  } catch {
    return false;
  }
}

export function apply_theme(mode: ThemeMode): boolean {
  const dark = mode === 'dark' || (mode === 'system' && system_dark());
  globalThis.document?.documentElement.classList.toggle('dark', dark);
  return dark;
}

interface ThemeState {
  mode: ThemeMode;
  dark: boolean;
  setMode: (mode: ThemeMode) => void;
}

export const useThemeStore = create<ThemeState>((set) => ({
  mode: stored_mode(),
  dark: false,
  setMode: (mode) => {
    try {
      globalThis.localStorage?.setItem(THEME_KEY, mode);
    } catch {
      /* not writable */
    }
    set({ mode, dark: apply_theme(mode) });
  },
}));

/** Applies the stored mode and follows the system while the mode is "system". */
export function start_theme(): void {
  const { mode } = useThemeStore.getState();
  useThemeStore.setState({ dark: apply_theme(mode) });
  try {
    globalThis.matchMedia?.('(prefers-color-scheme: dark)').addEventListener('change', () => {
      const m = useThemeStore.getState().mode;
      if (m === 'system') useThemeStore.setState({ dark: apply_theme(m) });
    });
  } catch {
    /* no media queries */
  }
}
