import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import i18n, { init_translations, load_dictionary } from '../i18n';
import { format_bytes, format_datetime, format_duration, format_speed } from './format';

describe('format_bytes', () => {
  it.each([
    [0, undefined, '0 B'],
    [-5, undefined, '0 B'],
    [Number.NaN, undefined, '0 B'],
    [Number.POSITIVE_INFINITY, undefined, '0 B'],
    [undefined, undefined, '0 B'],
    [0.5, undefined, '0.5 B'],
    [500, undefined, '500.0 B'],
    [1023, undefined, '1023.0 B'],
    [1024, undefined, '1.0 KB'],
    [1536, undefined, '1.5 KB'],
    [1536, 0, '2 KB'],
    [1536, 2, '1.50 KB'],
    [1048576, undefined, '1.0 MB'],
    [1024 ** 3 * 2.25, undefined, '2.3 GB'],
    [1024 ** 4, undefined, '1.0 TB'],
    [2 ** 50, undefined, '1024.0 TB'],
  ] as const)('%s with %s decimals -> %s', (value, decimals, text) => {
    expect(format_bytes(value as number, decimals)).toBe(text);
  });
});

describe('format_speed', () => {
  it.each([
    [0, '0 KB/s'],
    [-1, '0 KB/s'],
    [Number.NaN, '0 KB/s'],
    [0.04, '0.0 KB/s'],
    [512, '512.0 KB/s'],
    [1023.96, '1024.0 KB/s'],
    [1024, '1.00 MB/s'],
    [2048, '2.00 MB/s'],
  ])('%s -> %s', (value, text) => expect(format_speed(value)).toBe(text));
});

describe('format_duration', () => {
  it.each([
    [0, '--'],
    [-3, '--'],
    [Number.NaN, '--'],
    [0.5, '0s'],
    [59.9, '59s'],
    [60, '1m 0s'],
    [125, '2m 5s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
    [90061, '25h 1m'],
  ])('%s -> %s', (value, text) => expect(format_duration(value)).toBe(text));
});

describe('format_datetime', () => {
  const tz = process.env.TZ;
  beforeAll(async () => {
    process.env.TZ = 'Asia/Shanghai';
    await load_dictionary('zh-CN');
    init_translations('zh-CN');
  });
  afterAll(() => {
    process.env.TZ = tz;
  });

  const cases = [
    ['', ''],
    [undefined, ''],
    [null, ''],
    ['not a date', 'not a date'],
    ['2024-03-05T01:07:00+00:00', '2024-03-05 09:07'],
    ['2024-03-05T01:07:00.123456+00:00', '2024-03-05 09:07'],
    // Local time crosses midnight and the year.
    ['2023-12-31T16:30:59+00:00', '2024-01-01 00:30'],
    ['2024-03-05T09:07:00+08:00', '2024-03-05 09:07'],
  ] as const;

  it.each(['zh-CN', 'en-US'])('is the same numeric form in %s', async (lang) => {
    await i18n.changeLanguage(lang);
    for (const [input, text] of cases) expect(format_datetime(input)).toBe(text);
  });
});
