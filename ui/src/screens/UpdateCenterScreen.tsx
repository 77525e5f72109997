// Every pending update, one row per item and terminal: update it, read what changed, or skip the
// catalogue's current version until a newer one comes.
import { ArrowUpCircle, CheckCircle2, Eye, EyeOff, RefreshCw } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { BulkUpgradeDialog } from '../components/installs/BulkUpgradeDialog';
import { UpdateRow } from '../components/installs/UpdateRow';
import { WhatsNewDialog } from '../components/installs/WhatsNewDialog';
import { Button, EmptyState, Skeleton } from '../components/ui';
import { useUpdateCenter } from '../installs/use_update_center';

export function UpdateCenterScreen() {
  const { t } = useTranslation();
  const {
    rows,
    visible,
    skippedCount,
    loading,
    showSkipped,
    toggleShowSkipped,
    busyKey,
    refreshing,
    errors,
    refresh,
    upgrade,
    canSkip,
    skip,
    unskip,
    upgradeAll,
    changelog,
    bulk,
  } = useUpdateCenter();
  const changelogRow = changelog.row;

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
            onClick={toggleShowSkipped}
            title={showSkipped ? t('upgrades.hide_skipped') : t('upgrades.show_skipped')}
            data-testid="upgrades-toggle-skipped"
          >
            {showSkipped ? <EyeOff size={15} aria-hidden /> : <Eye size={15} aria-hidden />}
            {showSkipped ? t('upgrades.hide_skipped') : t('upgrades.show_skipped_with_count', { count: skippedCount })}
          </Button>
        )}
        <Button variant="secondary" busy={refreshing} onClick={() => void refresh()} data-testid="upgrades-refresh">
          <RefreshCw size={15} className={refreshing ? 'animate-spin' : undefined} aria-hidden />
          {t('common.refresh')}
        </Button>
        {rows.length > 0 && (
          <Button onClick={upgradeAll} data-testid="upgrades-upgrade-all">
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
        onSkip={canSkip ? () => skip(row) : undefined}
        onUnskip={() => unskip(row)}
        onShowChangelog={() => changelog.open(row)}
      />
    ));
  }

  return (
    <div className="mx-auto max-w-5xl px-6 py-6" data-testid="upgrades-screen">
      {header}
      <div className="mt-5 space-y-3">{body}</div>

      <WhatsNewDialog
        open={changelogRow !== undefined}
        onOpenChange={(open) => !open && changelog.close()}
        item={changelogRow?.indicator}
        currentVersion={changelogRow?.currentVersion}
        currentVersionCode={changelog.versionCode}
        onUpgrade={
          changelogRow
            ? () => {
                changelog.close();
                void upgrade(changelogRow);
              }
            : undefined
        }
        onSkip={
          changelogRow
            ? () => {
                skip(changelogRow);
                changelog.close();
              }
            : undefined
        }
      />

      <BulkUpgradeDialog
        open={bulk.updates !== null}
        onOpenChange={(open) => !open && bulk.close()}
        updates={bulk.updates ?? []}
        onAllDone={bulk.done}
      />
    </div>
  );
}
