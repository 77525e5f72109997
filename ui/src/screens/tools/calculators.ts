// The four calculator forms as data: their fields with default texts, how the texts become the
// command's input, and how a reply becomes the result line. The back end rounds nothing but the lot
// size, so the display rounds here.

export type CalcId = 'position' | 'pip' | 'margin' | 'pnl';
export type Side = 'buy' | 'sell';

export interface CalcField {
  key: string;
  /** The English label; the shown one is the dictionary's text under tools.fields (labelKey, else key). */
  label: string;
  labelKey?: string;
  initial: string;
  /** Sent as text instead of a number. */
  text?: boolean;
  /** The back end reads it as a whole number of at most this size (digits, leverage). */
  wholeUpTo?: number;
}

export const CALC_FIELDS: Record<CalcId, readonly CalcField[]> = {
  position: [
    { key: 'accountBalance', label: 'Balance', initial: '10000' },
    { key: 'riskPct', label: 'Risk %', initial: '1' },
    { key: 'slPips', label: 'SL pips', initial: '30' },
    { key: 'pipValuePerLot', label: 'Pip value / lot', initial: '10' },
  ],
  pip: [
    { key: 'symbol', label: 'Symbol', initial: 'EURUSD', text: true },
    { key: 'lotSize', label: 'Lot', initial: '1' },
    { key: 'contractSize', label: 'Contract size', initial: '100000' },
    { key: 'quoteRateToDeposit', label: 'Quote→Dep rate', initial: '1' },
    { key: 'digits', label: 'Digits', initial: '5', wholeUpTo: 255 },
  ],
  margin: [
    { key: 'symbol', label: 'Symbol', initial: 'EURUSD', text: true },
    { key: 'lotSize', label: 'Lot', initial: '1' },
    { key: 'contractSize', label: 'Contract size', initial: '100000' },
    { key: 'leverage', label: 'Leverage', initial: '100', wholeUpTo: 4294967295 },
    { key: 'price', label: 'Price', initial: '1.08' },
    { key: 'rateToDeposit', label: 'Rate→Dep', initial: '1' },
  ],
  // The side is a pair of buttons between Exit and Pip value; it is not a text field.
  pnl: [
    { key: 'symbol', label: 'Symbol', initial: 'EURUSD', text: true },
    { key: 'lotSize', label: 'Lot', initial: '1' },
    { key: 'contractSize', label: 'Contract size', initial: '100000' },
    { key: 'entry', label: 'Entry', initial: '1.0800' },
    { key: 'exit', label: 'Exit', initial: '1.0850' },
    { key: 'pipValuePerLot', label: 'Pip value', labelKey: 'pipValue', initial: '10' },
    { key: 'digits', label: 'Digits', initial: '5', wholeUpTo: 255 },
  ],
};

export const DEFAULT_SIDE: Side = 'buy';

export function initial_texts(id: CalcId): Record<string, string> {
  return Object.fromEntries(CALC_FIELDS[id].map((f) => [f.key, f.initial]));
}

/**
 * The command's input from the typed texts, converted as the script converts numbers: an empty text
 * is 0 and a text that is no number is NaN, which JSON carries as null. Nothing is validated here;
 * the back end answers every wrong value.
 */
export function calc_input(id: CalcId, texts: Record<string, string>, side: Side = DEFAULT_SIDE): Record<string, unknown> {
  const input: Record<string, unknown> = {};
  for (const f of CALC_FIELDS[id]) {
    const raw = texts[f.key] ?? '';
    input[f.key] = f.text ? raw : Number(raw);
    if (id === 'pnl' && f.key === 'exit') input.side = side;
  }
  return input;
}

export type FieldProblem = 'not_a_number' | 'not_whole';

/**
 * The fields whose texts the page cannot send as the numbers they stand for ("1:100", "1,5", "abc",
 * or a fraction where a whole number is read), by key; empty when the form can be sent. An empty text
 * counts as 0, as on the wire.
 */
export function field_problems(id: CalcId, texts: Record<string, string>): Record<string, FieldProblem> {
  const problems: Record<string, FieldProblem> = {};
  for (const f of CALC_FIELDS[id]) {
    if (f.text) continue;
    const value = Number(texts[f.key] ?? '');
    if (!Number.isFinite(value)) problems[f.key] = 'not_a_number';
    else if (f.wholeUpTo !== undefined && !(Number.isInteger(value) && value >= 0 && value <= f.wholeUpTo))
      problems[f.key] = 'not_whole';
  }
  return problems;
}

/** Fixed-point text of a reply value; a value the back end could not represent arrives as null. */
export function fixed(value: unknown, decimals: number): string {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(decimals) : '—';
}

export type Tone = 'success' | 'danger';
export interface ResultPart {
  label: string;
  value: string;
  tone?: Tone;
}

export function result_parts(id: CalcId, reply: Record<string, unknown>): ResultPart[] {
  switch (id) {
    case 'position':
      return [
        { label: 'Lot: ', value: fixed(reply.lotSize, 2) },
        { label: ' · Risk: ', value: fixed(reply.riskAmount, 2) },
      ];
    case 'pip':
      return [
        { label: 'Per lot: ', value: fixed(reply.pipValuePerLot, 4) },
        { label: ' · Total: ', value: fixed(reply.pipValueTotal, 4) },
      ];
    case 'margin':
      return [
        { label: 'Margin: ', value: fixed(reply.margin, 2) },
        { label: ' · Notional: ', value: fixed(reply.notional, 2) },
      ];
    case 'pnl': {
      const pnl = reply.pnl;
      const tone: Tone | undefined =
        typeof pnl === 'number' && Number.isFinite(pnl) ? (pnl >= 0 ? 'success' : 'danger') : undefined;
      return [
        { label: 'Pips: ', value: fixed(reply.pips, 1) },
        { label: ' · PnL: ', value: fixed(pnl, 2), tone },
      ];
    }
  }
}
