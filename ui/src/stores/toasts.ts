// How the stores and the screens speak to the user: through the page's toast area.
import { toast } from 'sonner';

import { error_title } from '../i18n';
import { normalize_error, type CommandError } from '../lib/errors';

/** An error toast titled by the failure's code as it stands, and described by its message. */
export function toast_failure(failure: unknown): CommandError {
  const f = normalize_error(failure);
  toast.error(f.code, { description: f.message });
  return f;
}

/**
 * An error toast titled by the name the error dictionary gives the failure's code (the code itself
 * when it has none), and described by its message: for the screens that name their failures.
 */
export function toast_failure_named(failure: unknown): CommandError {
  const f = normalize_error(failure);
  toast.error(error_title(f.code), { description: f.message });
  return f;
}

/** A toast of a back-end "zarvio://toast" event. */
export function toast_level(level: string | undefined, message: string): void {
  if (level === 'error') toast.error(message);
  else if (level === 'warning') toast.warning(message);
  else if (level === 'success') toast.success(message);
  else toast(message);
}
