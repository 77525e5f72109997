// The one failure form the page works with.
import { translate } from '../i18n';

export interface CommandError {
  code: string;
  message: string;
  recoverable: boolean;
  details?: unknown;
}

/** The code under which the page shows an argument the back end refused before running a command. */
export const INVALID_ARGS = 'SYSTEM.INVALID_ARGS';

// The back end's plain-text refusal of a command's argument, written for developers.
const ARGUMENT_ERROR = /^invalid args `([^`]*)` for command `([^`]*)`: ([\s\S]*)$/;

/**
 * A refused argument in the user's language: a sentence of the dictionary, then the reader's own
 * detail (which names what was wrong), without the argument's and the command's code names.
 */
function argument_failure(value: unknown): CommandError | null {
  const text = value instanceof Error ? value.message : typeof value === 'string' ? value : null;
  const m = text === null ? null : ARGUMENT_ERROR.exec(text);
  if (!m) return null;
  return {
    code: INVALID_ARGS,
    message: `${translate('errors.SYSTEM.INVALID_ARGS')}: ${m[3]}`,
    recoverable: true,
    details: { argument: m[1], command: m[2] },
  };
}

/**
 * Any failure of a call as {code, message, recoverable}. A back-end error object (it has both a code
 * and a message) passes unchanged; a refused argument becomes INVALID_ARGS with a sentence a user can
 * read; everything else becomes "SYSTEM.INTERNAL".
 */
export function normalize_error(value: unknown): CommandError {
  if (value !== null && typeof value === 'object' && 'code' in value && 'message' in value) {
    return value as CommandError;
  }
  const refused = argument_failure(value);
  if (refused) return refused;
  const message = value instanceof Error ? value.message : String(value);
  return { code: 'SYSTEM.INTERNAL', message, recoverable: false };
}

/** The text a store records for a failure: its message, else its text form. */
export function failure_text(value: unknown): string {
  const refused = argument_failure(value);
  if (refused) return refused.message;
  if (value instanceof Error) return value.message;
  if (value !== null && typeof value === 'object' && 'message' in value) {
    const m = (value as { message: unknown }).message;
    return typeof m === 'string' ? m : String(m);
  }
  return String(value);
}
