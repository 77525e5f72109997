import { describe, expect, it } from 'vitest';

import { log_report_markdown, type ReportMatch } from './log_report';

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

describe('log report', () => {
  it('writes the header, each match with its time and hint, and ends after the closing fence', () => {
    const text = log_report_markdown(
      { terminalId: 'abc123', scannedFiles: ['a.log', 'b.log'], matches: [timeout, noTs], linesScanned: 812 },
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
    const zh = log_report_markdown({ terminalId: 't', scannedFiles: [], matches: [noTs], linesScanned: 3 }, 'zh');
    expect(zh).toContain('## [WARN] dll_blocked\n\n允许 DLL 导入\n\n```\n');
    const empty = log_report_markdown({ terminalId: 't', scannedFiles: [], matches: [], linesScanned: 0 }, 'zh');
    expect(empty.endsWith('- Matches: 0\n')).toBe(true);
  });
});
