// The desktop shell's native dialogs, through its granted dialog commands. The window shows the
// system's dialogs; the test bridge answers them from answers a test queued beforehand.
import { invoke_command } from './ipc';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: FileFilter[];
}

/** The chosen path (paths when multiple), or null when the user cancelled. */
export async function open_dialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const picked = await invoke_command<unknown>('plugin:dialog|open', { options });
  if (typeof picked === 'string') return picked;
  if (Array.isArray(picked)) return picked.filter((p): p is string => typeof p === 'string');
  return null;
}

/** The first path of a picker's answer, or null. */
export function first_path(picked: string | string[] | null): string | null {
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}

export interface AskOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

/** A message box with OK and Cancel; true only when the user pressed OK. */
export async function ask_dialog(message: string, options: AskOptions = {}): Promise<boolean> {
  const answer = await invoke_command<unknown>('plugin:dialog|message', {
    message,
    title: options.title,
    kind: options.kind ?? 'info',
    okButtonLabel: options.okLabel,
    cancelButtonLabel: options.cancelLabel ?? 'Cancel',
  });
  // Shells that name the pressed button answer with its label instead of a boolean.
  return answer === true || answer === 'Ok' || (options.okLabel !== undefined && answer === options.okLabel);
}
