// One catalogue item: header, facts, overview, package specs and changelog, and its install buttons.
import { ArrowLeft, Copy, Download, Star } from 'lucide-react';
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, useParams } from 'react-router';
import { toast } from 'sonner';

import { useLibraryCounts } from '../catalog/hooks';
import { download_count_of, install_platforms, list_path_for_item, package_map, tier_group } from '../catalog/rules';
import { changelog_records, overview_summary, screenshot_images, type ChangeType } from '../catalog/text';
import { InstallDialog } from '../components/catalog/InstallDialog';
import { ItemThumb } from '../components/catalog/ItemThumb';
import { MarkdownView } from '../components/catalog/MarkdownView';
import { ScreenshotGallery } from '../components/catalog/ScreenshotGallery';
import { Chip } from '../components/catalog/StoreCard';
import { TierBadge } from '../components/catalog/TierBadge';
import { Badge, Button, Card, Skeleton, cx, type BadgeTone } from '../components/ui';
import { CommandApi } from '../lib/commands';
import { format_bytes } from '../lib/format';
import type { IndicatorSummary } from '../lib/types';

type Tab = 'overview' | 'specs' | 'changelog';
const TABS: Tab[] = ['overview', 'specs', 'changelog'];

/** A digest short enough to read: the first ten and last six characters of a long one. */
export function short_digest(digest: string): string {
  if (digest === '') return '—';
  return digest.length <= 20 ? digest : `${digest.slice(0, 10)}…${digest.slice(-6)}`;
}

const TYPE_BADGES: Record<ChangeType, [string, BadgeTone]> = {
  feature: ['新增', 'success'],
  fix: ['修复', 'danger'],
  improvement: ['优化', 'accent'],
};

function Fact({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="min-w-0 rounded-lg bg-[var(--zrv-bg-hover)] px-3 py-2.5">
      <div className="text-[11px] text-[var(--zrv-text-muted)]">{label}</div>
      <div className="mt-0.5 truncate text-[14px] font-semibold">{value}</div>
    </div>
  );
}

function Overview({ item }: { item: IndicatorSummary }) {
  const { t } = useTranslation();
  const summary = useMemo(() => overview_summary(item), [item]);
  const images = useMemo(() => screenshot_images(item), [item]);
  return (
    <div className="space-y-6">
      {summary ? (
        <MarkdownView source={summary} />
      ) : (
        <p className="text-[13px] text-[var(--zrv-text-muted)]">{t('store.detail_no_desc')}</p>
      )}
      <ScreenshotGallery images={images} name={item.nameZh} />
      {item.tags.length > 0 && (
        <section>
          <h3 className="mb-2 text-[15px] font-semibold">{t('store.detail_tags')}</h3>
          <div className="flex flex-wrap gap-1.5">
            {item.tags.map((tag) => (
              <Badge key={tag}>{tag}</Badge>
            ))}
          </div>
        </section>
      )}
    </div>
  );
}

function Specs({ item }: { item: IndicatorSummary }) {
  const { t } = useTranslation();
  const packages = Object.entries(package_map(item.packages));
  if (packages.length === 0) return <p className="text-[13px] text-[var(--zrv-text-muted)]">{t('store.detail_no_packages')}</p>;
  const copy = async (digest: string) => {
    try {
      await navigator.clipboard.writeText(digest);
      toast.success(t('common.copied'));
    } catch {
      toast.error(t('common.error'));
    }
  };
  return (
    <div className="grid gap-4 lg:grid-cols-2">
      {packages.map(([key, pkg]) => {
        const size = Number(pkg?.sizeBytes ?? 0);
        const sha = typeof pkg?.sha256 === 'string' ? pkg.sha256 : '';
        const minBuild = Number(pkg?.minBuild ?? 0);
        const extractTo = typeof pkg?.extractTo === 'string' ? pkg.extractTo : '';
        const rows: Array<[string, ReactNode]> = [[t('store.detail_size'), format_bytes(size)]];
        if (minBuild) rows.push([t('store.detail_min_build'), String(minBuild)]);
        if (extractTo) rows.push([t('store.detail_extract_to'), <code className="break-all font-mono text-[12px]">{extractTo}</code>]);
        rows.push([
          'SHA-256',
          <span className="flex items-center gap-1.5">
            <code className="font-mono text-[12px]" data-testid="sha-short">{short_digest(sha)}</code>
            <Button variant="ghost" size="icon" className="h-6 w-6" title={t('store.detail_copy_sha')} aria-label={t('a11y.copy_sha')} onClick={() => void copy(sha)}>
              <Copy size={13} />
            </Button>
          </span>,
        ]);
        return (
          <div key={key} className="rounded-lg border border-[var(--zrv-border-subtle)] p-4" data-testid="package-block">
            <div className="mb-3 flex items-center gap-2">
              <Badge tone="accent">{key}</Badge>
              <h3 className="min-w-0 flex-1 truncate text-[14px] font-semibold">
                {key} {t('store.detail_package')}
              </h3>
              <span className="text-[12px] text-[var(--zrv-text-muted)]">{format_bytes(size)}</span>
            </div>
            <dl className="space-y-2 text-[13px]">
              {rows.map(([label, value]) => (
                <div key={label} className="flex items-start gap-3">
                  <dt className="w-24 shrink-0 text-[var(--zrv-text-muted)]">{label}</dt>
                  <dd className="min-w-0 flex-1">{value}</dd>
                </div>
              ))}
            </dl>
          </div>
        );
      })}
    </div>
  );
}

