import { describe, expect, it } from 'vitest';

import type { IndicatorSummary, ListingItem } from '../lib/types';
import { DEFAULT_FILTER, category_chips, listing_items, platform_counts, shown_items } from './listing';
import { library_counts } from './rules';

const item = (id: string, over: Partial<IndicatorSummary> = {}): IndicatorSummary => ({
  id,
  slug: id,
  nameZh: id,
  nameEn: '',
  version: '1.0',
  versionCode: 1,
  platforms: ['MT4'],
  category: '',
  tier: 'free',
  rating: 0,
  publishDate: '',
  author: '',
  thumbnailUrl: '',
  descriptionMd: '',
  pageUrl: '',
  tags: [],
  packages: {},
  deployTypes: [],
  changelog: [],
  presets: [],
  ...over,
});

const collator = new Intl.Collator('zh-CN');
const ids = (items: readonly ListingItem[]) => items.map((i) => i.id);

describe('listing_items', () => {
  const catalogue = [
    item('trend'),
    item('vip-board', { tier: 'vip' }),
    item('grid', { nameZh: '网格EA' }),
    item('bot', { tier: 'pro', tags: ['自动交易'] }),
    item('idea'),
  ];
  it.each([
    ['free', 'indicator', ['trend', 'idea']],
    ['pro', 'indicator', ['vip-board']],
    ['free', 'ea', ['grid']],
    ['pro', 'ea', ['bot']],
  ] as const)('%s %s', (mode, kind, expected) => {
    expect(ids(listing_items(catalogue, mode, kind))).toEqual(expected);
  });
});

describe('shown_items', () => {
  const list = [
    item('a', { rating: 4, platforms: ['MT4', 'MT5'], category: '多周期', publishDate: '2024-01-02', versionCode: 3 }),
    item('b', { rating: 4.5, platforms: ['MT5'], tags: ['多周期'], publishDate: '2024-03-01', versionCode: 9 }),
    item('c', { rating: undefined, downloadCount: 5, publishDate: '', versionCode: 1 }),
    item('d', { rating: 4.5, publishDate: '2023-12-31', versionCode: 2 }),
  ];
  const counts = library_counts([{ indicatorId: 'a' }, { indicatorId: 'a' }, { indicatorId: 'b' }, { indicatorId: 'b' }]);

  it.each([
    ['default: rating, ties in catalogue order', {}, ['b', 'd', 'a', 'c']],
    ['platform MT5', { platform: 'MT5' }, ['b', 'a']],
    ['category by field or tag', { category: '多周期' }, ['b', 'a']],
    ['date, missing last', { sort: 'date' }, ['b', 'a', 'd', 'c']],
    ['popularity: counts, then version code', { sort: 'popularity' }, ['c', 'b', 'a', 'd']],
  ] as const)('%s', (_name, over, expected) => {
    expect(ids(shown_items(list, { ...DEFAULT_FILTER, ...over }, counts, collator))).toEqual(expected);
  });

  it('counts platforms per item and lists fixed categories first', () => {
    expect(platform_counts(list)).toEqual({ mt4: 3, mt5: 2 });
    expect(category_chips('indicator', [item('x', { category: ' 震荡 ' }), item('y', { category: '多周期' })])).toEqual(
      ['交易面板', '风险管控', '多周期', '形态识别', '趋势跟踪', '震荡'],
    );
  });
});
