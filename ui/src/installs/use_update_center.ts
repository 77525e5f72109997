// The update centre's flow: the rows it shows, which are skipped, and what updating, skipping,
// refreshing and "upgrade all" do. The screen only draws what this returns.
import { useEffect, useMemo, useState } from 'react';

import { toast_done } from '../components/installs/bits';
import { failure_line, normalize_error } from '../lib/errors';
import type { UpdateInfo } from '../lib/types';
import { useLibraryStore } from '../stores/library';
import { useManifestStore } from '../stores/manifest';
import { skip_test_of, skip_update, unskip_update, useSkippedMap } from '../stores/skipped_updates';
import { useTerminalsStore } from '../stores/terminals';
import { toast_failure_named } from '../stores/toasts';
import { index_by_pair, pair_key, update_rows, type UpdateRowData } from './rules';

export function useUpdateCenter() {
  const updates = useLibraryStore((s) => s.updates);
  const items = useLibraryStore((s) => s.items);
  const loading = useLibraryStore((s) => s.loading);
  const reloadLibrary = useLibraryStore((s) => s.reload);
  const refreshAll = useLibraryStore((s) => s.refresh);
  const updateOne = useLibraryStore((s) => s.update);
  const manifest = useManifestStore((s) => s.manifest);
  const loadManifest = useManifestStore((s) => s.load);
  const terminals = useTerminalsStore((s) => s.terminals);
  const scan = useTerminalsStore((s) => s.scan);
  // Redraw on every skip change, also one made in another window.
  const skippedMap = useSkippedMap();
  const [showSkipped, setShowSkipped] = useState(false);
  const [busyKey, setBusyKey] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [changelogKey, setChangelogKey] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [bulk, setBulk] = useState<UpdateInfo[] | null>(null);

  useEffect(() => {
    void reloadLibrary();
    void loadManifest();
    void scan();
  }, [reloadLibrary, loadManifest, scan]);

  const rows = useMemo(
    () => update_rows(updates, manifest?.indicators ?? [], items, terminals, skip_test_of(skippedMap)),
    [updates, manifest, items, terminals, skippedMap],
  );
  const installed = useMemo(() => index_by_pair(items), [items]);
  const skippedCount = rows.filter((r) => r.skipped).length;
  const visible = showSkipped ? rows : rows.filter((r) => !r.skipped);
  const changelogRow = rows.find((r) => r.key === changelogKey);
  const changelogVersionCode = changelogRow
    ? installed.get(pair_key(changelogRow.indicatorId, changelogRow.terminalId))?.versionCode
    : undefined;

  const set_error = (key: string, text: string | null) =>
    setErrors((old) => {
      const next = { ...old };
      if (text === null) delete next[key];
      else next[key] = text;
      return next;
    });

  const refresh = async () => {
    setRefreshing(true);
    setErrors({});
    try {
      await refreshAll();
    } finally {
      setRefreshing(false);
    }
  };

  const upgrade = async (row: UpdateRowData) => {
    setBusyKey(row.key);
    set_error(row.key, null);
    try {
      await updateOne(row.indicatorId, row.terminalId);
      toast_done();
    } catch (e) {
      const f = normalize_error(e);
      set_error(row.key, failure_line(f));
      toast_failure_named(f);
    } finally {
      setBusyKey(null);
    }
  };

  // A skip is kept against the catalogue's version code of the item, which is only known once the page
  // holds the catalogue: one made before would be kept against code 0 and undone when the catalogue
  // comes.
  const canSkip = manifest !== null;
  const skip = (row: UpdateRowData) => {
    if (!useManifestStore.getState().manifest) return;
    skip_update(row.indicatorId, row.terminalId, row.latestVersionCode);
    toast_done('upgrades.skipped_toast', { version: row.latestVersion });
  };
  const unskip = (row: UpdateRowData) => {
    unskip_update(row.indicatorId, row.terminalId);
    toast_done('upgrades.unskipped_toast');
  };

  /** Every row that is not skipped, whatever the toggle shows. */
  const upgradeAll = () => {
    const wanted = rows.filter((r) => !r.skipped);
    if (wanted.length === 0) return;
    setBulk(
      wanted.map((r) => ({
        indicatorId: r.indicatorId,
        terminalId: r.terminalId,
        currentVersion: r.currentVersion,
        latestVersion: r.latestVersion,
        sizeBytes: r.sizeBytes,
      })),
    );
  };

  return {
    rows,
    visible,
    skippedCount,
    loading,
    showSkipped,
    toggleShowSkipped: () => setShowSkipped((v) => !v),
    busyKey,
    refreshing,
    errors,
    refresh,
    upgrade,
    canSkip,
    skip,
    unskip,
    upgradeAll,
    changelog: {
      row: changelogRow,
      versionCode: changelogVersionCode,
      open: (row: UpdateRowData) => setChangelogKey(row.key),
      close: () => setChangelogKey(null),
    },
    bulk: {
      updates: bulk,
      close: () => setBulk(null),
      // The dialog reloads the library and the updates itself.
      done: () => setErrors({}),
    },
  };
}
