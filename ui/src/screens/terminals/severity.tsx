// Colours and icons of the four severities.
import { AlertTriangle, CheckCircle2, Info, XCircle, type LucideIcon } from 'lucide-react';

import { known_severity, type Severity } from './terminal_rules';

const ICONS: Record<Severity, LucideIcon> = { error: XCircle, warn: AlertTriangle, info: Info, ok: CheckCircle2 };
const COLOR_VARS: Record<Severity, string> = {
  error: '--zrv-danger',
  warn: '--zrv-warning',
  info: '--zrv-accent',
  ok: '--zrv-success',
};

export function severity_color(severity: string | undefined): string {
  return `var(${COLOR_VARS[known_severity(severity)]})`;
}

/** A colour of the severity mixed into the background at `pct` percent. */
export function severity_tint(severity: string | undefined, pct: number): string {
  return `color-mix(in srgb, ${severity_color(severity)} ${pct}%, transparent)`;
}

export function SeverityIcon({ severity, size = 16 }: { severity: string | undefined; size?: 12 | 16 | 20 }) {
  const Icon = ICONS[known_severity(severity)];
  return <Icon size={size} className="shrink-0" style={{ color: severity_color(severity) }} aria-hidden="true" />;
}
