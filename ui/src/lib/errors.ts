// The one failure form the page works with.
export interface CommandError {
  code: string;
  message: string;
  recoverable: boolean;
  details?: unknown;
}

/**
 * Any failure of a call as {code, message, recoverable}. A back-end error object (it has both a code
 * and a message) passes unchanged; everything else becomes "SYSTEM.INTERNAL".
 */
export function normalize_error(value: unknown): CommandError {
  if (value !== null && typeof value === 'object' && 'code' in value && 'message' in value) {
    return value as CommandError;
  }
  const message = value instanceof Error ? value.message : String(value);
  return { code: 'SYSTEM.INTERNAL', message, recoverable: false };
}

/** The text a store records for a failure: its message, else its text form. */
export function failure_text(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (value !== null && typeof value === 'object' && 'message' in value) {
    const m = (value as { message: unknown }).message;
    return typeof m === 'string' ? m : String(m);
  }
  return String(value);
}
