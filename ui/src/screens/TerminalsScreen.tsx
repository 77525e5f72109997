// The MetaTrader terminals on this computer, their health, and the dialogs that diagnose and repair
// them.
import { Download, MonitorSmartphone, Plus, RefreshCw } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';

import { Button, Card, EmptyState, Skeleton } from '../components/ui';
import { CommandApi } from '../lib/commands';
import { failure_text } from '../lib/errors';
import { ask_dialog, first_path, open_dialog } from '../lib/native_dialogs';
import type { DiagnosticReport, Platform } from '../lib/types';
import { useLibraryStore, useTerminalsStore } from '../stores';
import { DataDirRepairDialog } from './terminals/DataDirRepairDialog';
import { HealthDialog } from './terminals/HealthDialog';
import { LogDiagnosisDialog } from './terminals/LogDiagnosisDialog';
import { TerminalCard } from './terminals/TerminalCard';
import { LatestCall } from './terminals/terminal_rules';

type DialogState = { terminalId: string | null; open: boolean };
const closed: DialogState = { terminalId: null, open: false };

function error_code(e: unknown): string {
  if (e !== null && typeof e === 'object' && 'code' in e && typeof (e as { code: unknown }).code === 'string') {
    return (e as { code: string }).code;
  }
  return 'ERROR';
}

function SkeletonCard() {
  return (
    <Card className="flex flex-col gap-3">
      <div className="flex gap-3">
        <Skeleton className="h-10 w-10" />
        <div className="flex-1 space-y-2">
          <Skeleton className="h-4 w-1/2" />
          <Skeleton className="h-4 w-2/3" />
        </div>
      </div>
      <Skeleton className="h-9" />
      <Skeleton className="h-9" />
      <Skeleton className="h-8 w-3/4" />
    </Card>
  );
}

