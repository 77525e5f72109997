// Ctrl+K: jump to a screen, run a common action or open a catalogue item, by keyboard.
import {
  ArrowRight,
  Bot,
  CircleUser,
  CloudDownload,
  LayoutDashboard,
  Library,
  LineChart,
  Monitor,
  Package,
  RefreshCw,
  ScanSearch,
  Search,
  Settings,
  Wrench,
  type LucideIcon,
} from 'lucide-react';
import type { TFunction } from 'i18next';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TranslationKey } from '../i18n';
import { useNavigate } from 'react-router';

import type { ListingItem } from '../lib/types';
import { useLibraryStore } from '../stores/library';
import { useManifestStore } from '../stores/manifest';
import { useTerminalsStore } from '../stores/terminals';
import { focused_element } from './Modal';
import { any_modal_open, useOpenModalCount } from './modal_stack';
import { cx, Kbd } from './ui';

export type PaletteGroup = 'nav' | 'action' | 'indicator';

export interface PaletteEntry {
  id: string;
  group: PaletteGroup;
  label: string;
  hint?: string;
  icon: LucideIcon;
  action: () => void;
}

export const PALETTE_EVENT = 'kelvra:open-command-palette';
export const PALETTE_INDICATOR_LIMIT = 30;

const GROUP_ORDER: PaletteGroup[] = ['nav', 'action', 'indicator'];
const GROUP_KEYS: Record<PaletteGroup, TranslationKey> = {
  nav: 'cmd.group_nav',
  action: 'cmd.group_action',
  indicator: 'cmd.group_indicator',
};

const NAV: Array<[string, TranslationKey, string, LucideIcon]> = [
  ['nav-dashboard', 'nav.dashboard', '/dashboard', LayoutDashboard],
  ['nav-store', 'nav.store', '/store', Package],
  ['nav-ea', 'nav.ea_store', '/ea', Bot],
  ['nav-library', 'nav.library', '/library', Library],
  ['nav-tools', 'nav.tools', '/tools', Wrench],
  ['nav-terminals', 'nav.terminals', '/terminals', Monitor],
  ['nav-account', 'nav.account', '/account', CircleUser],
  ['nav-settings', 'nav.settings', '/settings', Settings],
];

/** Every entry of the palette, in display order. */
export function palette_entries(
  t: TFunction,
  items: readonly ListingItem[] | null | undefined,
  go: (path: string) => void,
): PaletteEntry[] {
  const entries: PaletteEntry[] = NAV.map(([id, key, path, icon]) => ({
    id,
    group: 'nav',
    label: t(key),
    icon,
    action: () => go(path),
  }));
  entries.push(
    {
      id: 'act-scan',
      group: 'action',
      label: t('cmd.scan_terminals'),
      icon: ScanSearch,
      action: () => void useTerminalsStore.getState().scan(),
    },
    {
      id: 'act-refresh',
      group: 'action',
      label: t('cmd.refresh_manifest'),
      icon: RefreshCw,
      action: () => void useManifestStore.getState().load(true),
    },
    {
      id: 'act-check',
      group: 'action',
      label: t('cmd.check_updates'),
      icon: CloudDownload,
      action: () => void useLibraryStore.getState().checkUpdates(),
    },
  );
  // Every catalogue item is searched; only the list of matches is cut (filter_palette).
  for (const item of items ?? []) {
    entries.push({
      id: `ind-${item.id}`,
      group: 'indicator',
      // Catalogue names are shown in Chinese in both languages: that is how users know them.
      label: item.nameZh,
      hint: (item.platforms ?? []).join(' / '),
      icon: LineChart,
      action: () => go(`/store/${item.id}`),
    });
  }
  return entries;
}

/**
 * The entries whose label or hint contains the trimmed, lower-cased query, with at most the first
 * PALETTE_INDICATOR_LIMIT catalogue items among them.
 */
export function filter_palette(entries: PaletteEntry[], query: string): PaletteEntry[] {
  const q = query.trim().toLowerCase();
  let items = 0;
  return entries.filter((e) => {
    if (q && !e.label.toLowerCase().includes(q) && !(e.hint ?? '').toLowerCase().includes(q)) return false;
    if (e.group !== 'indicator') return true;
    items += 1;
    return items <= PALETTE_INDICATOR_LIMIT;
  });
}

/** Groups in display order, each with the continuous index of its first entry. */
function grouped(list: PaletteEntry[]) {
  const out: Array<{ group: PaletteGroup; start: number; entries: PaletteEntry[] }> = [];
  let index = 0;
  for (const group of GROUP_ORDER) {
    const entries = list.filter((e) => e.group === group);
    if (entries.length === 0) continue;
    out.push({ group, start: index, entries });
    index += entries.length;
  }
  return out;
}

