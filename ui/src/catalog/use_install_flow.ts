// The install dialog's flow: the platform and terminal choice, the install itself with its live job,
// the success record and the next steps it offers. The dialog only draws what this returns.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';

import { error_title } from '../i18n';
import { CommandApi } from '../lib/commands';
import { failure_text, failure_texts, normalize_error, path_refusal } from '../lib/errors';
import { format_bytes } from '../lib/format';
import type { ListingItem } from '../lib/types';
import { useDownloadProgressStore } from '../stores/download_progress';
import { useLibraryStore } from '../stores/library';
import { useTerminalsStore } from '../stores/terminals';
import { skipped_entries_text } from '../stores/toasts';
import { error_hint, install_choice, install_folder_label, installed_files_path, installed_item, live_job } from './install';

export interface SuccessRecord {
  indicatorName: string;
  terminalId: string;
  terminalLabel: string;
  platform: string;
  folderLabel: string;
  deployedFiles: number;
  sizeText: string;
  /** The package's files left out (Windows cannot hold their names), joined; null when none. */
  skippedText: string | null;
  openPath: string | null;
}

function code_of(e: unknown): string | undefined {
  if (e !== null && typeof e === 'object' && 'code' in e && typeof e.code === 'string' && e.code) return e.code;
  return undefined;
}

export function useInstallFlow({
  open,
  onOpenChange,
  item,
  preferredPlatform,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  item: ListingItem | null;
  preferredPlatform?: string | null;
}) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const terminals = useTerminalsStore((s) => s.terminals);
  const installInto = useLibraryStore((s) => s.install);
  const [platform, setPlatform] = useState('');
  const [chosenId, setChosenId] = useState('');
  const [installing, setInstalling] = useState(false);
  const [startedAt, setStartedAt] = useState(0);
  const [success, setSuccess] = useState<SuccessRecord | null>(null);
  // Only the job of this install, so the other jobs' progress does not redraw the dialog.
  const itemId = item?.id ?? '';
  const job = useDownloadProgressStore((s) => (installing ? live_job(s.items.values(), startedAt, itemId) : null));
  // Each opening is a session of its own: an install left running from an earlier one still toasts
  // and reloads the library, but does not reach into the new session's state.
  const session = useRef(0);

  const choice = item ? install_choice(item, terminals, platform, chosenId) : null;
  const offered = choice?.platforms.join(',') ?? '';

  useEffect(() => {
    session.current += 1;
    setInstalling(false);
    setStartedAt(0);
    setSuccess(null);
    setChosenId('');
    if (open) {
      const platforms = offered ? offered.split(',') : [];
      setPlatform(preferredPlatform && platforms.includes(preferredPlatform) ? preferredPlatform : (platforms[0] ?? ''));
    }
  }, [open, offered, preferredPlatform]);

  const pickPlatform = (p: string) => {
    setPlatform(p);
    setChosenId('');
  };

  const install = async () => {
    if (!item || !choice) return;
    const { target, blocked } = choice;
    if (!target) {
      toast.error(platform ? t('store.no_platform_terminal', { platform }) : t('store.no_terminal'));
      return;
    }
    if (blocked) {
      toast.error(t('terminals.install_blocked'), {
        description: target.installStatusDetail || t('terminals.install_blocked_hint'),
      });
      return;
    }
    const mine = session.current;
    const current = () => session.current === mine;
    setStartedAt(Date.now());
    setInstalling(true);
    try {
      // The store reloads the library (and checks the updates) before it answers.
      const r = await installInto(item.id, target.id);
      const terminalText = target.platform || platform || t('store.install_target_fallback');
      const sizeText = r.sizeBytes > 0 ? t('store.install_success_size', { size: format_bytes(r.sizeBytes) }) : '';
      // Read once, after the reload: the installed entry and the terminal as the stores now hold them.
      const installed = installed_item(useLibraryStore.getState().items, r);
      const where = useTerminalsStore.getState().terminals.find((x) => x.id === target.id);
      const shownPlatform = where?.platform ?? platform;
      if (current()) {
        setSuccess({
          indicatorName: item.nameZh,
          terminalId: r.terminalId,
          terminalLabel: where ? `${where.platform} · ${where.broker || t('store.terminal_default_name')}` : terminalText,
          platform: shownPlatform,
          folderLabel: install_folder_label(item, shownPlatform),
          deployedFiles: r.deployedFiles,
          sizeText,
          skippedText: skipped_entries_text(r),
          openPath: installed_files_path(installed),
        });
      }
      toast.success(t('store.install_success_title'), {
        description: t('store.install_success_toast', { name: item.nameZh, terminal: terminalText, count: r.deployedFiles }),
      });
    } catch (e) {
      const code = code_of(e);
      if (path_refusal(normalize_error(e))) {
        // A folder or file in the way: the toast names it and says what to do.
        const { title, description } = failure_texts(normalize_error(e));
        toast.error(title, { description });
      } else {
        toast.error(code ? error_title(code) : t('store.install_failed'), {
          description: error_hint(code, failure_text(e), platform),
        });
      }
    } finally {
      if (current()) setInstalling(false);
    }
  };

  const act = (run: () => Promise<unknown>) => () => {
    run().catch((e) => toast.error(failure_text(e)));
  };
  const close = () => onOpenChange(false);
  const go = (path: string) => () => {
    close();
    navigate(path);
  };

  // The next steps of the success panel.
  const tid = success?.terminalId ?? '';
  const openPath = success?.openPath ?? null;
  const next = {
    openTerminal: act(async () => {
      await CommandApi.openTerminal(tid);
      toast.success(t('terminals.launch_requested'));
    }),
    openDataDir: act(() => CommandApi.openTerminalDataDir(tid)),
    viewInstalledFiles: act(async () => {
      if (!openPath) return CommandApi.openTerminalDataDir(tid);
      try {
        await CommandApi.openPath(openPath);
      } catch {
        await CommandApi.openTerminalDataDir(tid);
        toast.warning(t('store.installed_files_fallback'));
      }
    }),
  };

  return {
    choice,
    platform,
    pickPlatform,
    pickTerminal: setChosenId,
    installing,
    job,
    success,
    install,
    close,
    goLibrary: go('/library'),
    goTerminals: go('/terminals'),
    next,
  };
}
