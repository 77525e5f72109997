// How the stores and the start-up speak to the user: through the page's toast area.
import i18next from 'i18next';
import { toast } from 'sonner';

import { normalize_error, type CommandError } from '../lib/errors';

/** The translated name of an error code, else the code itself. */
export function error_title(code: string): string {
  const key = `errors.${code}`;
  return i18next.exists(key) ? i18next.t(key) : code;
}

/** An error toast titled by the failure's code and described by its message. */
export function toast_failure(failure: unknown): CommandError {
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
