// What the dashboard counts and lists, from the stores' contents.
import type { Announcement, IndicatorSummary, LibraryItem, UpdateInfo } from '../../lib/types';
import { is_skipped } from '../../stores/skipped_updates';
import type { BadgeTone } from '../../components/ui';

export const RECENT_LIMIT = 6;
export const ANNOUNCEMENT_LIMIT = 4;

type SkipTest = (indicatorId: string, terminalId: string, versionCode: number) => boolean;

/**
 * Updates not skipped for the catalogue's current version. An update whose item left the catalogue is
 * tested against the largest version code, so no skip ever hides it.
 */
export function upgradable_updates(
  updates: readonly UpdateInfo[],
  indicators: readonly IndicatorSummary[],
  skipped: SkipTest = is_skipped,
): UpdateInfo[] {
  const codes = new Map(indicators.map((i) => [i.id, i.versionCode]));
  return updates.filter(
    (u) => !skipped(u.indicatorId, u.terminalId, codes.get(u.indicatorId) ?? Number.MAX_SAFE_INTEGER),
  );
}

export function recent_installs(items: readonly LibraryItem[], collator: Intl.Collator): LibraryItem[] {
  return [...items]
    .sort((a, b) => collator.compare(b.installedAt ?? '', a.installedAt ?? ''))
    .slice(0, RECENT_LIMIT);
}

export function greeting_key(hour: number): string {
  if (hour < 12) return 'dashboard.greeting_morning';
  if (hour < 18) return 'dashboard.greeting_afternoon';
  return 'dashboard.greeting_evening';
}

export function announcement_badge(level: Announcement['level']): [BadgeTone, string] {
  if (level === 'success') return ['success', '成功'];
  if (level === 'warning') return ['warning', '提醒'];
  if (level === 'danger' || level === 'error') return ['danger', '重要'];
  return ['accent', '公告'];
}
