import { describe, expect, it } from 'vitest';

import {
  changelog_records,
  clean_description,
  clean_item,
  compare_versions,
  overview_summary,
  screenshot_images,
  split_description,
} from './text';

const md = (...lines: string[]) => lines.join('\n');

describe('clean_description', () => {
  it.each<[string, string | undefined, string]>([
    ['absent text', undefined, ''],
    ['line ends and outer blanks', '\r\n  第一行  \r第二行\r\n', '第一行\n第二行'],
    ['fenced block dropped with its fences', md('前', '```js', 'let x = 1', '```', '后'), '前\n后'],
    ['related reading cuts the rest', md('正文', '', '## 相关阅读', '更多文章', '版本 2.0'), '正文'],
    [
      'code-like lines and section headings dropped',
      md('## 📈 功能介绍', '.btn { color: red }', 'Author: Tovrin', 'function go(a) {', '}', '说明'),
      '说明',
    ],
    ['blank runs collapse to one empty line', md('甲', '', '', '', '乙'), '甲\n\n乙'],
  ])('%s', (_name, input, expected) => {
    expect(clean_description(input)).toBe(expected);
  });
});

describe('split_description', () => {
  it('finds no records in a fence or below related reading', () => {
    expect(split_description(md('概述', '```', '版本 1.0.0', '- 新增 功能', '```')).records).toEqual([]);
    const cut = split_description(md('概述', '相关阅读', '版本 1.0.0', '- 新增 功能'));
    expect(cut).toEqual({ overview: '概述', records: [] });
  });

  it('reads the version and date from a version line', () => {
    const { overview, records } = split_description(md('概述一行', '', '版本 2.1.0 2024-05-06', '- 新增 多周期面板'));
    expect(overview).toBe('概述一行');
    expect(records).toEqual([
      { version: 'v2.1.0', date: '2024-05-06', type: 'feature', title: '功能新增', items: ['多周期面板'] },
    ]);
  });

  it('takes a date line right after a bare version heading', () => {
    const { records } = split_description(md('## Version 2.1', '2024年5月6日', '- 修复 图表闪烁'));
    expect(records[0]).toMatchObject({ version: 'v2.1', date: '2024年5月6日', type: 'fix', title: '问题修复' });
    expect(records[0].items).toEqual(['图表闪烁']);
  });

  it('keeps only change-verb lines when there are some, and at most five items', () => {
    const { records } = split_description(
      md(
        'v1.0 版本 1.0',
        '版本 1.0',
        '本次更新内容如下',
        '新增：A 功能',
        '1、优化 B',
        '- 修复 C',
        '调整-D',
        '适配 E',
        '升级 F',
        '新增：A 功能',
      ),
    );
    expect(records[0].items).toEqual(['A 功能', 'B', 'C', 'D', 'E']);
    expect(records[0]).toMatchObject({ type: 'improvement', title: '版本更新', date: '—' });
  });

  it('without change verbs keeps bullets and non-boilerplate lines', () => {
    const { records } = split_description(md('版本 3.0', '作者: 张三', '- 界面更清爽', '兼容旧终端'));
    expect(records[0].items).toEqual(['界面更清爽', '兼容旧终端']);
    expect(records[0].title).toBe('版本更新');
  });

  it('drops a later record of the same version, ignoring the case of the v', () => {
    const { records } = split_description(md('版本 V1.2', '- 新增 甲', '版本 v1.2', '- 新增 乙'));
    expect(records.map((r) => r.items)).toEqual([['甲']]);
  });
});

describe('clean_item', () => {
  it.each<[string, string | null]>([
    ['修复了已知BUG。', '已知问题'],
    ['- 新增：：顶部工具栏', '顶部工具栏'],
    ['2. 修复 bug问题', '问题'],
    ['发布 初始版本发布。', '首次发布'],
    ['2024-05-06', null],
    ['font-family: Arial;', null],
    ['作者：张三', null],
    ['a'.repeat(97), `${'a'.repeat(95)}…`],
    ['b'.repeat(96), 'b'.repeat(96)],
  ])('%s', (line, item) => {
    expect(clean_item(line)).toBe(item);
  });
});

