// The start screen: a greeting, the toolbox's state in three numbers, recent installs, the
// catalogue's announcements and the support contact.
import {
  ArrowRight,
  CircleArrowUp,
  History,
  Megaphone,
  MessageCircle,
  Monitor,
  Package,
  RefreshCw,
  Store,
  type LucideIcon,
} from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';

import { Badge, Button, Card, CardTitle, cx } from '../components/ui';
import { format_datetime, locale_collator } from '../lib/format';
import { first_screen_painted } from '../lib/startup';
import { useAccountStore } from '../stores/account';
import { useLibraryStore, useUnskippedUpdates } from '../stores/library';
import { useManifestStore } from '../stores/manifest';
import { useTerminalsStore } from '../stores/terminals';
import {
  ANNOUNCEMENT_LIMIT,
  announcement_badge,
  clock,
  greeting_key,
  recent_installs,
} from './dashboard/model';

type Tone = 'accent' | 'success' | 'warning' | 'muted';

const TONE_TILES: Record<Tone, string> = {
  accent: 'bg-[var(--zrv-accent-bg)] text-[var(--zrv-accent)]',
  success: 'bg-[color-mix(in_srgb,var(--zrv-success)_14%,transparent)] text-[var(--zrv-success)]',
  warning: 'bg-[color-mix(in_srgb,var(--zrv-warning)_16%,transparent)] text-[var(--zrv-warning)]',
  muted: 'bg-[var(--zrv-bg-hover)] text-[var(--zrv-text-muted)]',
};

function KpiCard({
  icon: Icon,
  tone,
  label,
  primary,
  secondary,
  to,
  badge,
  testId,
}: {
  icon: LucideIcon;
  tone: Tone;
  label: string;
  primary: string;
  secondary: string;
  to: string;
  badge: boolean;
  testId: string;
}) {
  return (
    <Link to={to} className="zrv-card zrv-card-hover flex items-center gap-4 p-4" data-testid={testId}>
      <span className={cx('relative flex h-11 w-11 shrink-0 items-center justify-center rounded-xl', TONE_TILES[tone])}>
        <Icon size={20} />
        {badge && (
          <span className="absolute -right-0.5 -top-0.5 h-2.5 w-2.5 rounded-full border-2 border-[var(--zrv-bg-surface)] bg-[var(--zrv-danger)]" />
        )}
      </span>
      <span className="min-w-0">
        <span className="block truncate text-[12px] text-[var(--zrv-text-muted)]">{label}</span>
        <span className="block text-2xl font-semibold tabular-nums leading-8" data-testid={`${testId}-value`}>
          {primary}
        </span>
        <span className="block truncate text-[12px] text-[var(--zrv-text-secondary)]">{secondary}</span>
      </span>
    </Link>
  );
}

