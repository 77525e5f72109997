import { describe, expect, it } from 'vitest';

import { calc_input, field_problems, initial_texts, result_parts } from './calculators';

describe('calculator forms', () => {
  it('sends the default texts as numbers, symbol and side as text', () => {
    expect(calc_input('position', initial_texts('position'))).toEqual({
      accountBalance: 10000,
      riskPct: 1,
      slPips: 30,
      pipValuePerLot: 10,
    });
    expect(calc_input('margin', initial_texts('margin'))).toEqual({
      symbol: 'EURUSD', lotSize: 1, contractSize: 100000, leverage: 100, price: 1.08, rateToDeposit: 1,
    });
    const pnl = calc_input('pnl', initial_texts('pnl'), 'sell');
    expect(Object.keys(pnl)).toEqual(['symbol', 'lotSize', 'contractSize', 'entry', 'exit', 'side', 'pipValuePerLot', 'digits']);
    expect(pnl).toMatchObject({ entry: 1.08, exit: 1.085, side: 'sell', digits: 5 });
  });

  it('turns an empty text into 0 and a non-number into null on the wire', () => {
    const input = calc_input('pip', { ...initial_texts('pip'), lotSize: '', digits: 'abc', symbol: ' X ' });
    expect(JSON.parse(JSON.stringify(input))).toMatchObject({ lotSize: 0, digits: null, symbol: ' X ' });
  });

  it('names the fields that cannot be sent as their numbers', () => {
    expect(field_problems('margin', initial_texts('margin'))).toEqual({});
    expect(
      field_problems('margin', { ...initial_texts('margin'), leverage: '1:100', price: '1,5', lotSize: '', symbol: 'abc' }),
    ).toEqual({ leverage: 'not_a_number', price: 'not_a_number' });
    expect(field_problems('margin', { ...initial_texts('margin'), leverage: '1.5', contractSize: 'abc' })).toEqual({
      leverage: 'not_whole',
      contractSize: 'not_a_number',
    });
    expect(field_problems('pip', { ...initial_texts('pip'), digits: '256' })).toEqual({ digits: 'not_whole' });
    expect(field_problems('pnl', { ...initial_texts('pnl'), digits: '-1', entry: 'Infinity' })).toEqual({
      digits: 'not_whole',
      entry: 'not_a_number',
    });
  });

  it('rounds the back end figures for display and colours the profit by its sign', () => {
    const cases: [Parameters<typeof result_parts>[0], Record<string, unknown>, string][] = [
      ['position', { lotSize: 0.33, riskAmount: 100, slAmount: 99 }, 'Lot: 0.33 · Risk: 100.00'],
      ['pip', { pipValuePerLot: 10.000000000000002, pipValueTotal: 10 }, 'Per lot: 10.0000 · Total: 10.0000'],
      ['margin', { margin: 1080.0000000000002, notional: 108000.00000000001 }, 'Margin: 1080.00 · Notional: 108000.00'],
      ['pnl', { pips: 50.00000000000044, pnl: 500.0000000000044 }, 'Pips: 50.0 · PnL: 500.00'],
      ['pnl', { pips: -50.00000000000044, pnl: -500.0000000000044 }, 'Pips: -50.0 · PnL: -500.00'],
      ['position', { lotSize: null, riskAmount: 1 }, 'Lot: — · Risk: 1.00'],
    ];
    for (const [id, reply, line] of cases)
      expect(result_parts(id, reply).map((p) => p.label + p.value).join('')).toBe(line);
    expect(result_parts('pnl', { pips: 0, pnl: 0 })[1].tone).toBe('success');
    expect(result_parts('pnl', { pips: -1, pnl: -10 })[1].tone).toBe('danger');
    expect(result_parts('pnl', { pips: null, pnl: null })[1].tone).toBeUndefined();
  });
});
