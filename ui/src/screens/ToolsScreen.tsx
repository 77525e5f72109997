// The four offline calculators and the web tools of the catalogue.
import { Calculator, Coins, ExternalLink, Percent, Scale, TrendingUp, type LucideIcon } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { translate, type TranslationKey } from '../i18n';
import { toast } from 'sonner';
import { announce } from '../components/announce';

import { Button, Card, CardTitle, TextInput, cx } from '../components/ui';
import { CommandApi } from '../lib/commands';
import { failure_text } from '../lib/errors';
import type { MarginInput, PipValueInput, PnlInput, PositionInput, ToolEntry } from '../lib/types';
import { useManifestStore } from '../stores';
import {
  CALC_FIELDS,
  DEFAULT_SIDE,
  calc_input,
  field_problems,
  type FieldProblem,
  initial_texts,
  result_parts,
  type CalcId,
  type ResultPart,
  type Side,
} from './tools/calculators';

const CARDS: { id: CalcId; titleKey: TranslationKey; icon: LucideIcon; run: (input: Record<string, unknown>) => Promise<unknown> }[] = [
  { id: 'position', titleKey: 'tools.calc_position', icon: Calculator, run: (i) => CommandApi.calcPositionSize(i as unknown as PositionInput) },
  { id: 'pip', titleKey: 'tools.calc_pip', icon: Coins, run: (i) => CommandApi.calcPipValue(i as unknown as PipValueInput) },
  { id: 'margin', titleKey: 'tools.calc_margin', icon: Scale, run: (i) => CommandApi.calcMargin(i as unknown as MarginInput) },
  { id: 'pnl', titleKey: 'tools.calc_pnl', icon: TrendingUp, run: (i) => CommandApi.calcProfitLoss(i as unknown as PnlInput) },
];

const TONE_COLOR = { success: 'text-[var(--zrv-success)]', danger: 'text-[var(--zrv-danger)]' } as const;

function Field({
  label,
  value,
  onChange,
  name,
  problem,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  name: string;
  problem?: FieldProblem;
}) {
  const { t } = useTranslation();
  const note = `${name}-problem`;
  return (
    <label className="block">
      <span className="mb-1 block text-[12px] text-[var(--zrv-text-muted)]">{label}</span>
      <TextInput
        value={value}
        name={name}
        error={problem !== undefined}
        aria-describedby={problem ? note : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {problem && (
        <span id={note} className="mt-1 block text-[12px] text-[var(--zrv-danger)]" data-testid="calc-field-problem">
          {t(problem === 'not_whole' ? 'tools.field_not_whole' : 'tools.field_not_a_number')}
        </span>
      )}
    </label>
  );
}

function CalculatorCard({ card }: { card: (typeof CARDS)[number] }) {
  const { t } = useTranslation();
  const [texts, setTexts] = useState(() => initial_texts(card.id));
  const [side, setSide] = useState<Side>(DEFAULT_SIDE);
  const [result, setResult] = useState<ResultPart[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [problems, setProblems] = useState<Record<string, FieldProblem>>({});
  const Icon = card.icon;

  const compute = async () => {
    // A text the page cannot read as its number is marked at its field, and nothing is sent.
    const found = field_problems(card.id, texts);
    setProblems(found);
    if (Object.keys(found).length > 0) return;
    setBusy(true);
    try {
      const reply = await card.run(calc_input(card.id, texts, side));
      const parts = result_parts(card.id, reply as Record<string, unknown>);
      setResult(parts);
      announce(parts.map((p) => `${p.label}${p.value}`).join(''));
    } catch (e) {
      // The previous result stays: the user sees what the last good input gave.
      toast.error(failure_text(e));
    } finally {
      setBusy(false);
    }
  };

  const field = (f: (typeof CALC_FIELDS)[CalcId][number]) => (
    <Field
      key={f.key}
      name={f.key}
      label={translate(`tools.fields.${f.labelKey ?? f.key}` as TranslationKey, undefined, f.label)}
      value={texts[f.key] ?? ''}
      problem={problems[f.key]}
      onChange={(v) => {
        setTexts((s) => ({ ...s, [f.key]: v }));
        setProblems(({ [f.key]: _fixed, ...rest }) => rest);
      }}
    />
  );
  const fields = CALC_FIELDS[card.id];
  const exitAt = fields.findIndex((f) => f.key === 'exit');

  return (
    <Card className="flex flex-col gap-3" data-testid={`calc-${card.id}`}>
      <CardTitle className="flex items-center gap-2">
        <Icon size={16} className="text-[var(--zrv-accent)]" />
        {t(card.titleKey)}
      </CardTitle>
      {card.id === 'pnl' ? (
        <>
          {fields.slice(0, exitAt + 1).map(field)}
          <div className="flex gap-2" role="group" aria-label={t('a11y.side')}>
            {(['buy', 'sell'] as const).map((s) => (
              <Button
                key={s}
                size="sm"
                variant={side === s ? 'primary' : 'secondary'}
                aria-pressed={side === s}
                className="flex-1"
                onClick={() => setSide(s)}
              >
                {t(s === 'buy' ? 'a11y.buy' : 'a11y.sell')}
              </Button>
            ))}
          </div>
          {fields.slice(exitAt + 1).map(field)}
        </>
      ) : (
        fields.map(field)
      )}
      <Button size="sm" className="mt-1 w-full" loading={busy} onClick={() => void compute()}>
        {t('common.ok')}
      </Button>
      {result && (
        <div className="border-t border-[var(--zrv-border-subtle)] pt-3 text-[13px]" data-testid="calc-result">
          {result.map((p) => (
            <span key={p.label}>
              {p.label}
              <b className={cx('font-semibold', p.tone && TONE_COLOR[p.tone])}>{p.value}</b>
            </span>
          ))}
        </div>
      )}
    </Card>
  );
}

function WebToolButton({ tool }: { tool: ToolEntry }) {
  const open = () => {
    if (!tool.url) return;
    CommandApi.openWebUrl(tool.url, tool.injectSso === true).catch((e) =>
      console.error('[ZRV] web tool could not be opened:', tool.id, e),
    );
  };
  return (
    <Button variant="secondary" className="w-full justify-start" onClick={open} title={tool.url}>
      <ExternalLink size={14} />
      <span className="truncate">{tool.nameZh}</span>
    </Button>
  );
}

export function ToolsScreen() {
  const { t } = useTranslation();
  const tools = useManifestStore((s) => s.manifest?.tools);
  const webTools = (tools ?? []).filter((tool) => tool.type === 'external_url');

  return (
    <div className="mx-auto max-w-[1400px] p-6" data-testid="tools-screen">
      <h1 className="sr-only">{t('tools.title')}</h1>
      <h2 className="mb-3 flex items-center gap-2 text-[15px] font-semibold">
        <Percent size={16} className="text-[var(--zrv-accent)]" />
        {t('tools.native_calculators')}
      </h2>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-4">
        {CARDS.map((card) => (
          <CalculatorCard key={card.id} card={card} />
        ))}
      </div>
      {webTools.length > 0 && (
        <>
          <h2 className="mb-3 mt-8 flex items-center gap-2 text-[15px] font-semibold">
            <ExternalLink size={16} className="text-[var(--zrv-accent)]" />
            {t('tools.website_tools')}
          </h2>
          <div className="grid grid-cols-2 gap-3 md:grid-cols-4 xl:grid-cols-6" data-testid="web-tools">
            {webTools.map((tool) => (
              <WebToolButton key={tool.id} tool={tool} />
            ))}
          </div>
        </>
      )}
    </div>
  );
}
