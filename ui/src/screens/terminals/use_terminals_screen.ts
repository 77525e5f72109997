// The terminals screen's flow: the health pills' diagnosis, adding a custom terminal and setting up a
// new one from the vendor's program. The screen only draws what this returns.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';

import { CommandApi } from '../../lib/commands';
import { failure_text } from '../../lib/errors';
import { ask_dialog, first_path, open_dialog } from '../../lib/native_dialogs';
import type { DiagnosticReport, Platform, TerminalInfo } from '../../lib/types';
import { useLibraryStore, useTerminalsStore } from '../../stores';
import { LatestCall } from './terminal_rules';

// The file name of an MT4 or MT5 terminal program, at the end of a Windows or a portable path.
const TERMINAL_PROGRAM = /(^|[\\/])terminal(64)?\.exe$/i;

function error_code(e: unknown): string {
  if (e !== null && typeof e === 'object' && 'code' in e && typeof (e as { code: unknown }).code === 'string') {
    return (e as { code: string }).code;
  }
  return 'ERROR';
}

/**
 * The diagnosis of every terminal, keyed by terminal id. Each list the screen shows is diagnosed once:
 * a list held from before the visit is not, while the scan that the visit starts is under way (its
 * list follows and is diagnosed), since every diagnosis writes a probe into each MQL folder. A reply
 * for an older list is dropped; a failure keeps what the pills showed.
 */
function useDiagnoses(terminals: readonly TerminalInfo[], loading: boolean) {
  const [reports, setReports] = useState<Record<string, DiagnosticReport>>({});
  const calls = useRef(new LatestCall());
  const diagnosed = useRef<readonly TerminalInfo[] | null>(null);

  const diagnose_all = async () => {
    const ticket = calls.current.begin();
    try {
      const list = await CommandApi.diagnoseAllTerminals();
      if (!calls.current.is_latest(ticket)) return;
      setReports(Object.fromEntries(list.map((r) => [r.terminalId, r])));
    } catch {
      // The pills keep what they showed; diagnosis from the dialog reports its own failures.
    }
  };

  useEffect(() => {
    // Read from the store, not the render: the visit's scan starts in an effect of this same commit.
    if (useTerminalsStore.getState().loading) return;
    if (terminals.length === 0) {
      calls.current.cancel();
      return;
    }
    if (diagnosed.current === terminals) return;
    diagnosed.current = terminals;
    void diagnose_all();
  }, [terminals, loading]);

  return { reports, diagnose_all };
}

export function useTerminalsScreen() {
  const { t } = useTranslation();
  const terminals = useTerminalsStore((s) => s.terminals);
  const loading = useTerminalsStore((s) => s.loading);
  const installing = useTerminalsStore((s) => s.installing);
  const scan = useTerminalsStore((s) => s.scan);
  const addCustom = useTerminalsStore((s) => s.addCustom);
  const installTerminal = useTerminalsStore((s) => s.installTerminal);
  const libraryItems = useLibraryStore((s) => s.items);

  useEffect(() => {
    void scan();
  }, [scan]);
  const { reports, diagnose_all } = useDiagnoses(terminals, loading);

  const counts = useMemo(() => {
    const perTerminal: Record<string, number> = {};
    for (const item of libraryItems) perTerminal[item.terminalId] = (perTerminal[item.terminalId] ?? 0) + 1;
    return perTerminal;
  }, [libraryItems]);

  const add_custom = async () => {
    try {
      const path = first_path(
        await open_dialog({
          multiple: false,
          directory: false,
          title: 'Select terminal.exe',
          filters: [{ name: 'MetaTrader (terminal.exe, terminal64.exe)', extensions: ['exe'] }],
        }),
      );
      if (!path) return;
      // The picker can only narrow the choice to programs; any other program is refused here, in
      // the user's language (the back end would save it and list the terminal of its folder).
      if (!TERMINAL_PROGRAM.test(path)) {
        toast.error(t('terminals.not_terminal_program'));
        return;
      }
      await addCustom(path);
      toast.success(t('common.success'));
    } catch (e) {
      toast.error(failure_text(e));
    }
  };

  const install = async (platform: Platform) => {
    try {
      const code = await installTerminal(platform, {
        confirm: () =>
          ask_dialog(t('terminals.install_confirm_body', { platform }), {
            title: t('terminals.install_confirm_title', { platform }),
            kind: 'info',
            okLabel: t('terminals.install_confirm_ok'),
            cancelLabel: t('common.cancel'),
          }),
        started: () => toast.info(t('terminals.installer_download_start', { platform })),
      });
      if (code === null) return;
      if (code === 0) toast.success(t('terminals.installer_finished', { platform }));
      else toast.warning(t('terminals.installer_exit_code', { code }));
    } catch (e) {
      toast.error(error_code(e), { description: failure_text(e) });
    }
  };

  return {
    terminals,
    loading,
    installing,
    reports,
    counts,
    scan: () => void scan(),
    diagnose_all,
    add_custom: () => void add_custom(),
    install: (platform: Platform) => void install(platform),
  };
}
