// How the stores and the screens speak to the user: through the page's toast area.
import { toast } from 'sonner';

import { is_translation_key, translate } from '../i18n';
import { failure_texts, normalize_error, type CommandError } from '../lib/errors';
import type { InstallResult, ToastEvent } from '../lib/types';

/** An error toast titled by the failure's code as it stands, and described by its message. */
export function toast_failure(failure: unknown): CommandError {
  const f = normalize_error(failure);
  toast.error(f.code, { description: f.message });
  return f;
}

/**
 * An error toast titled by the name the error dictionary gives the failure's code (the code itself
 * when it has none), and described by its message: for the screens that name their failures. A change
 * refused for a folder is told by its reason, naming the folder and what to do.
 */
export function toast_failure_named(failure: unknown): CommandError {
  const f = normalize_error(failure);
  const { title, description } = failure_texts(f);
  toast.error(title, { description });
  return f;
}

/** The names an install or update left out (Windows cannot hold them), joined for a line of text. */
export function skipped_entries_text(result: Pick<InstallResult, 'skippedEntries'>): string | null {
  const names = result.skippedEntries ?? [];
  return names.length > 0 ? names.join(translate('common.list_separator')) : null;
}

/**
 * A warning that stays until closed when an install or update left files of the package out: whatever
 * screen started it, the user learns which ones.
 */
export function toast_skipped_entries(result: Pick<InstallResult, 'skippedEntries'>): void {
  const names = skipped_entries_text(result);
  if (names === null) return;
  toast.warning(translate('store.install_skipped_title'), {
    description: translate('store.install_skipped_entries', { names }),
    duration: Infinity,
    closeButton: true,
  });
}

/** A toast of a back-end "zarvio://toast" event. */
export function toast_level(level: string | undefined, message: string, sticky = false): void {
  // A sticky one tells of something the user must not miss: it stays until closed.
  const options = sticky ? { duration: Infinity, closeButton: true } : undefined;
  if (level === 'error') toast.error(message, options);
  else if (level === 'warning') toast.warning(message, options);
  else if (level === 'success') toast.success(message, options);
  else toast(message, options);
}

const SHOWN_TOASTS_KEY = 'zarvio.shown_toasts';
const shown_in_memory = new Set<string>();

// Whether a toast of this id was shown on this page before (also before a reload); marks it shown.
function seen_before(id: string): boolean {
  let ids: string[] = [];
  try {
    const stored: unknown = JSON.parse(globalThis.sessionStorage?.getItem(SHOWN_TOASTS_KEY) ?? '[]');
    if (Array.isArray(stored)) ids = stored.filter((x): x is string => typeof x === 'string');
  } catch {
    /* storage unreadable: this page's memory alone */
  }
  if (shown_in_memory.has(id) || ids.includes(id)) return true;
  shown_in_memory.add(id);
  try {
    globalThis.sessionStorage?.setItem(SHOWN_TOASTS_KEY, JSON.stringify([...ids, id].slice(-50)));
  } catch {
    /* storage unavailable */
  }
  return false;
}

/**
 * A "zarvio://toast" event: the text of its key in the page's language when the event names one the
 * dictionaries have, else its message. An event with an id is shown once: the back end repeats such a
 * notice, as the page may not have listened when it was first sent.
 */
export function toast_event(p: Partial<ToastEvent> | null | undefined): void {
  if (p?.id && seen_before(p.id)) return;
  const key = p?.key;
  const text = key && is_translation_key(key) ? translate(key, p?.params) : (p?.message ?? '');
  toast_level(p?.level, text, p?.sticky === true);
}
