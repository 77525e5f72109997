// The small progress strip of a running install job, shown on cards in place of the install button.
import { useTranslation } from 'react-i18next';
import type { TranslationKey } from '../../i18n';

import { format_speed } from '../../lib/format';
import type { JobProgress } from '../../stores/download_progress';

const SHORT_STAGES = ['downloading', 'verifying', 'extracting', 'waiting', 'deploying', 'done'] as const;

export function stage_label_key(stage: string, short: boolean): TranslationKey | null {
  const known = SHORT_STAGES.find((s) => s === stage);
  return known ? `store.stage_${known}${short ? '_short' : ''}` : null;
}

export const clamp = (value: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, value));

/** Width of a job's bar: its percent while downloading, full (and busy) afterwards. */
export function job_bar(progress: Pick<JobProgress, 'stage' | 'percent'>, min: number) {
  const downloading = progress.stage === 'downloading';
  return { width: downloading ? clamp(progress.percent ?? 0, min, 100) : 100, busy: !downloading };
}

export function StageText({ stage, short }: { stage: string; short: boolean }) {
  const { t } = useTranslation();
  const key = stage_label_key(stage, short);
  return <>{key ? t(key) : stage}</>;
}

export function CompactProgress({ progress }: { progress: JobProgress }) {
  const downloading = progress.stage === 'downloading';
  const speed = progress.speedKbps ?? 0;
  const right = downloading ? (speed > 0 ? format_speed(speed) : `${Math.round(progress.percent ?? 0)}%`) : '…';
  const bar = job_bar(progress, 4);
  return (
    <div role="status" className="w-full" data-testid="compact-progress">
      <div className="flex items-center justify-between text-[12px]">
        <span className="font-medium text-[var(--zrv-accent)]">
          <StageText stage={progress.stage} short />
        </span>
        <span className="tabular-nums text-[var(--zrv-text-muted)]">{right}</span>
      </div>
      <div className="mt-1 h-1.5 overflow-hidden rounded-full bg-[var(--zrv-bg-hover)]">
        <div
          className={`h-full rounded-full bg-[var(--zrv-accent)] transition-[width] ${bar.busy ? 'zrv-progress-busy' : ''}`}
          style={{ width: `${bar.width}%` }}
        />
      </div>
    </div>
  );
}
