// The log scan's texts that do not depend on React: the hint a match shows in the interface language
// (content_language), and the Markdown report that "Copy as Markdown" puts on the clipboard.

export type HintLanguage = 'zh' | 'en';

export interface ReportMatch {
  patternId: string;
  severity: string;
  hintZh: string;
  hintEn: string;
  originalLine: string;
  ts: string;
}

export interface ReportScan {
  terminalId: string;
  scannedFiles: readonly string[];
  matches: readonly ReportMatch[];
  linesScanned: number;
  perFileLines: number;
  logFilesFound: number;
  spanFrom: string;
  spanTo: string;
  olderLinesUnread: boolean;
}

/**
 * A log line's time as the terminal wrote it, "2024-05-01 12:34:56": the time stamp carries the
 * terminal's clock with a nominal zone, so it is shown as written, not moved into the viewer's zone.
 */
export function format_log_time(ts: string): string {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/.exec(ts);
  return m ? `${m[1]} ${m[2]}` : ts;
}

/** The hint in the interface language only; an empty one stays empty (no fallback to the other). */
export function match_hint(match: Pick<ReportMatch, 'hintZh' | 'hintEn'>, lang: HintLanguage): string {
  return (lang === 'zh' ? match.hintZh : match.hintEn) ?? '';
}

const FENCE = '```';

export function log_report_markdown(scan: ReportScan, lang: HintLanguage): string {
  const lines = [
    '# Kelvra工具箱 Log Diagnosis',
    '',
    `- Terminal: ${scan.terminalId}`,
    `- Scanned files: ${scan.scannedFiles.length}`,
    `- Lines scanned: ${scan.linesScanned}`,
    `- Matches: ${scan.matches.length}`,
    `- Read: the last ${scan.perFileLines} lines of each of the ${scan.scannedFiles.length} newest log files (${scan.logFilesFound} in the folder)`,
  ];
  if (scan.spanFrom) lines.push(`- Time span of the lines read: ${scan.spanFrom} to ${scan.spanTo}`);
  if (scan.olderLinesUnread) lines.push('- Older lines were not read: what is said here is said of the lines read');
  if (scan.matches.length === 0) lines.push('- No known issues in the lines read');
  lines.push('');
  for (const m of scan.matches) {
    lines.push(`## [${m.severity.toUpperCase()}] ${m.patternId}`);
    if (m.ts) lines.push(`*${m.ts}*`);
    const hint = match_hint(m, lang);
    if (hint) lines.push('', hint);
    lines.push('', FENCE, m.originalLine, FENCE, '');
  }
  return lines.join('\n');
}
