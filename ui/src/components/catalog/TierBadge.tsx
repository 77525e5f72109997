// The tier pill of a catalogue item: "Pro" for every paid tier, "Free" otherwise.
import type { TierGroup } from '../../catalog/rules';
import { Badge } from '../ui';

export function TierBadge({ tier, className }: { tier: TierGroup; className?: string }) {
  const pro = tier === 'pro';
  return (
    <Badge tone={pro ? 'pro' : 'success'} className={`bg-[var(--zrv-bg-surface)]! font-semibold ${className ?? ''}`}>
      {pro ? 'Pro' : 'Free'}
    </Badge>
  );
}
