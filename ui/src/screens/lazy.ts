// The screens other than the dashboard, each in a script of its own: the first script holds only
// what the start screen needs, and the rest loads once that screen has been painted.
import { lazy, type ComponentType } from 'react';

const loaders: Array<() => Promise<unknown>> = [];

function lazy_screen<P extends object>(load: () => Promise<ComponentType<P>>) {
  loaders.push(load);
  return lazy(() => load().then((Screen) => ({ default: Screen })));
}

export const AccountScreen = lazy_screen(() => import('./AccountScreen').then((m) => m.AccountScreen));
export const BackupsScreen = lazy_screen(() => import('./BackupsScreen').then((m) => m.BackupsScreen));
export const InstallMatrixScreen = lazy_screen(() => import('./InstallMatrixScreen').then((m) => m.InstallMatrixScreen));
export const LibraryScreen = lazy_screen(() => import('./LibraryScreen').then((m) => m.LibraryScreen));
export const SettingsScreen = lazy_screen(() => import('./SettingsScreen').then((m) => m.SettingsScreen));
export const StoreDetailScreen = lazy_screen(() => import('./StoreDetailScreen').then((m) => m.StoreDetailScreen));
export const StoreScreen = lazy_screen(() => import('./StoreScreen').then((m) => m.StoreScreen));
export const TerminalsScreen = lazy_screen(() => import('./TerminalsScreen').then((m) => m.TerminalsScreen));
export const ToolsScreen = lazy_screen(() => import('./ToolsScreen').then((m) => m.ToolsScreen));
export const UpdateCenterScreen = lazy_screen(() => import('./UpdateCenterScreen').then((m) => m.UpdateCenterScreen));

/**
 * Fetches every screen's script ahead of its first visit, so a later switch shows the screen at once
 * instead of a placeholder. A script that fails here is tried again when its screen is opened.
 */
export function preload_screens(): Promise<void> {
  return Promise.allSettled(loaders.map((load) => load())).then(() => undefined);
}
