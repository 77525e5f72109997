// A terminal's recent log lines that match known problems, with hints in the interface language and
// a Markdown copy of the whole scan.
import { AlertTriangle, ClipboardCopy, ExternalLink, FileSearch, FileText, FolderOpen, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';

import { Button, EmptyState, Modal, Skeleton } from '../../components/ui';
import { content_language, log_pattern_label } from '../../i18n';
import { CommandApi } from '../../lib/commands';
import { failure_text } from '../../lib/errors';
import type { LogMatch, LogPatternAction, TailLogsResult, TerminalInfo } from '../../lib/types';
import { format_log_time, log_report_markdown, match_hint } from './log_report';
import { SeverityIcon, severity_color, severity_tint } from './severity';
import { useTerminalCall } from './use_terminal_call';

/** Log matches show every unknown severity as "info". */
function match_severity(severity: string): 'error' | 'warn' | 'info' | 'ok' {
  return severity === 'error' || severity === 'warn' || severity === 'ok' ? severity : 'info';
}

function MatchAction({ action }: { action: LogPatternAction }) {
  const { t } = useTranslation();
  const Icon =
    action.kind === 'open_mql_files' || action.kind === 'open_dir'
      ? FolderOpen
      : action.kind === 'open_url'
        ? ExternalLink
        : null;

  const run = async () => {
    try {
      if (action.kind === 'open_mql_files') {
        if (action.target) await CommandApi.openPath(action.target);
        else toast.info(t('logs.action_no_target'));
      } else if (action.kind === 'open_url' && action.target) {
        await CommandApi.openWebUrl(action.target);
      }
      // "open_dir" comes only from a user's pattern file; the row shows it but it has no effect here.
    } catch (e) {
      toast.error(failure_text(e));
    }
  };

  return (
    <Button variant="secondary" size="sm" disabled={action.kind === 'instruction'} onClick={() => void run()}>
      {Icon && <Icon size={13} />}
      {action.label || t('common.open')}
    </Button>
  );
}

function MatchRow({ match }: { match: LogMatch }) {
  const { t } = useTranslation();
  const [showLine, setShowLine] = useState(false);
  const severity = match_severity(match.severity);
  const hint = match_hint(match, content_language());
  return (
    <li
      className="rounded-md border px-3 py-2.5"
      style={{ background: severity_tint(severity, 6), borderColor: severity_tint(severity, 35) }}
      data-testid="log-match"
    >
      <div className="flex flex-wrap items-center gap-2">
        <SeverityIcon severity={severity} />
        <span className="text-[13px] font-semibold" style={{ color: severity_color(severity) }}>
          {log_pattern_label(match.patternId)}
        </span>
        {match.ts && <span className="text-[12px] text-[var(--zrv-text-muted)]">{format_log_time(match.ts)}</span>}
        {match.category && (
          <span className="rounded bg-[var(--zrv-bg-hover)] px-1.5 py-0.5 text-[11px] text-[var(--zrv-text-secondary)]">
            {match.category}
          </span>
        )}
      </div>
      {hint && (
        <p className="mt-1.5 pl-6 text-[13px] text-[var(--zrv-text-secondary)]" data-testid="log-hint">
          {hint}
        </p>
      )}
      <div className="mt-1.5 flex flex-wrap items-center gap-2 pl-6">
        <Button variant="ghost" size="sm" onClick={() => setShowLine((o) => !o)}>
          <FileText size={13} />
          {t('logs.show_original')}
        </Button>
        {match.action && <MatchAction action={match.action} />}
      </div>
      {showLine && (
        <pre className="ml-6 mt-1.5 whitespace-pre-wrap break-all rounded bg-[var(--zrv-bg-base)] p-2 font-mono text-[11px]">
          {match.originalLine}
        </pre>
      )}
    </li>
  );
}

/** What the scan read, so that what it found (or did not) is taken of those lines, not of the terminal. */
function ReadScope({ result }: { result: TailLogsResult }) {
  const { t } = useTranslation();
  const sentences =
    result.logFilesFound === 0
      ? [t('logs.read_none')]
      : [
          t('logs.read_scope', {
            count: result.scannedFiles.length,
            lines: result.perFileLines,
            found: result.logFilesFound,
          }),
          result.spanFrom
            ? t('logs.read_span', { from: format_log_time(result.spanFrom), to: format_log_time(result.spanTo) })
            : '',
          t(result.olderLinesUnread ? 'logs.read_older_unread' : 'logs.read_all'),
        ];
  return (
    <p
      role="note"
      data-testid="logs-read"
      className="mb-2 rounded-md border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)] px-3 py-2 text-[12px] text-[var(--zrv-text-secondary)]"
    >
      {sentences.filter(Boolean).join(content_language() === 'zh' ? '' : ' ')}
    </p>
  );
}

export function LogDiagnosisDialog({
  terminal,
  open,
  onClose,
}: {
  terminal: TerminalInfo | null;
  open: boolean;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const terminalId = open ? terminal?.id : undefined;
  // The back end's defaults (3 files, 500 lines each) apply.
  const { data: result, running, failure, run } = useTerminalCall<TailLogsResult>(terminalId, (id) =>
    CommandApi.tailTerminalLogs(id),
  );

  const copy = async () => {
    if (!result) return;
    try {
      await navigator.clipboard.writeText(log_report_markdown(result, content_language()));
      toast.success(t('common.copied'));
    } catch (e) {
      toast.error(failure_text(e));
    }
  };

  if (!terminal) return null;
  const counts = result && {
    matches: result.matches.length,
    files: result.scannedFiles.length,
    lines: result.linesScanned,
  };

  return (
    <Modal
      open={open}
      onOpenChange={(o) => !o && onClose()}
      size="xl"
      title={
        <>
          <FileSearch size={16} className="text-[var(--zrv-accent)]" />
          {t('logs.title')}
        </>
      }
      description={
        <>
          {terminal.platform}
          {terminal.broker ? ` · ${terminal.broker}` : ''}
          {counts ? ` · ${t('logs.summary', counts)}` : ''}
        </>
      }
      panelProps={{ 'data-testid': 'logs-dialog' }}
      footer={
        <>
          <Button variant="ghost" disabled={!result || result.matches.length === 0} onClick={() => void copy()}>
            <ClipboardCopy size={14} />
            {t('logs.copy_all')}
          </Button>
          <Button variant="ghost" disabled={running} onClick={() => void run(terminal.id)}>
            <RefreshCw size={14} className={running ? 'animate-spin' : undefined} />
            {t('logs.rescan')}
          </Button>
          <Button variant="secondary" onClick={onClose}>
            {t('common.close')}
          </Button>
        </>
      }
    >
      {result ? (
        result.matches.length === 0 ? (
          <>
            <ReadScope result={result} />
            <EmptyState
              icon={<FileSearch size={28} />}
              title={t('logs.empty_title')}
              description={t('logs.empty_description', { files: counts?.files, lines: counts?.lines })}
            />
          </>
        ) : (
          <>
            <ReadScope result={result} />
            {result.truncated && (
              <p
                role="status"
                data-testid="logs-truncated"
                className="mb-2 rounded-md border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)] px-3 py-2 text-[12px] text-[var(--zrv-text-muted)]"
              >
                {t('logs.truncated')}
              </p>
            )}
            <ol className="flex flex-col gap-2">
              {result.matches.map((m, i) => (
                <MatchRow key={`${m.patternId}-${m.lineNo}-${i}`} match={m} />
              ))}
            </ol>
          </>
        )
      ) : running ? (
        <div className="flex flex-col gap-2">
          {Array.from({ length: 4 }, (_, i) => (
            <Skeleton key={i} className="h-14" />
          ))}
        </div>
      ) : failure ? (
        <div role="alert" data-testid="logs-failure">
          <EmptyState
            icon={<AlertTriangle size={28} className="text-[var(--zrv-danger)]" />}
            title={t('logs.failed_title')}
            description={<span className="break-words">{failure.message}</span>}
            action={
              <Button variant="secondary" onClick={() => void run(terminal.id)} data-testid="logs-try-again">
                <RefreshCw size={14} />
                {t('logs.try_again')}
              </Button>
            }
          />
        </div>
      ) : null}
    </Modal>
  );
}
