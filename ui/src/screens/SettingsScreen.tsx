// The user's settings in four cards. Each control saves one key; "saved" is shown only when the
// back end wrote settings.json (the store reports a failed save itself).
import { Bell, Cog, Download, Wrench } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useShallow } from 'zustand/react/shallow';

import { Button, Card, CardTitle, cx } from '../components/ui';
import { set_language, translate } from '../i18n';
import { APP_VERSION } from '../lib/build';
import { CommandApi } from '../lib/commands';
import { failure_text, normalize_error } from '../lib/errors';
import { format_datetime } from '../lib/format';
import type { SettingsPatch } from '../lib/types';
import { useSelfUpdateStore, useSettingsStore, useThemeStore, type SelfUpdateState, type ThemeMode } from '../stores';

function SettingRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <span className="text-[13px]">{label}</span>
      {children}
    </div>
  );
}

function Switch({ checked, onChange, label }: { checked: boolean; onChange: (next: boolean) => void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={() => onChange(!checked)}
      className={cx(
        'relative h-5 w-9 shrink-0 rounded-full transition-colors duration-150 disabled:cursor-not-allowed disabled:opacity-50',
        checked ? 'bg-[var(--zrv-accent)]' : 'bg-[var(--zrv-border-default)]',
      )}
    >
      <span
        className="absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-[left] duration-150"
        style={{ left: checked ? 18 : 2 }}
      />
    </button>
  );
}

