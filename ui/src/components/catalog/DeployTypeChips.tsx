// The kinds of content an item deploys, as small chips in a fixed order.
import {
  Bot,
  Braces,
  ChartLine,
  FileCode,
  LayoutGrid,
  LayoutTemplate,
  Library,
  Package,
  SlidersHorizontal,
  Volume2,
  type LucideIcon,
} from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { remembered_text, type TranslationKey } from '../../i18n';
import { deploy_type_order, type DeployType } from '../../lib/types';

const ICONS: Record<DeployType, LucideIcon> = {
  expert: Bot,
  indicator: ChartLine,
  script: FileCode,
  include: Braces,
  library: Library,
  template: LayoutTemplate,
  preset: SlidersHorizontal,
  profile: LayoutGrid,
  sound: Volume2,
  other: Package,
};

/** The distinct known types of a list, in display order. */
export function ordered_deploy_types(types: readonly string[]): DeployType[] {
  return deploy_type_order.filter((t) => types.includes(t));
}

export function DeployTypeChips({
  types,
  size = 'compact',
  max = 4,
  showLabel = true,
}: {
  types: readonly string[];
  size?: 'compact' | 'regular';
  max?: number;
  showLabel?: boolean;
}) {
  useTranslation(); // renders the chips again when the language changes
  const ordered = ordered_deploy_types(types);
  if (ordered.length === 0) return null;
  const shown = ordered.slice(0, max);
  const rest = ordered.length - shown.length;
  const chip = `inline-flex items-center gap-1 rounded-md border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-hover)] text-[var(--zrv-text-secondary)] ${
    size === 'compact' ? 'h-5 px-1.5 text-[11px]' : 'h-6 px-2 text-xs'
  }`;
  return (
    <span className="inline-flex flex-wrap items-center gap-1">
      {shown.map((type) => {
        const Icon = ICONS[type];
        const label = remembered_text(`deployType.${type}` as TranslationKey, undefined, type.charAt(0).toUpperCase() + type.slice(1));
        return (
          <span key={type} className={chip} title={label}
            role={showLabel ? undefined : 'img'}
            aria-label={showLabel ? undefined : label}
            data-deploy-type={type}>
            <Icon size={size === 'compact' ? 11 : 13} aria-hidden />
            {showLabel && <span>{label}</span>}
          </span>
        );
      })}
      {rest > 0 && <span className={chip}>+{rest}</span>}
    </span>
  );
}