export function TerminalsScreen() {
  const { t } = useTranslation();
  const terminals = useTerminalsStore((s) => s.terminals);
  const loading = useTerminalsStore((s) => s.loading);
  const scan = useTerminalsStore((s) => s.scan);
  const addCustom = useTerminalsStore((s) => s.addCustom);
  const installTerminal = useTerminalsStore((s) => s.installTerminal);
  const libraryItems = useLibraryStore((s) => s.items);

  const [reports, setReports] = useState<Record<string, DiagnosticReport>>({});
  const [health, setHealth] = useState<DialogState>(closed);
  const [logs, setLogs] = useState<DialogState>(closed);
  const [repair, setRepair] = useState<DialogState>(closed);
  const [installing, setInstalling] = useState<Platform | null>(null);
  const installingRef = useRef<Platform | null>(null);
  const diagnoses = useRef(new LatestCall());

  const diagnose_all = async () => {
    const ticket = diagnoses.current.begin();
    try {
      const list = await CommandApi.diagnoseAllTerminals();
      if (!diagnoses.current.is_latest(ticket)) return;
      setReports(Object.fromEntries(list.map((r) => [r.terminalId, r])));
    } catch {
      // The pills keep what they showed; diagnosis from the dialog reports its own failures.
    }
  };

  useEffect(() => {
    void scan();
  }, [scan]);

  // Every new list gets fresh pills; a reply for an older list is dropped.
  useEffect(() => {
    if (terminals.length === 0) {
      diagnoses.current.cancel();
      return;
    }
    void diagnose_all();
  }, [terminals]);

  const counts = useMemo(() => {
    const perTerminal: Record<string, number> = {};
    for (const item of libraryItems) perTerminal[item.terminalId] = (perTerminal[item.terminalId] ?? 0) + 1;
    return perTerminal;
  }, [libraryItems]);

  const find = (id: string | null) => terminals.find((x) => x.id === id) ?? null;

  const add_custom = async () => {
    try {
      const path = first_path(
        await open_dialog({
          multiple: false,
          directory: false,
          title: 'Select terminal.exe',
          filters: [{ name: 'Executable', extensions: ['exe'] }],
        }),
      );
      if (!path) return;
      await addCustom(path);
      toast.success(t('common.success'));
    } catch (e) {
      toast.error(failure_text(e));
    }
  };

  const install = async (platform: Platform) => {
    if (installingRef.current) return;
    // Marked before the question, so a second press while the box is up is ignored too.
    installingRef.current = platform;
    try {
      const confirmed = await ask_dialog(t('terminals.install_confirm_body', { platform }), {
        title: t('terminals.install_confirm_title', { platform }),
        kind: 'info',
        okLabel: t('terminals.install_confirm_ok'),
        cancelLabel: t('common.cancel'),
      });
      if (!confirmed) return;
      setInstalling(platform);
      toast.info(t('terminals.installer_download_start', { platform }));
      // After a clean exit the store looks for the new terminal at once, as the confirmation promised.
      const code = await installTerminal(platform);
      if (code === 0) toast.success(t('terminals.installer_finished', { platform }));
      else toast.warning(t('terminals.installer_exit_code', { code }));
    } catch (e) {
      toast.error(error_code(e), { description: failure_text(e) });
    } finally {
      installingRef.current = null;
      setInstalling(null);
    }
  };

  const runningCount = terminals.filter((x) => x.isRunning).length;
  const customCount = terminals.filter((x) => x.source === 'custom').length;

  return (
    <div className="mx-auto max-w-[1400px] p-6" data-testid="terminals-screen">
      <div className="mb-5 flex flex-wrap items-start justify-between gap-3">
        <div>
          <h1 className="text-xl font-semibold tracking-tight">{t('terminals.title')}</h1>
          <p className="mt-1 text-[13px] text-[var(--zrv-text-muted)]" data-testid="terminals-summary">
            {t('terminals.summary', { total: terminals.length, running: runningCount, custom: customCount })}
          </p>
        </div>
        <div className="flex flex-wrap gap-2">
          <Button variant="ghost" disabled={loading} onClick={() => void scan()}>
            <RefreshCw size={14} className={loading ? 'animate-spin' : undefined} />
            {t('terminals.rescan')}
          </Button>
          <Button variant="secondary" onClick={() => void add_custom()}>
            <Plus size={14} />
            {t('terminals.add_custom')}
          </Button>
          <Button loading={installing === 'MT4'} onClick={() => void install('MT4')}>
            {installing !== 'MT4' && <Download size={14} />}
            {t('terminals.install_mt4')}
          </Button>
          <Button variant="secondary" loading={installing === 'MT5'} onClick={() => void install('MT5')}>
            {installing !== 'MT5' && <Download size={14} />}
            {t('terminals.install_mt5')}
          </Button>
        </div>
      </div>

      {terminals.length === 0 ? (
        loading ? (
          <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
            <SkeletonCard />
            <SkeletonCard />
          </div>
        ) : (
          <Card>
            <EmptyState
              icon={<MonitorSmartphone size={28} />}
              title={t('terminals.empty_hint')}
              description={t('terminals.empty_cta')}
              action={
                <Button loading={installing === 'MT4'} onClick={() => void install('MT4')}>
                  {t('terminals.install_mt4')}
                </Button>
              }
            />
          </Card>
        )
      ) : (
        <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
          {terminals.map((terminal) => (
            <TerminalCard
              key={terminal.id}
              terminal={terminal}
              report={reports[terminal.id]}
              libraryCount={counts[terminal.id] ?? 0}
              onHealth={() => setHealth({ terminalId: terminal.id, open: true })}
              onLogs={() => setLogs({ terminalId: terminal.id, open: true })}
              onRepair={() => setRepair({ terminalId: terminal.id, open: true })}
            />
          ))}
        </div>
      )}

      <HealthDialog
        terminal={find(health.terminalId)}
        open={health.open}
        onClose={() => {
          setHealth(closed);
          void diagnose_all();
        }}
        onRepair={(terminal) => setRepair({ terminalId: terminal.id, open: true })}
      />
      <LogDiagnosisDialog terminal={find(logs.terminalId)} open={logs.open} onClose={() => setLogs(closed)} />
      {/* After the health dialog, so that it opens on top of it. */}
      <DataDirRepairDialog
        terminal={find(repair.terminalId)}
        open={repair.open}
        onClose={() => setRepair(closed)}
      />
    </div>
  );
}
