// First screen: is the back end there, what does it report, and the current settings.
import { Activity, Languages, RefreshCw, Settings2, Zap } from 'lucide-react';
import { useEffect, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Button, Card, CardTitle } from '../components/ui';
import { set_language } from '../i18n';
import type { CommandError } from '../lib/errors';
import { useBackendStore } from '../stores/backend';
import { useThemeStore, type ThemeMode } from '../stores/theme';

function Row({ label, value, testid }: { label: string; value: ReactNode; testid?: string }) {
  return (
    <div className="flex items-baseline justify-between gap-4 border-b border-[var(--zrv-border-subtle)] py-1.5 last:border-0">
      <span className="text-[var(--zrv-text-secondary)]">{label}</span>
      <span className="truncate text-right font-medium" data-testid={testid}>
        {value}
      </span>
    </div>
  );
}

function ErrorLine({ error }: { error: CommandError }) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="rounded-md bg-[color-mix(in_srgb,var(--zrv-danger)_10%,transparent)] p-2 text-[var(--zrv-danger)]">
      <div className="font-medium">{t(`errors.${error.code}`, { defaultValue: error.code })}</div>
      <div className="text-xs break-all">{error.message}</div>
    </div>
  );
}

function Segment<T extends string>(props: { value: T; options: Array<[T, string]>; onChange: (v: T) => void; name: string }) {
  return (
    <div role="radiogroup" aria-label={props.name} className="inline-flex rounded-md border border-[var(--zrv-border-default)] p-0.5">
      {props.options.map(([v, label]) => (
        <button
          key={v}
          type="button"
          role="radio"
          aria-checked={props.value === v}
          data-value={v}
          onClick={() => props.onChange(v)}
          className={`rounded px-3 py-1 text-[13px] ${
            props.value === v ? 'bg-[var(--zrv-accent)] text-white' : 'text-[var(--zrv-text-secondary)] hover:bg-[var(--zrv-bg-hover)]'
          }`}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function StatusScreen() {
  const { t, i18n } = useTranslation();
  const s = useBackendStore();
  const mode = useThemeStore((x) => x.mode);
  const setMode = useThemeStore((x) => x.setMode);
  useEffect(() => {
    void useBackendStore.getState().load();
  }, []);
  const onOff = (b: boolean | undefined) => (b === undefined ? '—' : b ? t('status.on') : t('status.off'));
  const lang = i18n.language === 'en-US' ? 'en-US' : 'zh-CN';

  return (
    <div className="mx-auto max-w-5xl space-y-4 p-6" data-testid="status-screen">
      <div className="flex items-center justify-between">
        <div>
          <h1 className="text-xl font-semibold">{t('status.title')}</h1>
          <p className="text-[var(--zrv-text-secondary)]">{t('status.subtitle')}</p>
        </div>
        <Button variant="secondary" onClick={() => void s.load()} disabled={s.loading} data-testid="refresh">
          <RefreshCw size={14} className={s.loading ? 'animate-spin' : ''} />
          {t('common.refresh')}
        </Button>
      </div>

      <div className="grid gap-4 md:grid-cols-2">
        <Card data-testid="ping-card">
          <CardTitle className="mb-2 flex items-center gap-2">
            <Zap size={16} className="text-[var(--zrv-accent)]" />
            {t('status.backend')}
          </CardTitle>
          {s.pingError ? (
            <ErrorLine error={s.pingError} />
          ) : s.ping ? (
            <>
              <div className="mb-2 text-[var(--zrv-success)]" data-testid="ping-ok">
                {t('status.backend_ok')}
              </div>
              <Row label={t('status.product')} value={s.ping.name} testid="ping-name" />
              <Row label={t('status.version')} value={s.ping.version} testid="ping-version" />
              <Row label={t('status.time')} value={s.ping.ts} testid="ping-ts" />
              <Row label={t('status.system')} value={`${s.ping.os} / ${s.ping.arch}`} />
            </>
          ) : (
            <div className="text-[var(--zrv-text-muted)]">{t('common.loading')}</div>
          )}
        </Card>

        <Card data-testid="settings-card">
          <CardTitle className="mb-2 flex items-center gap-2">
            <Settings2 size={16} className="text-[var(--zrv-accent)]" />
            {t('status.settings')}
          </CardTitle>
          {s.settingsError ? (
            <ErrorLine error={s.settingsError} />
          ) : s.settings ? (
            <>
              <Row label={t('settings.language')} value={s.settings.language} testid="settings-language" />
              <Row label={t('settings.theme')} value={s.settings.theme} testid="settings-theme" />
              <Row label={t('settings.minimize_to_tray')} value={onOff(s.settings.minimizeToTray)} />
              <Row label={t('settings.auto_start')} value={onOff(s.settings.autoStart)} />
              <Row label={t('settings.telemetry')} value={onOff(s.settings.telemetryEnabled)} />
              <Row label={t('settings.endpoint')} value={s.settings.advanced?.manifestEndpoint} />
              <Row label={t('settings.log_level')} value={s.settings.advanced?.logLevel} />
            </>
          ) : (
            <div className="text-[var(--zrv-text-muted)]">{t('common.loading')}</div>
          )}
        </Card>

        <Card>
          <CardTitle className="mb-3 flex items-center gap-2">
            <Languages size={16} className="text-[var(--zrv-accent)]" />
            {t('status.appearance')}
          </CardTitle>
          <div className="space-y-3">
            <div className="flex items-center justify-between">
              <span className="text-[var(--zrv-text-secondary)]">{t('settings.language')}</span>
              <Segment
                name="language"
                value={lang}
                onChange={(v) => set_language(v)}
                options={[
                  ['zh-CN', '简体中文'],
                  ['en-US', 'English'],
                ]}
              />
            </div>
            <div className="flex items-center justify-between">
              <span className="text-[var(--zrv-text-secondary)]">{t('settings.theme')}</span>
              <Segment<ThemeMode>
                name="theme"
                value={mode}
                onChange={setMode}
                options={[
                  ['light', t('settings.theme_light')],
                  ['dark', t('settings.theme_dark')],
                  ['system', t('settings.theme_system')],
                ]}
              />
            </div>
          </div>
        </Card>

        <Card data-testid="events-card">
          <CardTitle className="mb-2 flex items-center gap-2">
            <Activity size={16} className="text-[var(--zrv-accent)]" />
            {t('status.events')}
          </CardTitle>
          {s.events.length === 0 ? (
            <div className="text-[var(--zrv-text-muted)]">{t('status.events_empty')}</div>
          ) : (
            <ul className="space-y-1 font-mono text-xs">
              {s.events.slice(0, 6).map((e) => (
                <li key={`${e.at}-${e.name}`} data-testid="event-item" className="truncate">
                  <span className="text-[var(--zrv-accent)]">{e.name}</span> {JSON.stringify(e.payload)}
                </li>
              ))}
            </ul>
          )}
        </Card>
      </div>
    </div>
  );
}