describe('compare_versions', () => {
  it.each<[string, string, number]>([
    ['1.3', '1.3.0', 0],
    ['v1.3.0', 'Version 1.3', 0],
    ['1.3.0', '1.2.9', 1],
    ['1.10', '1.9', 1],
    ['2.0.0-beta', '2.0.0', 0],
    ['1.0.0.1', '1.0.0', 1],
    ['—', '0.0.1', -1],
  ])('%s vs %s', (a, b, sign) => {
    expect(Math.sign(compare_versions(a, b))).toBe(sign);
  });
});

describe('changelog_records', () => {
  const entries = [
    { version: '1.2.0', date: '2024-04-01', bodyMd: '- 新增 A\n- 新增 B' },
    { version: 'v1.1.0', bodyMd: '修复 C' },
    { version: '1.0.0', bodyMd: '' },
  ];

  it('puts the synthesised record first when the catalogue is ahead of the notes', () => {
    const records = changelog_records({ version: '1.3.0', platforms: ['MT4', 'MT5'], changelog: entries });
    expect(records.map((r) => r.version)).toEqual(['v1.3.0', 'v1.2.0', 'v1.1.0']);
    expect(records[0]).toEqual({
      version: 'v1.3.0',
      date: '—',
      type: 'improvement',
      title: '当前版本发布',
      items: ['同步 MT4 / MT5 安装包与版本信息', '整理功能介绍与技术规格，安装前更容易确认'],
    });
    expect(records[1]).toMatchObject({ date: '2024-04-01', type: 'feature', title: '功能新增', items: ['A', 'B'] });
  });

  it('does not synthesise when the notes are at the catalogue version', () => {
    const records = changelog_records({ version: '1.3.0', changelog: [{ version: '1.3', bodyMd: '- 优化 D' }] });
    expect(records).toEqual([{ version: 'v1.3', date: '—', type: 'improvement', title: '功能优化', items: ['D'] }]);
  });

  it('falls back to the description, then to the synthesised record alone', () => {
    const fromText = changelog_records({ version: '1.0', descriptionMd: '版本 1.0\n- 修复 E' });
    expect(fromText.map((r) => r.items)).toEqual([['E']]);
    const none = changelog_records({ version: '', publishDate: '2024-01-02', changelog: [{ version: '1', bodyMd: '' }] });
    expect(none).toHaveLength(1);
    expect(none[0]).toMatchObject({ version: '—', date: '2024-01-02', title: '当前版本发布' });
    expect(none[0].items[0]).toBe('同步 当前平台 安装包与版本信息');
  });
});

describe('overview_summary', () => {
  it('joins a short lead with the next sentence and lists up to five more', () => {
    const text = md(
      '![界面](https://img.example/a.png)',
      '短句十个字符在这里。第二句话比较长一些，用来补足开头。',
      '- 要点一号内容',
      '好。',
      '* **要点二** 内容',
      '要点三号内容！要点四号内容？要点五号内容!要点六号内容',
      '要点一号内容',
    );
    expect(overview_summary({ descriptionMd: text })).toBe(
      md(
        '短句十个字符在这里，第二句话比较长一些，用来补足开头',
        '',
        '- 要点一号内容',
        '',
        '- 要点二 内容',
        '',
        '- 要点三号内容！',
        '',
        '- 要点四号内容？',
        '',
        '- 要点五号内容!',
      ),
    );
  });

  it('strips the author and the stock opening, drops noise and cuts long sentences', () => {
    const long = '长'.repeat(120);
    const text = md('Tovrin：这是一款清晰易用、适合日内交易的趋势跟踪指标工具。', '图：示意', '核心亮点', long);
    expect(overview_summary({ descriptionMd: text })).toBe(`清晰易用、适合日内交易的趋势跟踪指标工具\n\n- ${'长'.repeat(109)}…`);
  });

  it('is empty without sentences', () => {
    expect(overview_summary({ descriptionMd: '![a](https://x/y.png)\n\n版本 1.0\n- 新增 A' })).toBe('');
    expect(overview_summary({})).toBe('');
  });
});

describe('screenshot_images', () => {
  it('lists http(s) images of the overview in order', () => {
    const text = md(
      '看图 ![主界面](https://a.example/1.png) 和 ![](http://a.example/2.png)',
      '![本地](file:///c/3.png) ![坏](https://a.example/has space.png)',
      '版本 1.0',
      '![旧图](https://a.example/old.png)',
    );
    expect(screenshot_images({ descriptionMd: text })).toEqual([
      { alt: '主界面', url: 'https://a.example/1.png' },
      { alt: '', url: 'http://a.example/2.png' },
    ]);
  });
});
