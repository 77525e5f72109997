// Running install jobs, keyed by job id, fed by the back end's progress and stage events.
import { create } from 'zustand';

import type { DownloadProgress, InstallStage } from '../lib/types';

/** How long a finished job stays visible. */
export const JOB_CLEAR_DELAY_MS = 30_000;

/** One job: the fields of its last progress event, its stage and whether it has ended. */
export interface JobProgress extends DownloadProgress {
  stage: InstallStage | string;
  indicatorId?: string;
  /** Milliseconds since 1970 of the last event. */
  updatedAt: number;
  done: boolean;
}

export interface DownloadProgressState {
  /** Jobs in the order their first event arrived. */
  items: ReadonlyMap<string, JobProgress>;
  record: (progress: DownloadProgress) => void;
  recordStage: (stage: InstallStage | string, jobId: string, indicatorId?: string) => void;
  /** Without a job id every job is removed. */
  clear: (jobId?: string) => void;
}

function new_job(jobId: string): JobProgress {
  return {
    jobId,
    percent: 0,
    bytesDone: 0,
    bytesTotal: 0,
    speedKbps: 0,
    etaSec: 0,
    stage: 'downloading',
    updatedAt: Date.now(),
    done: false,
  };
}

export const useDownloadProgressStore = create<DownloadProgressState>()((set, get) => {
  const put = (job: JobProgress) => {
    const items = new Map(get().items);
    items.set(job.jobId, job);
    set({ items });
  };
  return {
    items: new Map(),

    record: (progress) => {
      const entry = get().items.get(progress.jobId) ?? new_job(progress.jobId);
      // Progress events carry no stage: the one set by a stage event stays.
      const job: JobProgress = { ...entry, ...progress, updatedAt: Date.now() };
      put({ ...job, done: job.stage === 'done' });
    },

    recordStage: (stage, jobId, indicatorId) => {
      const entry = get().items.get(jobId) ?? new_job(jobId);
      const done = stage === 'done';
      put({
        ...entry,
        stage,
        indicatorId: indicatorId || entry.indicatorId,
        percent: done ? 100 : entry.percent,
        updatedAt: Date.now(),
        done,
      });
      if (done) {
        setTimeout(() => {
          if (get().items.get(jobId)?.done) get().clear(jobId);
        }, JOB_CLEAR_DELAY_MS);
      }
    },

    clear: (jobId) => {
      if (jobId === undefined) {
        set({ items: new Map() });
        return;
      }
      if (!get().items.has(jobId)) return;
      const items = new Map(get().items);
      items.delete(jobId);
      set({ items });
    },
  };
});

/** Selector: the job id of the first unfinished job of an item, or null. */
export function active_job_id(indicatorId: string | null | undefined) {
  return (state: Pick<DownloadProgressState, 'items'>): string | null => {
    if (!indicatorId) return null;
    for (const job of state.items.values()) {
      if (job.indicatorId === indicatorId && !job.done) return job.jobId;
    }
    return null;
  };
}

/** Selector: one job, or null. */
export function job_progress(jobId: string | null | undefined) {
  return (state: Pick<DownloadProgressState, 'items'>): JobProgress | null =>
    (jobId ? state.items.get(jobId) : undefined) ?? null;
}
