// What changed in an item since the installed version, from the catalogue's changelog entries, with
// a plain fallback text when the catalogue has none.
import { AlertTriangle, ExternalLink, Sparkles } from 'lucide-react';
import { Fragment } from 'react';
import { useTranslation } from 'react-i18next';

import { content_language } from '../../i18n';
import { text_blocks, whats_new_entries, whats_new_fallback, type InlineSpan } from '../../installs/rules';
import { CommandApi } from '../../lib/commands';
import type { IndicatorSummary } from '../../lib/types';
import { Badge, Button, Modal } from '../ui';

/** A line's `code` and **bold** parts; everything else stays plain text. */
export function Inline({ spans }: { spans: InlineSpan[] }) {
  return (
    <>
      {spans.map((s, i) =>
        s.kind === 'code' ? (
          <code key={i} className="rounded bg-[var(--zrv-bg-hover)] px-1 py-0.5 font-mono text-[0.9em]">
            {s.text}
          </code>
        ) : s.kind === 'bold' ? (
          <strong key={i} className="font-semibold text-[var(--zrv-text-primary)]">
            {s.text}
          </strong>
        ) : (
          <Fragment key={i}>{s.text}</Fragment>
        ),
      )}
    </>
  );
}

/** Changelog text as paragraphs and bullet lists; only `code` and **bold** are read inside a line. */
export function TextBlocks({ source }: { source: string }) {
  return (
    <div className="space-y-2 break-words text-[13px] leading-relaxed text-[var(--zrv-text-secondary)]">
      {text_blocks(source).map((b, i) =>
        b.kind === 'list' ? (
          <ul key={i} className="list-disc space-y-0.5 pl-5">
            {b.items.map((item, j) => (
              <li key={j}>
                <Inline spans={item} />
              </li>
            ))}
          </ul>
        ) : (
          <p key={i}>
            <Inline spans={b.spans} />
          </p>
        ),
      )}
    </div>
  );
}

export function WhatsNewDialog({
  open,
  onOpenChange,
  item,
  currentVersion,
  currentVersionCode,
  onUpgrade,
  onSkip,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  item: IndicatorSummary | undefined;
  currentVersion?: string;
  currentVersionCode?: number;
  onUpgrade?: () => void;
  onSkip?: () => void;
}) {
  const { t } = useTranslation();
  if (!item) return null;
  const entries = whats_new_entries(item, currentVersionCode);
  const fallback = whats_new_fallback(item, content_language());

  return (
    <Modal
      open={open}
      onOpenChange={onOpenChange}
      size="lg"
      panelProps={{ 'data-testid': 'whats-new-dialog' }}
      title={
        <>
          <Sparkles size={18} className="text-[var(--zrv-accent)]" aria-hidden />
          <span>{t('upgrades.changelog_title')}</span>
        </>
      }
      description={
        <>
          <strong className="text-[var(--zrv-text-primary)]">{item.nameZh}</strong>
          {currentVersion ? (
            <>
              {' · '}
              {t('upgrades.from_version', { version: currentVersion })}
              {' → '}
              <strong className="text-[var(--zrv-text-primary)]">{item.version}</strong>
            </>
          ) : (
            ` · v${item.version}`
          )}
        </>
      }
      footer={
        <>
          {item.pageUrl && (
            <Button
              variant="ghost"
              className="mr-auto"
              onClick={() => void CommandApi.openWebUrl(item.pageUrl, true)}
              data-testid="whats-new-full-page"
            >
              <ExternalLink size={14} aria-hidden />
              {t('upgrades.view_full_page')}
            </Button>
          )}
          {onSkip && (
            <Button variant="secondary" onClick={onSkip} data-testid="whats-new-skip">
              {t('upgrades.skip_version')}
            </Button>
          )}
          {onUpgrade ? (
            <Button onClick={onUpgrade} data-testid="whats-new-update">
              {t('common.update')}
            </Button>
          ) : (
            <Button variant="secondary" onClick={() => onOpenChange(false)}>
              {t('common.close')}
            </Button>
          )}
        </>
      }
    >
      {entries.length > 0 ? (
        <ol className="relative space-y-5 border-l border-[var(--zrv-border-default)] pl-5" data-testid="whats-new-entries">
          {entries.map((e, i) => (
            <li key={`${e.version}-${i}`} className="relative" data-version={e.version}>
              <span
                className="absolute -left-[26px] top-1 h-3 w-3 rounded-full border-2 border-[var(--zrv-bg-elevated)]"
                style={{ background: i === 0 ? 'var(--zrv-accent)' : 'var(--zrv-border-strong)' }}
                aria-hidden
              />
              <div className="flex flex-wrap items-center gap-2">
                <span className="text-[14px] font-semibold">v{e.version}</span>
                {e.date && <span className="text-[12px] text-[var(--zrv-text-muted)]">{e.date}</span>}
                {i === 0 && <Badge tone="accent">{t('upgrades.latest_badge')}</Badge>}
                {e.breaking && (
                  <Badge tone="warning">
                    <AlertTriangle size={11} aria-hidden />
                    {t('upgrades.breaking_badge')}
                  </Badge>
                )}
              </div>
              {e.bodyMd && (
                <div className="mt-1.5">
                  <TextBlocks source={e.bodyMd} />
                </div>
              )}
            </li>
          ))}
        </ol>
      ) : fallback ? (
        <div className="space-y-3">
          <p className="rounded-md bg-[var(--zrv-bg-hover)] px-3 py-2 text-[12px] text-[var(--zrv-text-muted)]">
            {t('upgrades.no_changelog_fallback')}
          </p>
          <TextBlocks source={fallback} />
        </div>
      ) : (
        <p className="py-6 text-center text-[13px] text-[var(--zrv-text-muted)]">{t('upgrades.no_changelog')}</p>
      )}
    </Modal>
  );
}
