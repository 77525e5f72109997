// The one failure form the page works with.
import { error_title, translate, type TranslationKey } from '../i18n';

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

/** Why a change was refused for one folder or file: the details of such a DEPLOY.INVALID_PATH. */
export interface PathRefusal {
  reason: 'link' | 'too_long' | 'outside' | 'folder_changed' | 'in_use';
  path: string;
}

// Each reason's title and text (with the path), which say what is wrong and what to do.
const REFUSAL_TEXTS = {
  link: ['errors.PATH_REFUSED.link_title', 'errors.PATH_REFUSED.link'],
  too_long: ['errors.PATH_REFUSED.too_long_title', 'errors.PATH_REFUSED.too_long'],
  outside: ['errors.PATH_REFUSED.outside_title', 'errors.PATH_REFUSED.outside'],
  folder_changed: ['errors.PATH_REFUSED.folder_changed_title', 'errors.PATH_REFUSED.folder_changed'],
  in_use: ['errors.PATH_REFUSED.in_use_title', 'errors.PATH_REFUSED.in_use'],
} as const satisfies Record<PathRefusal['reason'], readonly [TranslationKey, TranslationKey]>;

/** The folder or file a failure was refused for, and why; null for any other failure. */
export function path_refusal(f: Pick<CommandError, 'details'>): PathRefusal | null {
  const d = f.details;
  if (d === null || typeof d !== 'object') return null;
  const { reason, path } = d as Record<string, unknown>;
  if (typeof path !== 'string' || typeof reason !== 'string' || !Object.hasOwn(REFUSAL_TEXTS, reason)) return null;
  return { reason: reason as PathRefusal['reason'], path };
}

/**
 * The title and text a failure is told with: for a refusal about a folder, the reason's own, naming the
 * path; else the dictionary's name of its code (the code when it has none) and its message.
 */
export function failure_texts(f: CommandError): { title: string; description: string } {
  const r = path_refusal(f);
  if (!r) return { title: error_title(f.code), description: f.message };
  const [title, text] = REFUSAL_TEXTS[r.reason];
  return { title: translate(title), description: translate(text, { path: r.path }) };
}

/** One line for a failure shown beside what failed: a refusal's text, else the name of its code. */
export function failure_line(f: CommandError): string {
  return path_refusal(f) ? failure_texts(f).description : error_title(f.code, f.message);
}
