// Display texts for sizes, speeds, durations and time stamps, shared by every screen.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

function usable(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}

/** 1536 -> "1.5 KB". The unit is chosen from the raw value, so 1023.96 stays in bytes. */
export function format_bytes(bytes: number | null | undefined, decimals = 1): string {
  if (!usable(bytes)) return '0 B';
  // Stepping by division instead of a logarithm keeps exact powers of 1024 on the right unit;
  // values below one byte stay in bytes rather than falling off the unit table.
  let e = 0;
  let scaled = bytes;
  while (scaled >= 1024 && e < BYTE_UNITS.length - 1) {
    scaled /= 1024;
    e += 1;
  }
  return `${scaled.toFixed(decimals)} ${BYTE_UNITS[e]}`;
}

/** Kilobytes per second: 512 -> "512.0 KB/s", 2048 -> "2.00 MB/s". */
export function format_speed(kbps: number | null | undefined): string {
  if (!usable(kbps)) return '0 KB/s';
  if (kbps < 1024) return `${kbps.toFixed(1)} KB/s`;
  return `${(kbps / 1024).toFixed(2)} MB/s`;
}

/** Seconds: 3725 -> "1h 2m", 125 -> "2m 5s", 0.5 -> "0s"; nothing sensible -> "--". */
export function format_duration(seconds: number | null | undefined): string {
  if (!usable(seconds)) return '--';
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = Math.floor(seconds % 60);
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${rest}s`;
  return `${rest}s`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** A time text as local "YYYY-MM-DD hh:mm"; a text that is no date is shown as it came. */
export function format_datetime(text: string | null | undefined): string {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return (
    `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  );
}

/** Text comparison in a language's collation. */
export interface TextCollation {
  compare(a: string, b: string): number;
}

const collations = new Map<string, TextCollation>();

/**
 * The language's collation, kept per language. The collator behind it is made at its first
 * comparison: making one for Chinese loads its collation data, about 25 ms a first screen that
 * compares nothing need not wait for.
 */
export function locale_collator(language: string): TextCollation {
  let collation = collations.get(language);
  if (!collation) {
    let made: Intl.Collator | undefined;
    collation = { compare: (a, b) => (made ??= new Intl.Collator(language)).compare(a, b) };
    collations.set(language, collation);
  }
  return collation;
}
