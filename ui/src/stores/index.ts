// The page's stores and its start-up.
export * from './account';
export * from './backups';
export * from './bootstrap';
export * from './download_progress';
export * from './library';
export * from './manifest';
export * from './self_update';
export * from './settings';
export * from './skipped_updates';
export * from './terminals';
export * from './theme';
export * from './toasts';