function Select({ value, onChange, options, label }: {
  value: string;
  onChange: (v: string) => void;
  options: { value: string; label: string }[];
  label: string;
}) {
  return (
    <select
      aria-label={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      className="h-9 w-[140px] rounded-[6px] border border-[var(--zrv-border-default)] bg-[var(--zrv-bg-surface)] px-2 text-[13px] text-[var(--zrv-text-primary)] outline-none focus-visible:shadow-[0_0_0_3px_color-mix(in_srgb,var(--zrv-accent)_40%,transparent)]"
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

function SectionCard({ icon, title, children, tight = false }: { icon: ReactNode; title: string; children: ReactNode; tight?: boolean }) {
  return (
    <Card>
      <CardTitle className="mb-4 flex items-center gap-2">
        {icon}
        {title}
      </CardTitle>
      <div className={cx('flex flex-col', tight ? 'gap-3' : 'gap-4')}>{children}</div>
    </Card>
  );
}

function status_text(t: (k: string, o?: Record<string, unknown>) => string, s: Pick<SelfUpdateState, 'status' | 'info'>): string {
  switch (s.status) {
    case 'checking':
      return t('self_update.status_checking');
    case 'available':
      return s.info?.latestVersion
        ? t('self_update.status_available', { version: s.info.latestVersion })
        : t('settings.update_not_checked');
    case 'downloaded':
      return t('self_update.status_downloaded');
    case 'downloading':
      return t('self_update.status_downloading');
    case 'installing':
      return t('self_update.status_installing');
    case 'error':
      return t('self_update.status_error');
    case 'no-update':
      return t('self_update.no_update');
    default:
      return t('settings.update_not_checked');
  }
}

function SoftwareUpdateCard() {
  const { t } = useTranslation();
  // Only what the card shows: the download's progress ticks do not redraw it.
  const update = useSelfUpdateStore(
    useShallow((s) => ({
      status: s.status,
      info: s.info,
      downloaded: s.downloaded,
      lastCheckedAt: s.lastCheckedAt,
      lastError: s.lastError,
      check: s.check,
      openDialog: s.openDialog,
      download: s.download,
      install: s.install,
    })),
  );
  const { status, info, downloaded, lastCheckedAt, lastError } = update;
  const hasUpdate = info?.hasUpdate === true;
  return (
    <SectionCard icon={<Download size={16} className="text-[var(--zrv-accent)]" />} title={t('settings.software_update')}>
      <SettingRow label={t('settings.current_version')}>
        <span className="font-mono text-[12px]">v{APP_VERSION}</span>
      </SettingRow>
      <SettingRow label={t('settings.update_status')}>
        <div className="text-right text-[13px]" data-testid="update-status">
          <div>{status_text(t, update)}</div>
          {lastCheckedAt != null && (
            <div className="text-[12px] text-[var(--zrv-text-muted)]">
              {t('settings.last_checked_at', { time: format_datetime(new Date(lastCheckedAt).toISOString()) })}
            </div>
          )}
          {lastError && status !== 'checking' && (
            <div className="ml-auto max-w-[360px] break-words text-[12px] text-[var(--zrv-danger)]">{lastError}</div>
          )}
        </div>
      </SettingRow>
      <div className="flex flex-wrap justify-end gap-2">
        <Button
          variant="secondary"
          size="sm"
          // Not disabled while checking (a second press joins the running check): the button keeps the
          // focus, and gets it back when the dialog that the check opens closes.
          disabled={status === 'downloading' || status === 'installing'}
          aria-busy={status === 'checking' || undefined}
          onClick={() => void update.check({ manual: true, openDialog: true })}
        >
          {status === 'checking' ? t('self_update.status_checking') : t('settings.check_software_update')}
        </Button>
        {hasUpdate && (
          <Button variant="secondary" size="sm" onClick={() => update.openDialog()}>
            {t('settings.view_software_update')}
          </Button>
        )}
        {hasUpdate && !downloaded && (
          <Button
            size="sm"
            loading={status === 'downloading'}
            disabled={status === 'checking' || status === 'installing'}
            onClick={() => void update.download()}
          >
            {t('self_update.download')}
          </Button>
        )}
        {downloaded && (
          <Button size="sm" loading={status === 'installing'} onClick={() => void update.install()}>
            {t('self_update.install_restart')}
          </Button>
        )}
      </div>
    </SectionCard>
  );
}

export function SettingsScreen() {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const save = useSettingsStore((s) => s.save);
  const themeMode = useThemeStore((s) => s.mode);
  const setThemeMode = useThemeStore((s) => s.setMode);
  const [autostartState, setAutostartState] = useState<boolean | null>(null);
  const [notificationBusy, setNotificationBusy] = useState(false);

  useEffect(() => {
    let alive = true;
    CommandApi.getAutostart().then(
      (on) => alive && setAutostartState(on),
      () => alive && setAutostartState(null),
    );
    return () => {
      alive = false;
    };
  }, []);

  if (!settings) {
    return <div className="p-6 text-[13px] text-[var(--zrv-text-muted)]">{t('common.loading')}</div>;
  }

  // `switched`: a language switch under way; the toast waits for it, so that it speaks the language
  // just chosen (whose dictionary may still be on its way) rather than the one left.
  const save_setting = async (patch: SettingsPatch, switched?: Promise<void>) => {
    const outcome = await save(patch);
    await switched?.catch(() => undefined);
    if (outcome.saved) toast.success(translate('settings.saved'));
  };

  const set_launch_at_startup = async (wanted: boolean) => {
    let reported: boolean;
    try {
      reported = await CommandApi.setAutostart(wanted);
    } catch (e) {
      toast.error(t('settings.autostart_failed'), { description: normalize_error(e).message });
      return;
    }
    // The settings record what the system reports, not what was asked.
    setAutostartState(reported);
    await save_setting({ autoStart: reported });
  };

  const send_test_notification = async () => {
    setNotificationBusy(true);
    try {
      await CommandApi.sendTestNotification(t('settings.tray_test_title'), t('settings.tray_test_body'));
      toast.success(t('settings.notification_sent'));
    } catch (e) {
      toast.error(failure_text(e));
    } finally {
      setNotificationBusy(false);
    }
  };

  const language = settings.language === 'en-US' ? 'en-US' : 'zh-CN';

  return (
    <div className="mx-auto flex max-w-[800px] flex-col gap-4 p-6" data-testid="settings-screen">
      <h1 className="sr-only">{t('settings.title')}</h1>
      <SectionCard icon={<Cog size={16} className="text-[var(--zrv-accent)]" />} title={t('settings.general')}>
        <SettingRow label={t('settings.language')}>
          <Select
            label={t('settings.language')}
            value={language}
            options={[
              { value: 'zh-CN', label: '简体中文' },
              { value: 'en-US', label: 'English' },
            ]}
            onChange={(v) => void save_setting({ language: v }, set_language(v))}
          />
        </SettingRow>
        <SettingRow label={t('settings.theme')}>
          <Select
            label={t('settings.theme')}
            value={themeMode}
            options={[
              { value: 'light', label: t('settings.theme_light') },
              { value: 'dark', label: t('settings.theme_dark') },
              { value: 'system', label: t('settings.theme_system') },
            ]}
            onChange={(v) => setThemeMode(v as ThemeMode)}
          />
        </SettingRow>
        <SettingRow label={t('settings.auto_update_indicators')}>
          <Switch
            label={t('settings.auto_update_indicators')}
            checked={settings.autoUpdateIndicators}
            onChange={(v) => void save_setting({ autoUpdateIndicators: v })}
          />
        </SettingRow>
        <SettingRow label={t('settings.telemetry')}>
          <Switch
            label={t('settings.telemetry')}
            checked={settings.telemetryEnabled}
            onChange={(v) => void save_setting({ telemetryEnabled: v })}
          />
        </SettingRow>
      </SectionCard>

      <SectionCard icon={<Bell size={16} className="text-[var(--zrv-accent)]" />} title={t('settings.tray_section')}>
        <SettingRow label={t('settings.auto_start')}>
          <Switch
            label={t('settings.auto_start')}
            checked={autostartState ?? settings.autoStart}
            onChange={(v) => void set_launch_at_startup(v)}
          />
        </SettingRow>
        <SettingRow label={t('settings.minimize_to_tray')}>
          <Switch
            label={t('settings.minimize_to_tray')}
            checked={settings.minimizeToTray}
            onChange={(v) => void save_setting({ minimizeToTray: v })}
          />
        </SettingRow>
        <SettingRow label={t('settings.test_notification')}>
          <Button variant="secondary" size="sm" disabled={notificationBusy} onClick={() => void send_test_notification()}>
            {notificationBusy ? t('common.loading') : t('settings.send_test')}
          </Button>
        </SettingRow>
      </SectionCard>

      <SoftwareUpdateCard />

      <SectionCard icon={<Wrench size={16} className="text-[var(--zrv-accent)]" />} title={t('settings.advanced')} tight>
        <div>
          <div className="text-[12px] text-[var(--zrv-text-muted)]">{t('settings.endpoint')}</div>
          <div className="break-all font-mono text-[12px]" data-testid="manifest-endpoint">
            {settings.advanced.manifestEndpoint}
          </div>
        </div>
        <div>
          <div className="text-[12px] text-[var(--zrv-text-muted)]">{t('settings.log_level')}</div>
          <div className="font-mono text-[12px]">{settings.advanced.logLevel}</div>
        </div>
      </SectionCard>
    </div>
  );
}
