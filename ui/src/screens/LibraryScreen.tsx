// Everything installed, grouped by terminal, with per-item health checks and repairs, and the way
// into updating everything at once.
import { ArrowUpCircle, Library, Store } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { useShallow } from 'zustand/react/shallow';

import { BulkUpgradeDialog } from '../components/installs/BulkUpgradeDialog';
import { toast_done } from '../components/installs/bits';
import { LibraryItemCard, type BusyMark, type LibraryAction } from '../components/installs/LibraryItemCard';
import { Button, EmptyState, Skeleton } from '../components/ui';
import { catalogue_lookup, group_by_terminal, index_by_id, index_by_pair, pair_key, terminal_heading } from '../installs/rules';
import { CommandApi } from '../lib/commands';
import type { LibraryItem, UpdateInfo } from '../lib/types';
import { useLibraryStore, useUnskippedUpdates } from '../stores/library';
import { useManifestStore } from '../stores/manifest';
import { useTerminalsStore } from '../stores/terminals';
import { toast_failure_named } from '../stores/toasts';

export function LibraryScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const items = useLibraryStore((s) => s.items);
  const updates = useLibraryStore((s) => s.updates);
  // "Upgrade all" runs what the sidebar's badge counts: the pending updates less the skipped ones.
  const pending = useUnskippedUpdates();
  const loading = useLibraryStore((s) => s.loading);
  const lib = useLibraryStore(
    useShallow((s) => ({ reload: s.reload, install: s.install, update: s.update, uninstall: s.uninstall })),
  );
  const manifest = useManifestStore((s) => s.manifest);
  const loadManifest = useManifestStore((s) => s.load);
  const terminals = useTerminalsStore((s) => s.terminals);
  // Until the first terminal list comes in, a group's heading waits for its name rather than showing
  // the terminal's id for a moment.
  const terminalsPending = useTerminalsStore((s) => s.lastScanAt === 0 && s.error === null);
  const [busy, setBusy] = useState<BusyMark | null>(null);
  const [checkCounter, setCheckCounter] = useState(0);
  const [bulk, setBulk] = useState<UpdateInfo[] | null>(null);

  const { reload } = lib;
  useEffect(() => {
    void reload();
    void loadManifest();
  }, [reload, loadManifest]);

  const catalogue = useMemo(() => catalogue_lookup(manifest?.indicators ?? []), [manifest]);
  const updateIndex = useMemo(() => index_by_pair(updates), [updates]);
  const terminalIndex = useMemo(() => index_by_id(terminals), [terminals]);
  const groups = useMemo(() => group_by_terminal(items), [items]);

  const act = async (kind: LibraryAction, item: LibraryItem) => {
    setBusy({ kind, indicatorId: item.indicatorId, terminalId: item.terminalId });
    try {
      if (kind === 'uninstall') {
        const kept = await lib.uninstall(item.indicatorId, item.terminalId);
        if (kept) toast_done('library.uninstall_kept_edits', { count: kept.files.length, backup: kept.backupId });
        else toast_done();
        return;
      }
      // A repair and a reinstall both install the same item into the same terminal again.
      const result =
        kind === 'update' ? await lib.update(item.indicatorId, item.terminalId) : await lib.install(item.indicatorId, item.terminalId);
      setCheckCounter((n) => n + 1);
      const kept = result?.keptEdits;
      const left = result?.keptInTerminal ?? [];
      if (left.length > 0) toast_done('library.update_left_edited', { count: left.length });
      if (kept) toast_done('library.update_kept_edits', { count: kept.files.length, backup: kept.backupId });
      else if (left.length === 0) toast_done(kind === 'repair' ? 'library.repair_done' : kind === 'reinstall' ? 'library.reinstall_done' : 'common.success');
    } catch (e) {
      toast_failure_named(e);
    } finally {
      setBusy(null);
    }
  };

  const open_dir = (item: LibraryItem) => {
    CommandApi.openPath(String(item.deployPath)).catch(toast_failure_named);
  };

  if (loading && items.length === 0) {
    return (
      <div className="mx-auto max-w-6xl space-y-4 px-6 py-6" data-testid="library-loading">
        <Skeleton className="h-8 w-48" />
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} className="h-52" />
          ))}
        </div>
      </div>
    );
  }

  if (items.length === 0) {
    return (
      <div className="mx-auto max-w-6xl px-6 py-6" data-testid="library-screen">
        <h1 className="text-xl font-semibold tracking-tight">{t('library.title')}</h1>
        <div className="zrv-card mt-5">
          <EmptyState
            icon={<Library size={28} />}
            title={t('library.empty_hint')}
            action={
              <Button onClick={() => navigate('/store')}>
                <Store size={15} aria-hidden />
                {t('library.go_store')}
              </Button>
            }
          />
        </div>
      </div>
    );
  }

  return (
    <div className="mx-auto max-w-6xl px-6 py-6" data-testid="library-screen">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h1 className="text-xl font-semibold tracking-tight">{t('library.title')}</h1>
          <p className="mt-1 text-[13px] text-[var(--zrv-text-muted)]">{t('library.maintenance_hint')}</p>
        </div>
        {pending.length > 0 && (
          <Button onClick={() => setBulk([...pending])} data-testid="library-upgrade-all">
            <ArrowUpCircle size={15} aria-hidden />
            {t('library.upgrade_all')} ({pending.length})
          </Button>
        )}
      </div>

      <div className="mt-5 space-y-5">
        {groups.map((group) => {
          const terminal = terminalIndex.get(group.terminalId);
          return (
            <section key={group.terminalId} className="zrv-card p-4" data-testid="library-group" data-terminal-id={group.terminalId}>
              <div className="mb-3 flex items-center justify-between gap-3">
                <h2 className="min-w-0 truncate text-[15px] font-semibold" title={terminal?.installPath ?? group.terminalId}>
                  {!terminal && terminalsPending ? (
                    <span
                      aria-hidden="true"
                      className="inline-block h-4 w-40 animate-pulse rounded-md bg-[var(--zrv-bg-hover)] align-middle"
                    />
                  ) : (
                    terminal_heading(terminal, group.terminalId)
                  )}
                </h2>
                <span className="shrink-0 text-[12px] text-[var(--zrv-text-muted)]">
                  {t('library.installed_count', { count: group.items.length })}
                </span>
              </div>
              <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
                {/* A card stands for the item on its terminal whatever its version: an update or reinstall
                    redraws it in place, and the keyboard focus stays on it. */}
                {group.items.map((item) => (
                  <LibraryItemCard
                    key={pair_key(item.indicatorId, item.terminalId)}
                    item={item}
                    name={catalogue.name(item.indicatorId)}
                    catalogue={catalogue.item(item.indicatorId)}
                    terminal={terminal}
                    update={updateIndex.get(pair_key(item.indicatorId, item.terminalId))}
                    busy={busy}
                    checkCounter={checkCounter}
                    onUpdate={() => void act('update', item)}
                    onRepair={() => void act('repair', item)}
                    onReinstall={() => void act('reinstall', item)}
                    onOpenDir={() => open_dir(item)}
                    onUninstall={() => void act('uninstall', item)}
                  />
                ))}
              </div>
            </section>
          );
        })}
      </div>

      <BulkUpgradeDialog
        open={bulk !== null}
        onOpenChange={(open) => !open && setBulk(null)}
        updates={bulk ?? []}
        onAllDone={() => setCheckCounter((n) => n + 1)}
      />
    </div>
  );
}
