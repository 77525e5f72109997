import { describe, expect, it } from 'vitest';

import { format_log_time, log_report_markdown, type ReportMatch, type ReportScan } from './log_report';

const timeout: ReportMatch = {
  patternId: 'trade_timeout',
  severity: 'error',
  hintZh: '交易服务器超时',
  hintEn: 'Trade server timed out',
  originalLine: '[20240105.log] 0\t12:00:01.000\tTerminal\ttrade timeout',
  ts: '2024-01-05T12:00:01Z',
};
const noTs: ReportMatch = {
  patternId: 'dll_blocked',
  severity: 'warn',
  hintZh: '允许 DLL 导入',
  hintEn: '',
  originalLine: '[x.log] DLL loading is not allowed',
  ts: '',
};

/** What a scan read: every line of its files, no times known. */
const whole = { perFileLines: 500, logFilesFound: 2, spanFrom: '', spanTo: '', olderLinesUnread: false };

describe('log report', () => {
  it('writes the header, each match with its time and hint, and ends after the closing fence', () => {
    const text = log_report_markdown(
      { terminalId: 'abc123', scannedFiles: ['a.log', 'b.log'], matches: [timeout, noTs], linesScanned: 812, ...whole },
      'en',
    );
    expect(text).toBe(
      [
        '# Kelvra工具箱 Log Diagnosis',
        '',
        '- Terminal: abc123',
        '- Scanned files: 2',
        '- Lines scanned: 812',
        '- Matches: 2',
        '- Read: the last 500 lines of each of the 2 newest log files (2 in the folder)',
        '',
        '## [ERROR] trade_timeout',
        '*2024-01-05T12:00:01Z*',
        '',
        'Trade server timed out',
        '',
        '```',
        '[20240105.log] 0\t12:00:01.000\tTerminal\ttrade timeout',
        '```',
        '',
        // English interface, empty English hint: no hint even though a Chinese one exists.
        '## [WARN] dll_blocked',
        '',
        '```',
        '[x.log] DLL loading is not allowed',
        '```',
        '',
      ].join('\n'),
    );
  });

  it('takes the Chinese hint in Chinese and ends the match-free report with a line feed', () => {
    const zh = log_report_markdown({ terminalId: 't', scannedFiles: [], matches: [noTs], linesScanned: 3, ...whole }, 'zh');
    expect(zh).toContain('## [WARN] dll_blocked\n\n允许 DLL 导入\n\n```\n');
    const empty = log_report_markdown({ terminalId: 't', scannedFiles: [], matches: [], linesScanned: 0, ...whole }, 'zh');
    expect(empty.endsWith('- No known issues in the lines read\n')).toBe(true);
  });

  it('says what a scan of part of the logs read: its time span and that older lines were not', () => {
    const scan: ReportScan = {
      terminalId: 't',
      scannedFiles: ['20260503.log', '20260502.log', '20260501.log'],
      matches: [timeout],
      linesScanned: 1497,
      perFileLines: 500,
      logFilesFound: 30,
      spanFrom: '2026-05-01T13:01:00.000Z',
      spanTo: '2026-05-03T21:00:00.000Z',
      olderLinesUnread: true,
    };
    expect(log_report_markdown(scan, 'en')).toContain(
      [
        '- Matches: 1',
        '- Read: the last 500 lines of each of the 3 newest log files (30 in the folder)',
        '- Time span of the lines read: 2026-05-01T13:01:00.000Z to 2026-05-03T21:00:00.000Z',
        '- Older lines were not read: what is said here is said of the lines read',
        '',
        '## [ERROR] trade_timeout',
      ].join('\n'),
    );
  });

  it("shows a log line's time as the terminal wrote it, whatever the viewer's zone", () => {
    expect(format_log_time('2026-05-01T09:15:02.481Z')).toBe('2026-05-01 09:15:02');
    expect(format_log_time('2024-05-01T12:34:56Z')).toBe('2024-05-01 12:34:56');
    expect(format_log_time('abcd-ef-ghTij:kl:mnZ')).toBe('abcd-ef-ghTij:kl:mnZ');
  });
});
