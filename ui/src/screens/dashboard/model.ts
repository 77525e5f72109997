// What the dashboard counts and lists, from the stores' contents.
import type { Announcement, LibraryItem } from '../../lib/types';
import type { BadgeTone } from '../../components/ui';
import type { TranslationKey } from '../../i18n';
import type { TextCollation } from '../../lib/format';

export const RECENT_LIMIT = 6;
export const ANNOUNCEMENT_LIMIT = 4;

export function recent_installs(items: readonly LibraryItem[], collator: TextCollation): LibraryItem[] {
  return [...items]
    .sort((a, b) => collator.compare(b.installedAt ?? '', a.installedAt ?? ''))
    .slice(0, RECENT_LIMIT);
}

/** The local hour the greeting goes by; the build paints the first screen at each part of the day. */
export const clock = { hour: (): number => new Date().getHours() };

export function greeting_key(hour: number): TranslationKey {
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
