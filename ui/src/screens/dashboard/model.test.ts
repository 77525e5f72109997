import { describe, expect, it } from 'vitest';

import type { IndicatorSummary, LibraryItem, UpdateInfo } from '../../lib/types';
import { unskipped_updates } from '../../stores/skipped_updates';
import { announcement_badge, greeting_key, recent_installs } from './model';

describe('the dashboard\'s pending updates', () => {
  const update = (indicatorId: string, terminalId = 't1') => ({ indicatorId, terminalId }) as UpdateInfo;
  const catalogue = [
    { id: 'a', versionCode: 5 },
    { id: 'b', versionCode: 7 },
  ] as IndicatorSummary[];
  // "b" on t1 was skipped at version code 7; "gone" was skipped at a huge code.
  const skipped = (id: string, terminal: string, code: number) =>
    (id === 'b' && terminal === 't1' && code <= 7) || (id === 'gone' && code <= 1e12);

  it('leaves out updates skipped for the current catalogue version only', () => {
    const updates = [update('a'), update('b'), update('b', 't2'), update('gone')];
    expect(unskipped_updates(updates, catalogue, skipped).map((u) => `${u.indicatorId}/${u.terminalId}`)).toEqual([
      'a/t1',
      'b/t2',
      'gone/t1',
    ]);
    expect(unskipped_updates(updates, [{ id: 'b', versionCode: 8 }] as IndicatorSummary[], skipped)).toHaveLength(4);
  });
});

describe('dashboard texts', () => {
  it('keeps the six latest installs, newest first', () => {
    const items = ['2024-01-03', '', '2024-01-07', '2024-01-01', '2024-01-05', '2024-01-02', '2024-01-06'].map(
      (installedAt, i) => ({ id: String(i), installedAt }) as LibraryItem,
    );
    expect(recent_installs(items, new Intl.Collator('en')).map((i) => i.installedAt)).toEqual([
      '2024-01-07',
      '2024-01-06',
      '2024-01-05',
      '2024-01-03',
      '2024-01-02',
      '2024-01-01',
    ]);
  });

  it.each([
    [11, 'dashboard.greeting_morning'],
    [12, 'dashboard.greeting_afternoon'],
    [17, 'dashboard.greeting_afternoon'],
    [18, 'dashboard.greeting_evening'],
  ])('hour %d greets with %s', (hour, key) => {
    expect(greeting_key(hour)).toBe(key);
  });

  it.each([
    ['error', 'danger', '重要'],
    ['danger', 'danger', '重要'],
    ['success', 'success', '成功'],
    ['warning', 'warning', '提醒'],
    ['info', 'accent', '公告'],
  ])('announcement level %s', (level, tone, text) => {
    expect(announcement_badge(level)).toEqual([tone, text]);
  });
});
