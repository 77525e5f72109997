// One terminal's diagnosis: the overall verdict and each check, worst first, with its action.
import { ExternalLink, FolderOpen, Info, RefreshCw, Stethoscope } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Button, Modal, Skeleton } from '../../components/ui';
import { health_overall_label } from '../../i18n';
import { CommandApi } from '../../lib/commands';
import { format_datetime } from '../../lib/format';
import type { DiagnosticCheck, DiagnosticReport, LogPatternAction, TerminalInfo } from '../../lib/types';
import { toast_failure_named } from '../../stores';
import { SeverityIcon, severity_color, severity_tint } from './severity';
import { by_severity, known_severity } from './terminal_rules';
import { useTerminalCall } from './use_terminal_call';

export function TerminalDescription({ terminal }: { terminal: TerminalInfo }) {
  return (
    <>
      {terminal.platform}
      {terminal.broker ? ` · ${terminal.broker}` : ''}
      {' · '}
      {/* A path has no blanks to wrap at: it may break anywhere rather than run out of the dialog. */}
      <span className="font-mono [overflow-wrap:anywhere]">{terminal.installPath}</span>
    </>
  );
}

function CheckAction({ action, onRepair }: { action: LogPatternAction; onRepair?: () => void }) {
  const { t } = useTranslation();
  const Icon =
    action.kind === 'open_dir' || action.kind === 'repair_data_dir'
      ? FolderOpen
      : action.kind === 'open_url'
        ? ExternalLink
        : Info;
  const label =
    action.label ||
    (action.kind === 'open_dir'
      ? t('library.open_dir')
      : action.kind === 'open_url'
        ? t('upgrades.view_full_page')
        : t('common.ok'));
  const disabled = action.kind === 'instruction' || (action.kind === 'repair_data_dir' && !onRepair);

  const run = async () => {
    try {
      if (action.kind === 'open_dir' && action.target) await CommandApi.openPath(action.target);
      else if (action.kind === 'open_url' && action.target) await CommandApi.openWebUrl(action.target);
      else if (action.kind === 'repair_data_dir') onRepair?.();
    } catch (e) {
      toast_failure_named(e);
    }
  };

  return (
    <Button variant="secondary" size="sm" disabled={disabled} onClick={() => void run()}>
      <Icon size={13} />
      {label}
    </Button>
  );
}

function CheckRow({ check, onRepair }: { check: DiagnosticCheck; onRepair?: () => void }) {
  const { t } = useTranslation();
  const [hintOpen, setHintOpen] = useState(false);
  const severity = known_severity(check.severity);
  return (
    <li
      className="rounded-md border bg-[var(--zrv-bg-surface)] px-3 py-2.5"
      style={{ borderColor: severity === 'ok' ? 'var(--zrv-border-default)' : severity_tint(severity, 45) }}
      data-testid="health-check"
      data-severity={severity}
    >
      <div className="flex items-center gap-2">
        <SeverityIcon severity={severity} />
        <span
          className="min-w-0 flex-1 text-[13px] font-medium [overflow-wrap:anywhere]"
          style={{ color: severity === 'ok' ? 'var(--zrv-text-primary)' : severity_color(severity) }}
        >
          {check.title}
        </span>
        {check.hint && (
          <Button variant="ghost" size="sm" onClick={() => setHintOpen((o) => !o)}>
            {hintOpen ? t('health.hide_hint') : t('health.show_hint')}
          </Button>
        )}
        {check.action && <CheckAction action={check.action} onRepair={onRepair} />}
      </div>
      {check.hint && hintOpen && (
        <p className="mt-2 whitespace-pre-wrap pl-6 text-[12px] text-[var(--zrv-text-secondary)] [overflow-wrap:anywhere]">{check.hint}</p>
      )}
    </li>
  );
}

export function HealthDialog({
  terminal,
  open,
  onClose,
  onRepair,
  recheck = 0,
}: {
  terminal: TerminalInfo | null;
  open: boolean;
  onClose: () => void;
  onRepair: (terminal: TerminalInfo) => void;
  /** A change (a repair started from this dialog has ended) runs the diagnosis again. */
  recheck?: number;
}) {
  const { t } = useTranslation();
  const terminalId = open ? terminal?.id : undefined;
  const { data: report, running, run } = useTerminalCall<DiagnosticReport>(terminalId, (id) =>
    CommandApi.diagnoseTerminal(id),
  );
  const checked = useRef(recheck);
  useEffect(() => {
    if (checked.current === recheck) return;
    checked.current = recheck;
    if (terminalId) void run(terminalId);
    // Only a new repair runs it; `run` is new on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [recheck]);

  if (!terminal) return null;
  const severity = report ? known_severity(report.severity) : 'ok';

  return (
    <Modal
      open={open}
      onOpenChange={(o) => !o && onClose()}
      size="xl"
      title={
        <>
          <Stethoscope size={16} className="text-[var(--zrv-accent)]" />
          {t('health.title')}
        </>
      }
      description={<TerminalDescription terminal={terminal} />}
      panelProps={{ 'data-testid': 'health-dialog' }}
      footer={
        <>
          <Button variant="ghost" busy={running} onClick={() => void run(terminal.id)} data-testid="health-rerun">
            <RefreshCw size={14} className={running ? 'animate-spin' : undefined} />
            {t('health.rediagnose')}
          </Button>
          <Button variant="secondary" onClick={onClose}>
            {t('common.close')}
          </Button>
        </>
      }
    >
      {report ? (
        <div className="flex flex-col gap-3">
          <div
            className="flex items-center gap-3 rounded-md border px-4 py-3"
            style={{ background: severity_tint(severity, 10), borderColor: severity_tint(severity, 35) }}
            data-testid="health-summary"
          >
            <SeverityIcon severity={severity} size={20} />
            <div>
              <div className="text-[14px] font-semibold" style={{ color: severity_color(severity) }}>
                {health_overall_label(severity)}
              </div>
              <div className="text-[12px] text-[var(--zrv-text-muted)]">
                {t('health.diagnosed_at', { time: format_datetime(report.diagnosedAt) })}
                {' · '}
                {t('health.checks_count', { count: report.checks.length })}
              </div>
            </div>
          </div>
          <ul className="flex flex-col gap-2">
            {by_severity(report.checks).map((c) => (
              <CheckRow key={c.id} check={c} onRepair={() => onRepair(terminal)} />
            ))}
          </ul>
        </div>
      ) : running ? (
        <div className="flex flex-col gap-2">
          {Array.from({ length: 5 }, (_, i) => (
            <Skeleton key={i} className="h-11" />
          ))}
        </div>
      ) : (
        <p className="py-8 text-center text-[13px] text-[var(--zrv-text-muted)]">{t('health.empty')}</p>
      )}
    </Modal>
  );
}
