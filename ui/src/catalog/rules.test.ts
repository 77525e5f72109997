import { describe, expect, it } from 'vitest';

import {
  catalog_kind,
  download_count_of,
  install_platforms,
  library_counts,
  list_path_for_item,
  tier_group,
  type ClassifiedItem,
} from './rules';

const item = (over: Partial<ClassifiedItem>): ClassifiedItem => ({ id: 'x', nameZh: '测试', tier: 'free', ...over });

describe('tier and listing', () => {
  it.each([
    ['free', 'free'],
    ['pro', 'pro'],
    ['vip', 'pro'],
  ])('tier %s is in group %s', (tier, group) => {
    expect(tier_group({ tier })).toBe(group);
  });

  it.each([
    [{ tier: 'free' }, '/store'],
    [{ tier: 'vip' }, '/store/pro'],
    [{ tier: 'free', nameZh: '趋势EA' }, '/ea'],
    [{ tier: 'pro', tags: ['自动交易'] }, '/ea/pro'],
  ])('%o is listed under %s', (over, path) => {
    expect(list_path_for_item(item(over))).toBe(path);
  });
});

describe('catalog_kind', () => {
  it.each<[string, Partial<ClassifiedItem>, string]>([
    ['token in id', { id: 'grid-ea' }, 'ea'],
    ['token between underscores', { slug: 'my_ea_v2' }, 'ea'],
    ['token after slash in a tag', { tags: ['tools/ea'] }, 'ea'],
    ['capital letters inside a word', { nameEn: 'SuperEAPro' }, 'ea'],
    ['Chinese mark in the category', { category: '交易机器人' }, 'ea'],
    ['phrase in the English name', { nameEn: 'Grid Expert Advisor' }, 'ea'],
    ['package deploys to Experts', { packages: { MT5: { extractTo: 'MQL5/Experts/Grid' } } }, 'ea'],
    ['letters inside a longer word', { id: 'idea-board', nameEn: 'Great idea' }, 'indicator'],
    ['lower-case ea glued to a word', { slug: 'area51' }, 'indicator'],
    ['plain indicator', { nameEn: 'Trend lines', packages: { MT4: { extractTo: 'MQL4/Indicators' } } }, 'indicator'],
  ])('%s', (_name, over, kind) => {
    expect(catalog_kind(item(over))).toBe(kind);
  });
});

describe('install_platforms', () => {
  it.each<[Partial<ClassifiedItem>, string[]]>([
    [{ platforms: ['MT5', 'MT4'] }, ['MT4', 'MT5']],
    [{ platforms: ['MT4'], packages: { MT5: {} } }, ['MT4', 'MT5']],
    [{ platforms: [], packages: { MT5: {} } }, ['MT5']],
    [{ platforms: [], packages: [] }, []],
    [{ packages: null }, []],
  ])('%o gives %o', (over, platforms) => {
    expect(install_platforms(item(over))).toEqual(platforms);
  });
});

describe('download_count_of', () => {
  const counts = library_counts([{ indicatorId: 'a' }, { indicatorId: 'a' }, { indicatorId: 'b' }]);
  it.each<[Partial<ClassifiedItem>, number]>([
    [{ id: 'a', downloadCount: 7 }, 7],
    [{ id: 'a', downloadCount: 0 }, 0],
    [{ id: 'a' }, 2],
    [{ id: 'a', downloadCount: null }, 2],
    [{ id: 'c' }, 0],
  ])('%o counts %d', (over, n) => {
    expect(download_count_of(item(over), counts)).toBe(n);
  });
});
