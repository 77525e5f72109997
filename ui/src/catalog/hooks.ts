// Store readings that every catalogue-side view shares.
import { useMemo } from 'react';

import { active_job_id, job_progress, useDownloadProgressStore } from '../stores/download_progress';
import { useLibraryStore } from '../stores/library';
import { library_counts } from './rules';

/** Library entries per catalogue item, rebuilt when the library changes. */
export function useLibraryCounts(): ReadonlyMap<string, number> {
  const items = useLibraryStore((s) => s.items);
  return useMemo(() => library_counts(items), [items]);
}

/** The running install job of an item, or null. */
export function useItemJob(indicatorId: string) {
  const jobId = useDownloadProgressStore(active_job_id(indicatorId));
  return useDownloadProgressStore(job_progress(jobId));
}
