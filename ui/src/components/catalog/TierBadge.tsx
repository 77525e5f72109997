// The tier pill of a catalogue item: "Pro" for every paid tier, "Free" otherwise.
import type { TierGroup } from '../../catalog/rules';

export function TierBadge({ tier, className = '' }: { tier: TierGroup; className?: string }) {
  const pro = tier === 'pro';
  return (
    <span
      className={`inline-flex h-5 items-center rounded-full px-2 text-[11px] font-semibold ${
        pro ? 'bg-[var(--zrv-tier-pro)] text-white' : 'bg-[var(--zrv-bg-surface)] text-[var(--zrv-success)]'
      } ${className}`}
    >
      {pro ? 'Pro' : 'Free'}
    </span>
  );
}
