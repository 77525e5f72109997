// One discovered terminal: what it is, where its files are, its health, and what can be done with it.
import { FileSearch, FolderOpen, Library, Monitor, Play, Stethoscope, Trash2, Wrench } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';

import { Badge, Button, Card } from '../../components/ui';
import { data_source_label, health_overall_label, health_short_label, terminal_source_label } from '../../i18n';
import { CommandApi } from '../../lib/commands';
import { failure_text } from '../../lib/errors';
import type { DiagnosticReport, TerminalInfo } from '../../lib/types';
import { useTerminalsStore } from '../../stores';
import { SeverityIcon, severity_color, severity_tint } from './severity';
import { data_in_install_folder, known_severity } from './terminal_rules';

function data_source_text(terminal: TerminalInfo): string {
  return `${data_source_label(terminal.dataDirSource)} · ${terminal.dataDirConfidence}%`;
}

function PathRow({ label, path, missing, hint }: { label: string; path?: string; missing?: string; hint?: ReactNode }) {
  return (
    <div className="min-w-0">
      <div className="text-[12px] text-[var(--zrv-text-muted)]">
        {label}
        {hint && (
          <>
            {' · '}
            <span className="text-[var(--zrv-accent)]">{hint}</span>
          </>
        )}
      </div>
      {path ? (
        <div className="truncate font-mono text-[12px]" title={path}>
          {path}
        </div>
      ) : (
        <div className="text-[12px] text-[var(--zrv-warning)]">{missing}</div>
      )}
    </div>
  );
}

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="min-w-0 rounded-md bg-[var(--zrv-bg-base)] px-2.5 py-1.5">
      <div className="text-[11px] text-[var(--zrv-text-muted)]">{label}</div>
      <div className="break-words text-[12px] font-medium">{children}</div>
    </div>
  );
}

function HealthPill({ report, onOpen }: { report: DiagnosticReport; onOpen: () => void }) {
  const { t } = useTranslation();
  const severity = known_severity(report.severity);
  return (
    <button
      type="button"
      onClick={onOpen}
      title={t('health.click_to_diagnose')}
      // Spoken name starts with the shown word, so speech input finds the button by what it reads.
      aria-label={`${health_short_label(severity)}: ${health_overall_label(severity)}`}
      data-testid="health-pill"
      data-severity={severity}
      className="inline-flex h-6 items-center gap-1 rounded-full border px-2 text-[11px] font-medium leading-none"
      style={{
        color: severity_color(severity),
        background: severity_tint(severity, 12),
        borderColor: severity_tint(severity, 35),
      }}
    >
      <SeverityIcon severity={severity} size={12} />
      {health_short_label(severity)}
    </button>
  );
}

export function TerminalCard({
  terminal,
  report,
  libraryCount,
  onHealth,
  onLogs,
  onRepair,
}: {
  terminal: TerminalInfo;
  report?: DiagnosticReport;
  libraryCount: number;
  onHealth: () => void;
  onLogs: () => void;
  onRepair: () => void;
}) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const removeCustom = useTerminalsStore((s) => s.removeCustom);
  const launchTerminal = useTerminalsStore((s) => s.launch);
  const [launching, setLaunching] = useState(false);
  const blocked = terminal.installStatus !== 'ready';

  const launch = async () => {
    if (terminal.isRunning || launching) return;
    setLaunching(true);
    try {
      await launchTerminal(terminal.id);
      toast.success(t('terminals.launch_requested'));
    } catch (e) {
      toast.error(failure_text(e));
    } finally {
      setLaunching(false);
    }
  };

  const openDataDir = async () => {
    try {
      await CommandApi.openTerminalDataDir(terminal.id);
    } catch (e) {
      toast.error(failure_text(e));
    }
  };

  const remove = async () => {
    try {
      await removeCustom(terminal.id);
      toast.success(t('common.success'));
    } catch (e) {
      toast.error(failure_text(e));
    }
  };

  return (
    <Card className="flex flex-col gap-3" data-testid="terminal-card" data-terminal-id={terminal.id}>
      <div className="flex items-start gap-3">
        <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-lg bg-[color-mix(in_srgb,var(--zrv-accent)_14%,transparent)] text-[var(--zrv-accent)]">
          <Monitor size={18} />
        </div>
        <div className="min-w-0 flex-1">
          <div className="truncate text-[15px] font-semibold" data-testid="terminal-title">
            {terminal.broker || t('store.terminal_default_name')}
          </div>
          <div className="mt-1 flex flex-wrap gap-1">
            <Badge tone="accent">{terminal.platform}</Badge>
            {terminal.isRunning ? (
              <Badge tone="success">{t('terminals.status_running')}</Badge>
            ) : (
              <Badge>{t('terminals.status_idle')}</Badge>
            )}
            <Badge>{terminal_source_label(terminal.source, terminal.source)}</Badge>
            {terminal.portable && <Badge tone="accent">{t('terminals.portable')}</Badge>}
            {blocked ? (
              <Badge tone="danger">{t('terminals.install_blocked')}</Badge>
            ) : (
              <Badge tone="success">{t('terminals.install_ready')}</Badge>
            )}
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {report && <HealthPill report={report} onOpen={onHealth} />}
          {terminal.source === 'custom' && (
            <Button variant="ghost" size="icon" className="h-7 w-7" aria-label={t('a11y.remove_custom')} title={t('a11y.remove_custom')} onClick={() => void remove()}>
              <Trash2 size={14} />
            </Button>
          )}
        </div>
      </div>

      <div className="flex flex-col gap-2">
        <PathRow label={t('terminals.install_dir')} path={terminal.installPath} />
        <PathRow
          label={t('terminals.data_dir')}
          path={terminal.dataDir}
          missing={t('terminals.data_dir_unresolved')}
          hint={data_in_install_folder(terminal) ? t('terminals.portable_data_hint') : data_source_text(terminal)}
        />
      </div>

      <div className="grid grid-cols-3 gap-2">
        <Fact label={t('terminals.platform_label')}>{terminal.platform}</Fact>
        <Fact label={t('terminals.running_label')}>
          <span className={terminal.isRunning ? 'text-[var(--zrv-success)]' : undefined}>
            {terminal.isRunning ? t('terminals.status_running') : t('terminals.status_idle')}
          </span>
        </Fact>
        <Fact label={t('terminals.data_source_label')}>{data_source_text(terminal)}</Fact>
      </div>

      <div className="flex flex-wrap gap-2">
        <Button variant="secondary" size="sm" disabled={terminal.isRunning} loading={launching} onClick={() => void launch()}>
          {!launching && <Play size={13} />}
          {terminal.isRunning ? t('terminals.already_running_short') : t('terminals.open_terminal')}
        </Button>
        <Button variant="secondary" size="sm" disabled={!terminal.dataDir} onClick={() => void openDataDir()}>
          <FolderOpen size={13} />
          {t('terminals.open_data_dir')}
        </Button>
        <Button variant={blocked ? 'primary' : 'ghost'} size="sm" onClick={onRepair}>
          <Wrench size={13} />
          {blocked ? t('terminals.repair_data_dir') : t('terminals.change_data_dir')}
        </Button>
        <Button variant="ghost" size="sm" onClick={() => navigate('/library')}>
          <Library size={13} />
          {`${t('nav.library')} (${libraryCount})`}
        </Button>
        <Button variant="ghost" size="sm" onClick={onHealth}>
          <Stethoscope size={13} />
          {t('health.btn')}
        </Button>
        <Button variant="ghost" size="sm" onClick={onLogs}>
          <FileSearch size={13} />
          {t('logs.btn')}
        </Button>
      </div>
    </Card>
  );
}
