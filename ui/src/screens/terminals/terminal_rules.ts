// Rules of the terminals screen that need no React: severity order, the same-folder test of a
// portable terminal, and the latest-call guard that drops slow replies.

export type Severity = 'ok' | 'info' | 'warn' | 'error';

const RANK: Record<string, number> = { error: 3, warn: 2, info: 1 };

export function severity_rank(severity: string | undefined): number {
  return RANK[severity ?? ''] ?? 0;
}

/** A severity the screen knows; any other value counts as "ok". */
export function known_severity(severity: string | undefined): Severity {
  return (['error', 'warn', 'info'] as const).find((s) => s === severity) ?? 'ok';
}

/** Highest severity first; equal ones keep the back end's order. */
export function by_severity<T extends { severity: string }>(items: readonly T[]): T[] {
  return [...items].sort((a, b) => severity_rank(b.severity) - severity_rank(a.severity));
}

function normalized_path(path: string): string {
  return path.replace(/[\\/]+$/, '').replace(/\//g, '\\').toLowerCase();
}

/** The data folder is the install folder itself (a portable terminal). */
export function data_in_install_folder(t: { installPath: string; dataDir?: string }): boolean {
  return t.dataDir !== undefined && t.dataDir !== null && normalized_path(t.dataDir) === normalized_path(t.installPath);
}

/**
 * Numbers the calls of one kind: only the latest call may set a result, so a slow earlier reply never
 * overwrites a later one. `cancel` makes every running call stale (a dialog that closes).
 */
export class LatestCall {
  private seq = 0;
  begin(): number {
    return ++this.seq;
  }
  is_latest(ticket: number): boolean {
    return ticket === this.seq;
  }
  cancel(): void {
    this.seq += 1;
  }
}
