import { describe, expect, it } from 'vitest';

import { by_severity, data_in_install_folder, known_severity, LatestCall } from './terminal_rules';

describe('terminal rules', () => {
  it('sorts checks by severity, keeping the order of equal ones', () => {
    const checks = [
      { id: 'a', severity: 'ok' },
      { id: 'b', severity: 'error' },
      { id: 'c', severity: 'info' },
      { id: 'd', severity: 'warn' },
      { id: 'e', severity: 'error' },
      { id: 'f', severity: 'strange' },
    ];
    expect(by_severity(checks).map((c) => c.id)).toEqual(['b', 'e', 'd', 'c', 'a', 'f']);
    expect(known_severity('strange')).toBe('ok');
    expect(known_severity('warn')).toBe('warn');
  });

  it('sees the install folder as the data folder despite case, slashes and a trailing separator', () => {
    const install = 'D:\\MT4\\Broker';
    const cases: [string | undefined, boolean][] = [
      ['d:\\mt4\\broker\\', true],
      ['D:/MT4/Broker/', true],
      ['D:\\MT4\\Broker\\MQL4', false],
      [undefined, false],
    ];
    for (const [dataDir, same] of cases) expect(data_in_install_folder({ installPath: install, dataDir })).toBe(same);
  });

  it('lets only the latest call through', () => {
    const calls = new LatestCall();
    const first = calls.begin();
    const second = calls.begin();
    expect([calls.is_latest(first), calls.is_latest(second)]).toEqual([false, true]);
    calls.cancel();
    expect(calls.is_latest(second)).toBe(false);
  });
});
