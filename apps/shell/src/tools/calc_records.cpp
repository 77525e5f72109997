// JSON key tables of the calculators' records, in field order (also the order of the positional form
// and of the written keys).
#include "tools/calculators.hpp"

namespace zrv {

using record::required;

const record::Schema& record_schema(record::Tag<PositionInput>) {
  using T = PositionInput;
  static const record::Schema s{"PositionInput",
                                {
                                    required<&T::account_balance>("accountBalance"),
                                    required<&T::risk_pct>("riskPct"),
                                    required<&T::sl_pips>("slPips"),
                                    required<&T::pip_value_per_lot>("pipValuePerLot"),
                                }};
  return s;
}

// lotSize is written first although calc_position_size works out riskAmount before it; moving a
// row changes the written key order, not the arithmetic.
const record::Schema& record_schema(record::Tag<PositionResult>) {
  using T = PositionResult;
  static const record::Schema s{"PositionResult",
                                {
                                    required<&T::lot_size>("lotSize"),
                                    required<&T::risk_amount>("riskAmount"),
                                    required<&T::sl_amount>("slAmount"),
                                }};
  return s;
}

// digits passes through the uint8_t codec, so it must be 0 to 255; calc_pip_value then only
// distinguishes 4 and above from less. A contract size of 100000, a rate of 1 and 5 digits give
// about 10 per lot.
const record::Schema& record_schema(record::Tag<PipValueInput>) {
  using T = PipValueInput;
  static const record::Schema s{"PipValueInput",
                                {
                                    required<&T::symbol>("symbol"),
                                    required<&T::lot_size>("lotSize"),
                                    required<&T::contract_size>("contractSize"),
                                    required<&T::quote_rate_to_deposit>("quoteRateToDeposit"),
                                    required<&T::digits>("digits"),
                                }};
  return s;
}

// The key pipValuePerLot is spelled as in PositionInput and PnlInput, which take such a figure as
// input; renaming it here alone would break that match.
const record::Schema& record_schema(record::Tag<PipValueResult>) {
  using T = PipValueResult;
  static const record::Schema s{"PipValueResult",
                                {
                                    required<&T::symbol>("symbol"),
                                    required<&T::pip_value_per_lot>("pipValuePerLot"),
                                    required<&T::pip_value_total>("pipValueTotal"),
                                }};
  return s;
}

// The table states no range for leverage; calc_margin refuses 0, because it divides by it.
const record::Schema& record_schema(record::Tag<MarginInput>) {
  using T = MarginInput;
  static const record::Schema s{"MarginInput",
                                {
                                    required<&T::symbol>("symbol"),
                                    required<&T::lot_size>("lotSize"),
                                    required<&T::contract_size>("contractSize"),
                                    required<&T::leverage>("leverage"),
                                    required<&T::price>("price"),
                                    required<&T::rate_to_deposit>("rateToDeposit"),
                                }};
  return s;
}

// margin comes before the notional it is derived from: a notional of 110000 at leverage 100 gives
// a margin of 1100.
const record::Schema& record_schema(record::Tag<MarginResult>) {
  using T = MarginResult;
  static const record::Schema s{"MarginResult",
                                {
                                    required<&T::symbol>("symbol"),
                                    required<&T::margin>("margin"),
                                    required<&T::notional>("notional"),
                                }};
  return s;
}

// contractSize stays required although calc_profit_loss does not use it. Dropping its row would
// move entry, exit and the fields after them one place forward in the positional form.
const record::Schema& record_schema(record::Tag<PnlInput>) {
  using T = PnlInput;
  static const record::Schema s{"PnlInput",
                                {
                                    required<&T::symbol>("symbol"),
                                    required<&T::lot_size>("lotSize"),
                                    required<&T::contract_size>("contractSize"),
                                    required<&T::entry>("entry"),
                                    required<&T::exit>("exit"),
                                    required<&T::side>("side"),
                                    required<&T::pip_value_per_lot>("pipValuePerLot"),
                                    required<&T::digits>("digits"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<PnlResult>) {
  using T = PnlResult;
  static const record::Schema s{"PnlResult",
                                {
                                    required<&T::symbol>("symbol"),
                                    required<&T::pips>("pips"),
                                    required<&T::pnl>("pnl"),
                                }};
  return s;
}

}  // namespace zrv
