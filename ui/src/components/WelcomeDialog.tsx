// First-run guide in three steps: find the terminals, pick the platform, install a first item.
import { Check, Layers, Monitor, Package, ScanSearch, Store, type LucideIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TranslationKey } from '../i18n';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';

import { useTerminalsStore } from '../stores/terminals';
import { Button, cx, Modal } from './ui';

export const WELCOME_KEY = 'kelvra.welcome_shown';
export const WELCOME_MARK = 'v2';
export const WELCOME_DELAY_MS = 800;

type WelcomeAction = 'scan-terminals' | 'open-store';

interface WelcomeStep {
  key: 'detect' | 'platform' | 'install';
  n: 1 | 2 | 3;
  icon: LucideIcon;
  cta?: { key: TranslationKey; action: WelcomeAction; icon: LucideIcon };
}

const STEPS: WelcomeStep[] = [
  { key: 'detect', n: 1, icon: Monitor, cta: { key: 'welcome.scan_now', action: 'scan-terminals', icon: ScanSearch } },
  { key: 'platform', n: 2, icon: Layers },
  { key: 'install', n: 3, icon: Package, cta: { key: 'welcome.open_store', action: 'open-store', icon: Store } },
];

/** Whether the guide was closed before; a storage that cannot be read counts as yes (stay quiet). */
export function welcome_seen(): boolean {
  try {
    return globalThis.localStorage.getItem(WELCOME_KEY) === WELCOME_MARK;
  } catch {
    return true;
  }
}

function mark_welcome_seen(): void {
  try {
    globalThis.localStorage.setItem(WELCOME_KEY, WELCOME_MARK);
  } catch {
    /* not writable: the guide may show again on the next start */
  }
}

export function WelcomeDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [index, setIndex] = useState(0);
  const [busy, setBusy] = useState<WelcomeAction | null>(null);
  const scan = useTerminalsStore((s) => s.scan);

  // Each opening starts at the first step.
  useEffect(() => {
    if (open) setIndex(0);
  }, [open]);

  const close = () => {
    mark_welcome_seen();
    onOpenChange(false);
  };

  const run = async (action: WelcomeAction) => {
    if (action === 'open-store') {
      close();
      navigate('/store');
      return;
    }
    setBusy(action);
    try {
      // A failed scan is kept in the terminals store; the guide still moves on.
      await scan();
    } finally {
      setBusy(null);
    }
    close();
    navigate('/terminals');
    toast.success(t('welcome.scan_done'));
  };

  const step = STEPS[index];
  const last = index === STEPS.length - 1;
  const StepIcon = step.icon;
  const prefix = `welcome.step${step.n}` as const;

  return (
    <Modal
      open={open}
      onOpenChange={(next) => (next ? onOpenChange(true) : close())}
      size="lg"
      dismissOnBackdrop={false}
      panelProps={{ 'data-testid': 'welcome-dialog' }}
      title={
        <>
          <span className="flex h-7 w-7 items-center justify-center rounded-md bg-[var(--zrv-accent-bg)] text-[var(--zrv-accent)]">
            <StepIcon size={16} />
          </span>
          {t(`${prefix}_title`)}
        </>
      }
      footer={
        <>
          <Button variant="ghost" size="sm" className="mr-auto" onClick={close}>
            {t('welcome.skip')}
          </Button>
          <Button variant="secondary" size="sm" disabled={index === 0} onClick={() => setIndex((i) => Math.max(i - 1, 0))}>
            {t('welcome.prev')}
          </Button>
          {last ? (
            <Button size="sm" onClick={close}>
              {t('welcome.done')}
            </Button>
          ) : (
            <Button size="sm" onClick={() => setIndex((i) => Math.min(i + 1, STEPS.length - 1))}>
              {t('welcome.next')}
            </Button>
          )}
        </>
      }
    >
      <div className="grid grid-cols-3 gap-2.5">
        {STEPS.map((s, i) => {
          const Icon = i < index ? Check : s.icon;
          const current = i === index;
          return (
            <button
              key={s.key}
              type="button"
              aria-current={current ? 'step' : undefined}
              onClick={() => setIndex(i)}
              className={cx(
                'flex min-w-0 items-center gap-2.5 rounded-lg border px-3 py-2.5 text-left transition-colors',
                current
                  ? 'border-[var(--zrv-accent)] bg-[var(--zrv-accent-bg)]'
                  : 'border-[var(--zrv-border-subtle)] hover:bg-[var(--zrv-bg-hover)]',
              )}
            >
              <span
                className={cx(
                  'flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-[12px]',
                  current
                    ? 'bg-[var(--zrv-accent)] text-white'
                    : i < index
                      ? 'bg-[color-mix(in_srgb,var(--zrv-success)_15%,transparent)] text-[var(--zrv-success)]'
                      : 'bg-[var(--zrv-bg-hover)] text-[var(--zrv-text-muted)]',
                )}
              >
                <Icon size={14} />
              </span>
              <span className="min-w-0">
                <span className="block text-[10.5px] text-[var(--zrv-text-muted)]">{s.n} / 3</span>
                <span
                  className={cx(
                    'line-clamp-2 block text-[12.5px] leading-snug font-medium break-words',
                    current ? 'text-[var(--zrv-accent)]' : 'text-[var(--zrv-text-secondary)]',
                  )}
                >
                  {t(`welcome.step${s.n}_title`)}
                </span>
              </span>
            </button>
          );
        })}
      </div>

      <p className="mt-5 text-[13.5px] leading-relaxed text-[var(--zrv-text-secondary)]">{t(`${prefix}_desc`)}</p>
      <ul className="mt-3 space-y-2">
        {([1, 2] as const).map((b) => (
          <li key={b} className="flex items-start gap-2 text-[13px] text-[var(--zrv-text-primary)]">
            <Check size={15} className="mt-0.5 shrink-0 text-[var(--zrv-success)]" />
            <span>{t(`${prefix}_bullet${b}`)}</span>
          </li>
        ))}
      </ul>

      {step.cta && (
        <Button
          data-testid="welcome-cta"
          className="mt-5 w-full"
          loading={busy === step.cta.action}
          disabled={busy !== null}
          onClick={() => void run(step.cta!.action)}
        >
          {busy !== step.cta.action && <step.cta.icon size={15} />}
          {t(step.cta.key)}
        </Button>
      )}

      <div className="mt-5 flex items-center justify-center gap-1.5">
        {STEPS.map((s, i) => (
          <button
            key={s.key}
            type="button"
            aria-label={t('a11y.step', { n: s.n })}
            onClick={() => setIndex(i)}
            className={cx(
              'h-1.5 rounded-full transition-all duration-200',
              i === index ? 'w-6 bg-[var(--zrv-accent)]' : 'w-1.5 bg-[var(--zrv-border-default)] hover:bg-[var(--zrv-border-strong)]',
            )}
          />
        ))}
      </div>
    </Modal>
  );
}
