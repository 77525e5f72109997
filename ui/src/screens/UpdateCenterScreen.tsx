// Every pending update, one row per item and terminal: update it, read what changed, or skip the
// catalogue's current version until a newer one comes.
import { ArrowUpCircle, CheckCircle2, Eye, EyeOff, RefreshCw } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { BulkUpgradeDialog } from '../components/installs/BulkUpgradeDialog';
import { toast_done } from '../components/installs/bits';
import { UpdateRow } from '../components/installs/UpdateRow';
import { WhatsNewDialog } from '../components/installs/WhatsNewDialog';
import { Button, EmptyState, Skeleton } from '../components/ui';
import { error_title } from '../i18n';
import { index_by_pair, pair_key, update_rows, type UpdateRowData } from '../installs/rules';
import { CommandApi } from '../lib/commands';
import { normalize_error } from '../lib/errors';
import type { UpdateInfo } from '../lib/types';
import { useLibraryStore } from '../stores/library';
import { useManifestStore } from '../stores/manifest';
import { skip_test_of, skip_update, unskip_update, useSkippedMap } from '../stores/skipped_updates';
import { useTerminalsStore } from '../stores/terminals';
import { toast_failure_named } from '../stores/toasts';

export function UpdateCenterScreen() {
  const { t } = useTranslation();
  const updates = useLibraryStore((s) => s.updates);
  const items = useLibraryStore((s) => s.items);
  const loading = useLibraryStore((s) => s.loading);
  const manifest = useManifestStore((s) => s.manifest);
  const terminals = useTerminalsStore((s) => s.terminals);
  // Redraw on every skip change, also one made in another window.
  const skippedMap = useSkippedMap();
  const [showSkipped, setShowSkipped] = useState(false);
  const [busyKey, setBusyKey] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [changelogKey, setChangelogKey] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [bulk, setBulk] = useState<UpdateInfo[] | null>(null);

  useEffect(() => {
    const lib = useLibraryStore.getState();
    void lib.load();
    void lib.checkUpdates();
    void useManifestStore.getState().load();
    void useTerminalsStore.getState().scan();
  }, []);

  const rows = useMemo(
    () => update_rows(updates, manifest?.indicators ?? [], items, terminals, skip_test_of(skippedMap)),
    [updates, manifest, items, terminals, skippedMap],
  );
  const installed = useMemo(() => index_by_pair(items), [items]);
  const skippedCount = rows.filter((r) => r.skipped).length;
  const visible = showSkipped ? rows : rows.filter((r) => !r.skipped);
  const changelogRow = rows.find((r) => r.key === changelogKey);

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
      await Promise.all([
        useManifestStore.getState().load(true),
        useLibraryStore.getState().load(),
        useTerminalsStore.getState().scan(),
      ]);
      await useLibraryStore.getState().checkUpdates();
    } finally {
      setRefreshing(false);
    }
  };

  const upgrade = async (row: UpdateRowData) => {
    setBusyKey(row.key);
    set_error(row.key, null);
    try {
      await CommandApi.updateIndicator(row.indicatorId, row.terminalId);
      const lib = useLibraryStore.getState();
      await Promise.all([lib.load(), lib.checkUpdates()]);
      toast_done();
    } catch (e) {
      const f = normalize_error(e);
      set_error(row.key, error_title(f.code, f.message));
      toast_failure_named(f);
    } finally {
      setBusyKey(null);
    }
  };

  const skip = (row: UpdateRowData) => {
    skip_update(row.indicatorId, row.terminalId, row.latestVersionCode);
    toast_done('upgrades.skipped_toast', { version: row.latestVersion });
  };
  const unskip = (row: UpdateRowData) => {
    unskip_update(row.indicatorId, row.terminalId);
    toast_done('upgrades.unskipped_toast');
  };

  const upgrade_all = () => {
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

  const header = (
    <div className="flex flex-wrap items-start justify-between gap-3">
      <div className="min-w-0">
        <h1 className="text-xl font-semibold tracking-tight">{t('upgrades.title')}</h1>
        <p className="mt-1 text-[13px] text-[var(--zrv-text-secondary)]" data-testid="upgrades-subtitle">
          {rows.length === 0
            ? t('upgrades.subtitle_empty')
            : t('upgrades.subtitle_count', {
                visible: showSkipped ? rows.length : rows.length - skippedCount,
                total: rows.length,
                skipped: skippedCount,
              })}
        </p>
        {rows.length > 0 && <p className="mt-0.5 text-[12px] text-[var(--zrv-text-muted)]">{t('upgrades.backup_hint')}</p>}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        {skippedCount > 0 && (
          <Button
            variant="ghost"
            onClick={() => setShowSkipped((v) => !v)}
            title={showSkipped ? t('upgrades.hide_skipped') : t('upgrades.show_skipped')}
            data-testid="upgrades-toggle-skipped"
          >
            {showSkipped ? <EyeOff size={15} aria-hidden /> : <Eye size={15} aria-hidden />}
            {showSkipped ? t('upgrades.hide_skipped') : t('upgrades.show_skipped_with_count', { count: skippedCount })}
          </Button>
        )}
        <Button variant="secondary" disabled={refreshing} onClick={() => void refresh()} data-testid="upgrades-refresh">
          <RefreshCw size={15} className={refreshing ? 'animate-spin' : undefined} aria-hidden />
          {t('common.refresh')}
        </Button>
        {rows.length > 0 && (
          <Button onClick={upgrade_all} data-testid="upgrades-upgrade-all">
            <ArrowUpCircle size={15} aria-hidden />
            {t('upgrades.upgrade_all')}
          </Button>
        )}
      </div>
    </div>
  );

  let body;
  if (loading && rows.length === 0) {
    body = [0, 1, 2].map((i) => <Skeleton key={i} className="h-28" />);
  } else if (rows.length === 0) {
    body = (
      <div className="zrv-card">
        <EmptyState
          icon={<CheckCircle2 size={28} />}
          title={t('upgrades.empty_title')}
          description={t('upgrades.empty_description')}
        />
      </div>
    );
  } else if (visible.length === 0) {
    body = (
      <div className="zrv-card">
        <EmptyState
          icon={<EyeOff size={28} />}
          title={t('upgrades.all_skipped_title')}
          description={t('upgrades.all_skipped_description')}
        />
      </div>
    );
  } else {
    body = visible.map((row) => (
      <UpdateRow
        key={row.key}
        row={row}
        busy={busyKey === row.key}
        error={errors[row.key] ?? null}
        onUpgrade={() => void upgrade(row)}
        onSkip={() => skip(row)}
        onUnskip={() => unskip(row)}
        onShowChangelog={() => setChangelogKey(row.key)}
      />
    ));
  }

  return (
    <div className="mx-auto max-w-5xl px-6 py-6" data-testid="upgrades-screen">
      {header}
      <div className="mt-5 space-y-3">{body}</div>

      <WhatsNewDialog
        open={changelogRow !== undefined}
        onOpenChange={(open) => !open && setChangelogKey(null)}
        item={changelogRow?.indicator}
        currentVersion={changelogRow?.currentVersion}
        currentVersionCode={
          changelogRow ? installed.get(pair_key(changelogRow.indicatorId, changelogRow.terminalId))?.versionCode : undefined
        }
        onUpgrade={
          changelogRow
            ? () => {
                setChangelogKey(null);
                void upgrade(changelogRow);
              }
            : undefined
        }
        onSkip={
          changelogRow
            ? () => {
                skip(changelogRow);
                setChangelogKey(null);
              }
            : undefined
        }
      />

      <BulkUpgradeDialog
        open={bulk !== null}
        onOpenChange={(open) => !open && setBulk(null)}
        updates={bulk ?? []}
        onAllDone={() => {
          setErrors({});
          const lib = useLibraryStore.getState();
          void lib.load();
          void lib.checkUpdates();
        }}
      />
    </div>
  );
}
