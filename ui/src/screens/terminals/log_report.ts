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
    '',
  ];
  for (const m of scan.matches) {
    lines.push(`## [${m.severity.toUpperCase()}] ${m.patternId}`);
    if (m.ts) lines.push(`*${m.ts}*`);
    const hint = match_hint(m, lang);
    if (hint) lines.push('', hint);
    lines.push('', FENCE, m.originalLine, FENCE, '');
  }
  return lines.join('\n');
}
