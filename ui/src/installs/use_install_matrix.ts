// The install matrix's flow: the filtered rows, the one open cell menu, the one busy cell, and what
// each cell action and the refresh do. The screen only draws what this returns.
import { useDeferredValue, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { useShallow } from 'zustand/react/shallow';

import { toast_done } from '../components/installs/bits';
import { CommandApi } from '../lib/commands';
import type { ListingItem, TerminalInfo } from '../lib/types';
import { useLibraryStore } from '../stores/library';
import { useManifestStore } from '../stores/manifest';
import { useTerminalsStore } from '../stores/terminals';
import { toast_failure_named } from '../stores/toasts';
import {
  index_by_pair,
  matrix_rows,
  matrix_search_keys,
  pair_key,
  type CellState,
  type PlatformFilter,
  type StateFilter,
} from './rules';

export function useInstallMatrix() {
  const navigate = useNavigate();
  const listing = useManifestStore((s) => s.listing);
  const manifestLoading = useManifestStore((s) => s.loading);
  const loadManifest = useManifestStore((s) => s.load);
  const terminals = useTerminalsStore((s) => s.terminals);
  const scan = useTerminalsStore((s) => s.scan);
  const items = useLibraryStore((s) => s.items);
  const updates = useLibraryStore((s) => s.updates);
  const lib = useLibraryStore(
    useShallow((s) => ({
      reload: s.reload,
      refresh: s.refresh,
      install: s.install,
      update: s.update,
      uninstall: s.uninstall,
    })),
  );
  const [search, setSearch] = useState('');
  const [platform, setPlatform] = useState<PlatformFilter>('all');
  const [stateFilter, setStateFilter] = useState<StateFilter>('all');
  const [refreshing, setRefreshing] = useState(false);
  const [openCell, setOpenCell] = useState<string | null>(null);
  const [busyCell, setBusyCell] = useState<string | null>(null);

  const { reload } = lib;
  useEffect(() => {
    void loadManifest();
    void scan();
    void reload();
  }, [loadManifest, scan, reload]);

  const catalogue = useMemo(() => listing ?? [], [listing]);
  const index = useMemo(() => ({ installed: index_by_pair(items), updates: index_by_pair(updates) }), [items, updates]);
  const keys = useMemo(() => matrix_search_keys(catalogue), [catalogue]);
  // A keystroke paints in the field at once; the rows follow when the page has time.
  const deferredSearch = useDeferredValue(search);
  const rows = useMemo(
    () => matrix_rows(catalogue, terminals, { search: deferredSearch, platform, state: stateFilter }, index, keys),
    [catalogue, terminals, deferredSearch, platform, stateFilter, index, keys],
  );

  const refresh = async () => {
    setRefreshing(true);
    try {
      await lib.refresh();
    } finally {
      setRefreshing(false);
    }
  };

  // Starting an action on another cell moves the busy mark there.
  const run = async (key: string, call: () => Promise<unknown>) => {
    setBusyCell(key);
    setOpenCell(null);
    try {
      await call();
      toast_done();
    } catch (e) {
      toast_failure_named(e);
    } finally {
      setBusyCell((current) => (current === key ? null : current));
    }
  };

  /** Everything one cell needs: its state, its menu and its actions. */
  const cell = (item: ListingItem, terminal: TerminalInfo, state: CellState) => {
    const key = pair_key(item.id, terminal.id);
    const installed = state.kind === 'installed' || state.kind === 'upgradable' ? state.item : null;
    return {
      state,
      open: openCell === key,
      busy: busyCell === key,
      onToggle: () => setOpenCell((c) => (c === key ? null : key)),
      onClose: () => setOpenCell((c) => (c === key ? null : c)),
      onInstall: () => void run(key, () => lib.install(item.id, terminal.id)),
      onUpdate: () => void run(key, () => lib.update(item.id, terminal.id)),
      onUninstall: () => void run(key, () => lib.uninstall(item.id, terminal.id)),
      onOpenDir: () => {
        setOpenCell(null);
        CommandApi.openPath(installed?.deployPath ?? '').catch(toast_failure_named);
      },
      onViewDetail: () => {
        setOpenCell(null);
        navigate(`${(item.deployTypes ?? []).includes('expert') ? '/ea/' : '/store/'}${item.id}`);
      },
    };
  };

  return {
    loading: manifestLoading && catalogue.length === 0,
    catalogue,
    terminals,
    rows,
    index,
    filters: { search, setSearch, platform, setPlatform, state: stateFilter, setState: setStateFilter },
    // The filters the rows were made with (the search as the rows follow it, not as typed).
    filterKey: JSON.stringify([deferredSearch.trim().toLowerCase(), platform, stateFilter]),
    refreshing,
    refresh,
    cell,
    goToTerminals: () => navigate('/terminals'),
  };
}