function Changelog({ item }: { item: IndicatorSummary }) {
  const { t } = useTranslation();
  const records = useMemo(() => changelog_records(item), [item]);
  if (records.length === 0) return <p className="text-[13px] text-[var(--zrv-text-muted)]">{t('store.detail_no_changelog')}</p>;
  return (
    <ol className="relative ml-2 border-l border-[var(--zrv-border-default)]">
      {records.map((r, i) => {
        const [label, tone] = TYPE_BADGES[r.type];
        return (
          <li key={`${r.version}-${i}`} className="relative pb-6 pl-6 last:pb-0" data-testid="changelog-record">
            <span
              className={cx(
                'absolute -left-[6px] top-1.5 h-[11px] w-[11px] rounded-full border-2 border-[var(--zrv-bg-surface)]',
                i === 0 ? 'bg-[var(--zrv-accent)]' : 'bg-[var(--zrv-border-strong)]',
              )}
            />
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-[15px] font-semibold">{r.version}</span>
              {i === 0 && <Badge tone="accent">{t('store.detail_latest')}</Badge>}
              <Badge tone={tone}>{label}</Badge>
              <span className="text-[12px] text-[var(--zrv-text-muted)]">{r.date}</span>
            </div>
            <div className="mt-1 text-[13px] font-medium">{r.title}</div>
            <ul className="mt-1.5 list-disc space-y-1 pl-5 text-[13px] text-[var(--zrv-text-secondary)]">
              {r.items.map((text) => (
                <li key={text} className="break-words">
                  {text}
                </li>
              ))}
            </ul>
          </li>
        );
      })}
    </ol>
  );
}

function DetailSkeleton() {
  return (
    <div className="mx-auto max-w-6xl px-6 py-6" data-testid="detail-loading">
      <Skeleton className="mb-5 h-4 w-20" />
      <div className="flex gap-5">
        <Skeleton className="aspect-[16/10] w-64" />
        <div className="flex-1 space-y-3">
          <Skeleton className="h-7 w-1/2" />
          <Skeleton className="h-4 w-1/3" />
          <Skeleton className="h-4 w-2/3" />
          <Skeleton className="h-10 w-48" />
        </div>
      </div>
      <div className="mt-6 grid grid-cols-5 gap-3">
        {Array.from({ length: 5 }, (_, i) => (
          <Skeleton key={i} className="h-14" />
        ))}
      </div>
      <Skeleton className="mt-6 h-64 w-full" />
    </div>
  );
}

