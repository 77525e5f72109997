import type { TFunction } from 'i18next';
import { describe, expect, it } from 'vitest';

import type { IndicatorSummary, Manifest, UpdateInfo } from '../lib/types';
import { filter_palette, palette_entries, PALETTE_INDICATOR_LIMIT } from './CommandPalette';
import { unskipped_updates } from '../stores/skipped_updates';
import { badge_text } from './Sidebar';

const t = ((key: string) => key) as unknown as TFunction;

function item(id: string, nameZh: string, platforms: Array<'MT4' | 'MT5'>, versionCode = 1): IndicatorSummary {
  return { id, slug: id, nameZh, platforms, versionCode } as IndicatorSummary;
}
const manifest = (indicators: IndicatorSummary[]) => ({ indicators }) as Manifest;

describe('sidebar badge', () => {
  it.each([
    [0, null],
    [-1, null],
    [Number.NaN, null],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
  ])('%s shows %s', (count, text) => expect(badge_text(count)).toBe(text));

  it('leaves out updates skipped for the catalogue version, and keeps those it cannot match', () => {
    const updates = [
      { indicatorId: 'a', terminalId: 't1' },
      { indicatorId: 'a', terminalId: 't2' },
      { indicatorId: 'gone', terminalId: 't1' },
    ] as UpdateInfo[];
    const skips: Record<string, number> = { 'a|t1': 7, 'gone|t1': 100 };
    const skipped = (i: string, term: string, code: number) => code <= (skips[`${i}|${term}`] ?? -1);
    const cat = manifest([item('a', 'A', ['MT4'], 7)]);
    expect(unskipped_updates(updates, cat.indicators, skipped).map((u) => `${u.indicatorId}|${u.terminalId}`)).toEqual([
      'a|t2',
      'gone|t1',
    ]);
    // A newer catalogue version brings a skipped update back.
    expect(unskipped_updates(updates, manifest([item('a', 'A', ['MT4'], 8)]).indicators, skipped)).toHaveLength(3);
  });
});

describe('command palette', () => {
  const forty = manifest(
    Array.from({ length: 40 }, (_, i) => item(`i${i}`, `指标${i}`, i % 2 ? ['MT4', 'MT5'] : ['MT4'])),
  );
  const entries = palette_entries(t, forty.indicators, () => {});

  it('lists navigation, actions, then every catalogue item in order', () => {
    expect(entries.slice(0, 11).map((e) => e.id)).toEqual([
      'nav-dashboard', 'nav-store', 'nav-ea', 'nav-library', 'nav-tools', 'nav-terminals',
      'nav-account', 'nav-settings', 'act-scan', 'act-refresh', 'act-check',
    ]);
    const items = entries.filter((e) => e.group === 'indicator');
    expect(items).toHaveLength(40);
    expect(items[0]).toMatchObject({ id: 'ind-i0', label: '指标0', hint: 'MT4' });
    expect(items[1].hint).toBe('MT4 / MT5');
  });

  it.each([
    ['', 41],
    ['   ', 41],
    [' mt5 ', 20],
    ['指标2', 1 + 10],
    // Items past the first 30 are found too.
    ['指标3', 1 + 10],
    ['指标39', 1],
    ['NAV.DASH', 1],
    ['nothing-matches', 0],
  ])('query %j matches %i entries', (query, count) => expect(filter_palette(entries, query)).toHaveLength(count));

  it('lists at most the first 30 matching catalogue items', () => {
    const items = filter_palette(entries, 'mt4').filter((e) => e.group === 'indicator');
    expect(items).toHaveLength(PALETTE_INDICATOR_LIMIT);
    expect(items[29].id).toBe('ind-i29');
  });

  it('navigates indicator entries to their detail page', () => {
    const went: string[] = [];
    palette_entries(t, forty.indicators, (p) => went.push(p)).find((e) => e.id === 'ind-i3')!.action();
    expect(went).toEqual(['/store/i3']);
  });
});