export function CommandPalette({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  // Ctrl+K / Cmd+K toggles the palette from anywhere, even while it is closed, but not from under a
  // dialog: the dialog owns the keyboard, and a palette below it could lead away from it.
  const latest = useRef({ open, onOpenChange });
  latest.current = { open, onOpenChange };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        if (any_modal_open()) return;
        latest.current.onOpenChange(!latest.current.open);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // A dialog that opens by itself (an update offer, say) takes over from an open palette.
  const dialogs = useOpenModalCount();
  useEffect(() => {
    if (open && dialogs > 0) onOpenChange(false);
  }, [open, dialogs, onOpenChange]);

  if (!open || dialogs > 0) return null;
  return <OpenPalette onClose={() => onOpenChange(false)} />;
}

function OpenPalette({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const items = useManifestStore((s) => s.listing);
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // Where the focus was when the palette opened: it goes back there when the palette closes, unless
  // what the palette ran has put it somewhere else.
  const [before] = useState(focused_element);

  const entries = useMemo(() => palette_entries(t, items, (path) => navigate(path)), [t, items, navigate]);
  const matches = useMemo(() => filter_palette(entries, query), [entries, query]);
  const groups = useMemo(() => grouped(matches), [matches]);

  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    entry.action();
  };

  // Keys are read through a ref so the listener registered once sees the current list.
  const state = useRef({ matches, selected, onClose });
  state.current = { matches, selected, onClose };

  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), 30);
    const onKey = (e: KeyboardEvent) => {
      const { matches: m, selected: s, onClose: close } = state.current;
      if (e.key === 'Escape') {
        e.preventDefault();
        close();
      } else if (e.key === 'ArrowDown') {
        e.preventDefault();
        setSelected(Math.min(s + 1, Math.max(m.length - 1, 0)));
      } else if (e.key === 'ArrowUp') {
        e.preventDefault();
        setSelected(Math.max(s - 1, 0));
      } else if (e.key === 'Tab') {
        // Modal like the dialogs: the search field is its only stop, the page behind stays out.
        e.preventDefault();
        input.current?.focus();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        const entry = m[s];
        if (entry) {
          close();
          entry.action();
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('keydown', onKey);
      if (before?.isConnected && focused_element() === null) before.focus({ preventScroll: true });
    };
  }, [before]);

  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-index="${selected}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [selected]);

  return (
    <div
      className="zrv-anim-fade-in fixed inset-0 z-[60] flex justify-center bg-black/40 px-4 pt-[15vh] zrv-backdrop-blur"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      data-testid="palette-backdrop"
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t('cmd.placeholder')}
        data-testid="command-palette"
        className="zrv-card zrv-anim-modal-in flex h-fit w-full max-w-[640px] flex-col overflow-hidden bg-[var(--zrv-bg-elevated)] shadow-[var(--zrv-shadow-3)]"
      >
        <div className="flex items-center gap-3 border-b border-[var(--zrv-border-subtle)] px-4">
          <Search size={17} className="shrink-0 text-[var(--zrv-text-muted)]" />
          <input
            ref={input}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
            }}
            placeholder={t('cmd.placeholder')}
            aria-label={t('cmd.placeholder')}
            aria-controls="palette-list"
            aria-activedescendant={matches[selected] ? `palette-${matches[selected].id}` : undefined}
            spellCheck={false}
            autoComplete="off"
            className="h-12 min-w-0 flex-1 bg-transparent text-[14px] text-[var(--zrv-text-primary)] outline-none! placeholder:text-[var(--zrv-text-muted)]"
          />
          <Kbd>ESC</Kbd>
        </div>

        <div
          ref={list}
          id="palette-list"
          role="listbox"
          aria-label={t('a11y.palette_list')}
          tabIndex={-1}
          className="max-h-[60vh] overflow-y-auto p-2">
          {matches.length === 0 ? (
            <div className="px-3 py-10 text-center text-[13px] text-[var(--zrv-text-secondary)]" data-testid="palette-empty">
              {t('cmd.no_results')}
            </div>
          ) : (
            groups.map(({ group, start, entries: items }) => (
              <div key={group} role="group" aria-label={t(GROUP_KEYS[group])} className="mb-1 last:mb-0">
                <div className="px-3 pt-2 pb-1 text-[11px] font-medium tracking-wide text-[var(--zrv-text-secondary)]" data-testid="palette-group">
                  {t(GROUP_KEYS[group])}
                </div>
                {items.map((entry, i) => {
                  const index = start + i;
                  const active = index === selected;
                  const Icon = entry.icon;
                  return (
                    <div
                      key={entry.id}
                      id={`palette-${entry.id}`}
                      role="option"
                      aria-selected={active}
                      data-index={index}
                      data-entry={entry.id}
                      onMouseMove={() => {
                        if (!active) setSelected(index);
                      }}
                      onClick={() => run(entry)}
                      className={cx(
                        'flex h-10 cursor-pointer items-center gap-3 rounded-md px-3 text-[13px]',
                        active
                          ? 'bg-[var(--zrv-accent-bg)] text-[var(--zrv-text-primary)]'
                          : 'text-[var(--zrv-text-secondary)]',
                      )}
                    >
                      <Icon
                        size={16}
                        className={cx('shrink-0', active ? 'text-[var(--zrv-accent)]' : 'text-[var(--zrv-text-muted)]')}
                      />
                      <span className="min-w-0 flex-1 truncate">{entry.label}</span>
                      {entry.hint && (
                        <span className="shrink-0 text-[11.5px] text-[var(--zrv-text-secondary)]">{entry.hint}</span>
                      )}
                      {active && <ArrowRight size={14} className="shrink-0 text-[var(--zrv-accent)]" />}
                    </div>
                  );
                })}
              </div>
            ))
          )}
        </div>

        <div className="flex items-center gap-4 border-t border-[var(--zrv-border-subtle)] bg-[var(--zrv-bg-base)]/50 px-4 py-2 text-[11.5px] text-[var(--zrv-text-secondary)]" data-testid="palette-footer">
          <span className="inline-flex items-center gap-1.5">
            <Kbd>↑</Kbd>
            <Kbd>↓</Kbd>
            {t('cmd.hint_navigate')}
          </span>
          <span className="inline-flex items-center gap-1.5">
            <Kbd>Enter</Kbd>
            {t('cmd.hint_select')}
          </span>
          <span className="ml-auto" data-testid="palette-count">
            {matches.length} {t('cmd.results')}
          </span>
        </div>
      </div>
    </div>
  );
}
