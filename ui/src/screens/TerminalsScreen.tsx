// The MetaTrader terminals on this computer, their health, and the dialogs that diagnose and repair
// them.
import { Download, MonitorSmartphone, Plus, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Button, Card, EmptyState, Skeleton } from '../components/ui';
import { DataDirRepairDialog } from './terminals/DataDirRepairDialog';
import { HealthDialog } from './terminals/HealthDialog';
import { LogDiagnosisDialog } from './terminals/LogDiagnosisDialog';
import { TerminalCard } from './terminals/TerminalCard';
import { useTerminalsScreen } from './terminals/use_terminals_screen';

type DialogState = { terminalId: string | null; open: boolean; fromHealth?: boolean };
const closed: DialogState = { terminalId: null, open: false };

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
  const { terminals, loading, installing, reports, counts, scan, diagnose_all, add_custom, install } =
    useTerminalsScreen();
  const [health, setHealth] = useState<DialogState>(closed);
  const [logs, setLogs] = useState<DialogState>(closed);
  const [repair, setRepair] = useState<DialogState>(closed);
  // Counts the repairs started from the health dialog: each makes it diagnose its terminal again.
  const [repairedFromHealth, setRepairedFromHealth] = useState(0);

  const find = (id: string | null) => terminals.find((x) => x.id === id) ?? null;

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
          <Button variant="ghost" busy={loading} onClick={scan}>
            <RefreshCw size={14} className={loading ? 'animate-spin' : undefined} />
            {t('terminals.rescan')}
          </Button>
          <Button variant="secondary" onClick={add_custom}>
            <Plus size={14} />
            {t('terminals.add_custom')}
          </Button>
          <Button loading={installing === 'MT4'} onClick={() => install('MT4')} data-testid="install-mt4">
            {installing !== 'MT4' && <Download size={14} />}
            {t('terminals.install_mt4')}
          </Button>
          <Button variant="secondary" loading={installing === 'MT5'} onClick={() => install('MT5')}>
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
                <Button loading={installing === 'MT4'} onClick={() => install('MT4')}>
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
        onRepair={(terminal) => setRepair({ terminalId: terminal.id, open: true, fromHealth: true })}
        recheck={repairedFromHealth}
      />
      <LogDiagnosisDialog terminal={find(logs.terminalId)} open={logs.open} onClose={() => setLogs(closed)} />
      {/* After the health dialog, so that it opens on top of it. */}
      <DataDirRepairDialog
        terminal={find(repair.terminalId)}
        open={repair.open}
        onClose={() => setRepair(closed)}
        onRepaired={() => repair.fromHealth && setRepairedFromHealth((n) => n + 1)}
      />
    </div>
  );
}