function Detail({ id }: { id: string }) {
  const { t, i18n } = useTranslation();
  const counts = useLibraryCounts();
  const [detail, setDetail] = useState<IndicatorSummary | null>(null);
  const [loading, setLoading] = useState(true);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [preferred, setPreferred] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('overview');

  useEffect(() => {
    if (!id) {
      setLoading(false);
      return;
    }
    // A reply for an id that is no longer shown is dropped.
    let current = true;
    CommandApi.getIndicatorDetail(id)
      .then((reply) => current && setDetail(reply))
      .catch((e: unknown) => {
        if (!current) return;
        const f = (e ?? {}) as { code?: unknown; message?: unknown };
        toast.error(typeof f.code === 'string' && f.code ? f.code : 'ERROR', {
          description: typeof f.message === 'string' ? f.message : String(e),
        });
      })
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [id]);

  if (loading) return <DetailSkeleton />;
  if (!detail) {
    return (
      <div className="mx-auto max-w-6xl px-6 py-6" data-testid="detail-empty">
        <Link to="/store" className="text-[13px] text-[var(--zrv-accent)] hover:underline">
          ← {t('common.back')}
        </Link>
        <p className="mt-6 text-[14px] text-[var(--zrv-text-muted)]">{t('common.empty')}</p>
      </div>
    );
  }

  const item = detail;
  const platforms = install_platforms(item);
  const open = (platform: string) => {
    setPreferred(platform);
    setDialogOpen(true);
  };
  const largest = Math.max(0, ...Object.values(package_map(item.packages)).map((p) => Number(p?.sizeBytes ?? 0) || 0));
  // Texts of the catalogue may be of any length: each is cut with an ellipsis and shown whole as its
  // tooltip, and the separator trails its item, so a wrapped line never begins with one.
  const meta: Array<[ReactNode, string | undefined]> = [
    [item.author || '—', item.author || undefined],
    [item.publishDate || '—', undefined],
    [
      <>
        <Star size={12} className="shrink-0 fill-amber-400 text-amber-400" aria-hidden />
        {(item.rating ?? 0).toFixed(1)}
      </>,
      undefined,
    ],
  ];
  if (item.category) meta.push([item.category, item.category]);

  return (
    <div className="mx-auto max-w-6xl px-6 py-6" data-testid="detail-screen" data-item-id={item.id}>
      <Link
        to={list_path_for_item(item)}
        className="inline-flex items-center gap-1 text-[13px] text-[var(--zrv-text-secondary)] hover:text-[var(--zrv-accent)]"
        data-testid="detail-back"
      >
        <ArrowLeft size={14} />
        {t('common.back')}
      </Link>

      <Card className="mt-4 flex flex-col gap-5 md:flex-row">
        <ItemThumb url={item.thumbnailUrl} name={item.nameZh} className="aspect-[16/10] w-full shrink-0 rounded-lg md:w-64">
          <TierBadge tier={tier_group(item)} className="absolute right-2 top-2 shadow-sm" />
        </ItemThumb>
        <div className="flex min-w-0 flex-1 flex-col">
          <h1 className="text-xl font-semibold tracking-tight [overflow-wrap:anywhere]">{item.nameZh}</h1>
          {item.nameEn && (
            <div className="text-[13px] text-[var(--zrv-text-muted)] [overflow-wrap:anywhere]" data-testid="detail-name-en">
              {item.nameEn}
            </div>
          )}
          <div className="mt-2 flex flex-wrap items-center gap-x-2 text-[13px] text-[var(--zrv-text-secondary)]" data-testid="detail-meta">
            {meta.map(([m, whole], i) => (
              <span key={i} className="inline-flex min-w-0 max-w-full items-center gap-2">
                <span
                  className={cx('min-w-0', typeof m === 'string' ? 'truncate' : 'inline-flex items-center gap-1')}
                  title={whole}
                >
                  {m}
                </span>
                {i < meta.length - 1 && (
                  <span aria-hidden className="shrink-0 text-[var(--zrv-text-disabled)]" data-testid="meta-separator">
                    ·
                  </span>
                )}
              </span>
            ))}
          </div>
          <div className="mt-3 flex flex-wrap gap-1.5">
            {item.platforms.map((p) => (
              <Badge key={p} tone="accent">
                {p}
              </Badge>
            ))}
            {item.tags.slice(0, 6).map((tag) => (
              <Chip key={tag}>{tag}</Chip>
            ))}
          </div>
          <div className="mt-auto flex flex-wrap gap-2 pt-4" data-testid="detail-install">
            {platforms.length === 0 ? (
              <Button size="lg" onClick={() => open('MT4')}>
                <Download size={16} />
                {t('common.install')}
              </Button>
            ) : (
              platforms.map((p, i) => (
                <Button key={p} size="lg" variant={i === 0 ? 'primary' : 'secondary'} onClick={() => open(p)}>
                  <Download size={16} />
                  {t('store.install_platform_version', { platform: p })}
                </Button>
              ))
            )}
          </div>
        </div>
      </Card>

      <div className="mt-4 grid grid-cols-2 gap-3 md:grid-cols-5" data-testid="detail-facts">
        <Fact label={t('store.detail_version')} value={`v${item.version}`} />
        <Fact label={t('store.detail_platforms')} value={item.platforms.join(' / ') || '—'} />
        <Fact label={t('store.detail_size')} value={largest > 0 ? format_bytes(largest) : '—'} />
        <Fact label={t('store.detail_downloads')} value={download_count_of(item, counts).toLocaleString(i18n.language)} />
        <Fact label={t('store.detail_updated')} value={item.publishDate || '—'} />
      </div>

      <Card className="mt-4 p-0">
        <div role="tablist" className="flex gap-1 border-b border-[var(--zrv-border-subtle)] px-3">
          {TABS.map((key) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={tab === key}
              onClick={() => setTab(key)}
              className={cx(
                '-mb-px border-b-2 px-3 py-2.5 text-[13px] font-medium transition-colors',
                tab === key
                  ? 'border-[var(--zrv-accent)] text-[var(--zrv-accent)]'
                  : 'border-transparent text-[var(--zrv-text-muted)] hover:text-[var(--zrv-text-primary)]',
              )}
            >
              {t(`store.detail_${key}`)}
            </button>
          ))}
        </div>
        <div role="tabpanel" className="p-5" data-testid={`tab-${tab}`}>
          {tab === 'overview' && <Overview item={item} />}
          {tab === 'specs' && <Specs item={item} />}
          {tab === 'changelog' && <Changelog item={item} />}
        </div>
      </Card>

      <InstallDialog
        open={dialogOpen}
        onOpenChange={(o) => {
          setDialogOpen(o);
          if (!o) setPreferred(null);
        }}
        item={item}
        preferredPlatform={preferred}
      />
    </div>
  );
}

/** Every change of the route id starts over: the detail is cleared and fetched again. */
export function StoreDetailScreen() {
  const { id = '' } = useParams();
  return <Detail key={id} id={id} />;
}
