// Guides the user to the terminal's real data folder and confirms the choice with the back end's
// folder and write checks. Its texts are fixed Chinese texts in both interface languages.
import { AlertTriangle, CheckCircle2, FolderSearch } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { toast } from 'sonner';

import { Button, Modal } from '../../components/ui';
import { failure_text, normalize_error } from '../../lib/errors';
import { first_path, open_dialog } from '../../lib/native_dialogs';
import type { TerminalInfo } from '../../lib/types';
import { useTerminalsStore } from '../../stores';

function Step({ n, title, text, children }: { n: number; title: string; text: string; children?: ReactNode }) {
  return (
    <li className="flex gap-3">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-[color-mix(in_srgb,var(--zrv-accent)_16%,transparent)] text-[12px] font-semibold text-[var(--zrv-accent)]">
        {n}
      </span>
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-medium">{title}</div>
        <div className="text-[12px] text-[var(--zrv-text-secondary)]">{text}</div>
        {children && <div className="mt-2">{children}</div>}
      </div>
    </li>
  );
}

export function DataDirRepairDialog({
  terminal,
  open,
  onClose,
  onRepaired,
}: {
  terminal: TerminalInfo | null;
  open: boolean;
  onClose: () => void;
  /** After a data folder was set or cleared, before the dialog closes. */
  onRepaired?: () => void;
}) {
  const setDataDir = useTerminalsStore((s) => s.setDataDir);
  const clearDataDir = useTerminalsStore((s) => s.clearDataDir);
  const launchTerminal = useTerminalsStore((s) => s.launch);
  const [launching, setLaunching] = useState(false);
  const [picking, setPicking] = useState(false);
  const [clearing, setClearing] = useState(false);

  useEffect(() => {
    if (open) return;
    setLaunching(false);
    setPicking(false);
    setClearing(false);
  }, [open]);

  if (!terminal) return null;
  const busy = picking || clearing;
  const mql = terminal.platform === 'MT4' ? ' MQL4' : ' MQL5';

  const launch = async () => {
    if (terminal.isRunning || launching) return;
    setLaunching(true);
    try {
      await launchTerminal(terminal.id);
      toast.success('已请求启动终端。请在 MT4/MT5 中打开“文件 → 打开数据文件夹”。');
    } catch (e) {
      const f = normalize_error(e);
      toast.error(f.code, { description: f.message });
    } finally {
      setLaunching(false);
    }
  };

  const pick = async () => {
    setPicking(true);
    try {
      const chosen = first_path(
        await open_dialog({
          directory: true,
          multiple: false,
          title: `选择 ${terminal.platform} 数据目录（也可直接选择 MQL4/MQL5 文件夹）`,
        }),
      );
      if (!chosen) return;
      await setDataDir(terminal.id, chosen);
      toast.success('数据目录已确认并通过写入检查');
      onRepaired?.();
      onClose();
    } catch (e) {
      toast.error('数据目录修复失败', { description: failure_text(e) });
    } finally {
      setPicking(false);
    }
  };

  const clear = async () => {
    setClearing(true);
    try {
      await clearDataDir(terminal.id);
      toast.success('已清除手动数据目录，将重新使用自动识别结果');
      onRepaired?.();
      onClose();
    } catch (e) {
      toast.error('清除失败', { description: failure_text(e) });
    } finally {
      setClearing(false);
    }
  };

  return (
    <Modal
      open={open}
      onOpenChange={(o) => !o && onClose()}
      size="lg"
      title={
        <>
          <FolderSearch size={16} className="text-[var(--zrv-accent)]" />
          修复 MT4/MT5 数据目录
        </>
      }
      description={
        <>
          {terminal.platform} · {terminal.broker || '本地终端'} · <span className="font-mono [overflow-wrap:anywhere]">{terminal.installPath}</span>
        </>
      }
      panelProps={{ 'data-testid': 'repair-dialog' }}
      footer={
        <>
          {terminal.dataDirSource === 'manual_override' && (
            <Button variant="ghost" disabled={busy} onClick={() => void clear()}>
              清除手动设置
            </Button>
          )}
          <Button variant="secondary" disabled={busy} onClick={onClose}>
            取消
          </Button>
          <Button loading={picking} disabled={clearing} onClick={() => void pick()}>
            选择真实数据目录
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-4">
        <div
          className="rounded-md border px-3 py-2.5"
          style={{
            background: 'color-mix(in srgb, var(--zrv-warning) 10%, transparent)',
            borderColor: 'color-mix(in srgb, var(--zrv-warning) 35%, transparent)',
          }}
        >
          <div className="flex items-center gap-2 text-[13px] font-semibold text-[var(--zrv-warning)]">
            <AlertTriangle size={14} />
            不要直接选择 Program Files 中的安装目录
          </div>
          <p className="mt-1 text-[12px] text-[var(--zrv-text-secondary)]">
            {'请以 MT4/MT5 自己显示的数据文件夹为准。工具箱会验证所选目录是否包含' + mql + '，并执行一次真实写入探测。'}
          </p>
        </div>
        <ol className="flex flex-col gap-3">
          <Step n={1} title="启动目标终端" text="确保打开的是上方显示的同一个券商 MT4/MT5。">
            <Button
              variant="secondary"
              size="sm"
              disabled={terminal.isRunning}
              loading={launching}
              onClick={() => void launch()}
            >
              {terminal.isRunning ? '终端已运行' : '启动这个终端'}
            </Button>
          </Step>
          <Step n={2} title="在终端中打开数据文件夹" text="点击菜单“文件 → 打开数据文件夹”。" />
          <Step n={3} title="回到工具箱选择该目录" text="可以选择数据根目录，也可以直接选择其中的 MQL4/MQL5 文件夹。" />
        </ol>
        {terminal.dataDir && (
          <div className="rounded-md border border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-surface)] px-3 py-2.5">
            <div className="flex items-center gap-1 text-[12px] font-medium text-[var(--zrv-success)]">
              <CheckCircle2 size={13} />
              当前识别结果
            </div>
            <div className="mt-1 break-all font-mono text-[12px]">{terminal.dataDir}</div>
          </div>
        )}
      </div>
    </Modal>
  );
}