export function DashboardScreen() {
  const { t, i18n } = useTranslation();
  const items = useLibraryStore((s) => s.items);
  const reloadLibrary = useLibraryStore((s) => s.reload);
  const checkUpdates = useLibraryStore((s) => s.checkUpdates);
  const terminals = useTerminalsStore((s) => s.terminals);
  // Until the first scan has answered there is no count to show, only a stand-in for one.
  const scanned = useTerminalsStore((s) => s.lastScanAt > 0 || s.error !== null);
  const scan = useTerminalsStore((s) => s.scan);
  const manifest = useManifestStore((s) => s.manifest);
  const loadManifest = useManifestStore((s) => s.load);
  const user = useAccountStore((s) => s.user);
  // Skipped updates do not count; a skip or an unskip redraws the counts.
  const upgradable = useUnskippedUpdates().length;

  useEffect(() => {
    // The first screen is painted before these go out; later visits have long been past that paint.
    let gone = false;
    void first_screen_painted().then(() => {
      if (gone) return;
      void reloadLibrary();
      void loadManifest();
      void scan();
    });
    return () => {
      gone = true;
    };
  }, [reloadLibrary, loadManifest, scan]);

  const indicators = manifest?.indicators ?? [];
  const running = terminals.filter((x) => x.isRunning).length;
  const recent = recent_installs(items, locale_collator(i18n.language));
  const names = new Map(indicators.map((i) => [i.id, i.nameZh]));
  const name = user?.nickname || user?.username || t('dashboard.guest_name');
  const announcements = (manifest?.announcements ?? []).slice(0, ANNOUNCEMENT_LIMIT);

  return (
    <div className="mx-auto max-w-7xl space-y-4 px-6 py-6" data-testid="dashboard">
      <Card className="flex flex-wrap items-center gap-4 p-5">
        <div className="min-w-0 flex-1">
          <h1 className="text-xl font-semibold tracking-tight" data-testid="greeting">
            {t(greeting_key(clock.hour()))}，{name} <span aria-hidden="true">👋</span>
          </h1>
          <p className="mt-1 text-[13px] text-[var(--zrv-text-secondary)]" data-testid="installed-summary">
            {t('dashboard.installed_summary', { total: items.length, upgradable })}
          </p>
        </div>
        <div className="flex gap-2">
          <Button variant="secondary" onClick={() => void checkUpdates()}>
            <RefreshCw size={14} />
            {t('dashboard.check_updates')}
          </Button>
          <Button asChild>
            <Link to="/store">
              <Store size={14} />
              {t('nav.store')}
            </Link>
          </Button>
        </div>
      </Card>

      <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
        <KpiCard
          icon={Monitor}
          tone="accent"
          label={t('dashboard.kpi_terminals')}
          primary={scanned ? `${running} / ${terminals.length}` : '— / —'}
          secondary={t('dashboard.kpi_terminals_running')}
          to="/terminals"
          badge={false}
          testId="kpi-terminals"
        />
        <KpiCard
          icon={Package}
          tone="success"
          label={t('dashboard.kpi_installed')}
          primary={String(items.length)}
          secondary={t('dashboard.kpi_installed_total')}
          to="/library"
          badge={false}
          testId="kpi-installed"
        />
        <KpiCard
          icon={CircleArrowUp}
          tone={upgradable > 0 ? 'warning' : 'muted'}
          label={t('dashboard.kpi_upgrades')}
          primary={String(upgradable)}
          secondary={t(upgradable > 0 ? 'dashboard.kpi_upgrades_pending' : 'dashboard.kpi_upgrades_clean')}
          to="/upgrades"
          badge={upgradable > 0}
          testId="kpi-upgrades"
        />
      </div>

      <div className="grid grid-cols-1 gap-4 xl:grid-cols-2">
        <Card data-testid="recent-activity">
          <div className="mb-3 flex items-center gap-2">
            <History size={16} className="text-[var(--zrv-text-muted)]" />
            <CardTitle className="flex-1">{t('dashboard.recent_activity')}</CardTitle>
            <Link to="/backups" className="inline-flex items-center gap-1 text-[12px] text-[var(--zrv-accent)] hover:underline">
              {t('dashboard.go_backups')}
              <ArrowRight size={12} />
            </Link>
          </div>
          {recent.length === 0 ? (
            <p className="py-8 text-center text-[13px] text-[var(--zrv-text-muted)]">{t('dashboard.no_activity')}</p>
          ) : (
            <ol className="relative ml-1.5 border-l border-[var(--zrv-border-subtle)]">
              {recent.map((it) => {
                const term = terminals.find((x) => x.id === it.terminalId);
                return (
                  <li key={it.id} className="relative pb-3 pl-5 last:pb-0" data-testid="activity-item">
                    <span className="absolute -left-[5px] top-1.5 h-2 w-2 rounded-full bg-[var(--zrv-success)]" />
                    <div className="truncate text-[13px] font-medium">
                      {t('dashboard.activity_installed', { name: names.get(it.indicatorId) ?? it.indicatorId, version: it.version })}
                    </div>
                    <div className="truncate text-[12px] text-[var(--zrv-text-muted)]">
                      {format_datetime(it.installedAt)}
                      {term ? ` · ${term.broker || term.platform}` : ''}
                    </div>
                  </li>
                );
              })}
            </ol>
          )}
        </Card>

        <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
          <Card data-testid="announcements">
            <div className="mb-3 flex items-center gap-2">
              <Megaphone size={16} className="text-[var(--zrv-text-muted)]" />
              <CardTitle>{t('dashboard.announcements')}</CardTitle>
            </div>
            {announcements.length === 0 ? (
              <p className="py-6 text-center text-[13px] text-[var(--zrv-text-muted)]">{t('common.empty')}</p>
            ) : (
              <ul className="space-y-3">
                {announcements.map((a) => {
                  const [tone, text] = announcement_badge(a.level);
                  return (
                    <li key={a.id} data-testid="announcement">
                      <div className="flex items-center gap-2">
                        <Badge tone={tone}>{text}</Badge>
                        <span className="truncate text-[11px] text-[var(--zrv-text-muted)]">{a.startsAt}</span>
                      </div>
                      <div className="mt-1 line-clamp-2 text-[13px]" title={a.title}>
                        {a.title}
                      </div>
                    </li>
                  );
                })}
              </ul>
            )}
          </Card>

          <Card className="flex flex-col" data-testid="support-card">
            <div className="mb-2 flex items-center gap-2">
              <MessageCircle size={16} className="text-[var(--zrv-success)]" />
              <CardTitle>{t('dashboard.wechat_title')}</CardTitle>
            </div>
            <p className="text-[12px] text-[var(--zrv-text-secondary)]">{t('dashboard.wechat_desc')}</p>
            <div className="mx-auto mt-3 w-full max-w-[172px] rounded-lg bg-white p-2">
              <img src="/wechat-tovrin.png" alt={t('dashboard.wechat_qr_alt')} loading="lazy" className="aspect-square w-full" />
            </div>
            <p className="mt-2 text-center text-[11px] text-[var(--zrv-text-muted)]">{t('dashboard.wechat_hint')}</p>
          </Card>
        </div>
      </div>
    </div>
  );
}
