#pragma once
// The four trading calculators: pure arithmetic on their input records. They keep no state, read no
// settings and touch no file; the command handlers in tool_commands.cpp read the inputs from the page
// and write the results back. The records' JSON key tables are defined in calc_records.cpp.
#include <cstdint>
#include <limits>
#include <string>

#include "record/record.hpp"

namespace zrv::record {

// Price decimals: a JSON integer from 0 to 255.
template <>
struct Codec<std::uint8_t> {
  static void read(Source& s, std::uint8_t& v) {
    v = static_cast<std::uint8_t>(read_unsigned(s, std::numeric_limits<std::uint8_t>::max(), "u8"));
  }
  static void write(JsonWriter& w, std::uint8_t v) { w.u64(v); }
};

}  // namespace zrv::record

namespace zrv {

// Lot size for a given risk.
struct PositionInput {
  double account_balance = 0;    // accountBalance, deposit currency
  double risk_pct = 0;           // riskPct, percent of the balance (1 means 1 %)
  double sl_pips = 0;            // slPips, stop-loss distance in pips
  double pip_value_per_lot = 0;  // pipValuePerLot, deposit currency
};

struct PositionResult {
  double lot_size = 0;     // lotSize, rounded to two decimals
  double risk_amount = 0;  // riskAmount
  double sl_amount = 0;    // slAmount: the loss at the stop with the rounded lot size
};

// Value of one pip.
struct PipValueInput {
  std::string symbol;
  double lot_size = 0;
  double contract_size = 0;
  double quote_rate_to_deposit = 0;
  std::uint8_t digits = 0;
};

struct PipValueResult {
  std::string symbol;
  double pip_value_per_lot = 0;
  double pip_value_total = 0;
};

// Margin a position needs.
struct MarginInput {
  std::string symbol;
  double lot_size = 0;
  double contract_size = 0;
  std::uint32_t leverage = 0;  // 100 means 1:100
  double price = 0;
  double rate_to_deposit = 0;
};

struct MarginResult {
  std::string symbol;
  double margin = 0;
  double notional = 0;
};

// Profit or loss of a closed trade.
struct PnlInput {
  std::string symbol;
  double lot_size = 0;
  double contract_size = 0;  // read but not used
  double entry = 0;
  double exit = 0;
  std::string side;  // "buy" in any ASCII case is long, everything else short
  double pip_value_per_lot = 0;
  std::uint8_t digits = 0;
};

struct PnlResult {
  std::string symbol;
  double pips = 0;
  double pnl = 0;
};

// Key tables: every input key is required; the object and the positional form are both read.
const record::Schema& record_schema(record::Tag<PositionInput>);
const record::Schema& record_schema(record::Tag<PositionResult>);
const record::Schema& record_schema(record::Tag<PipValueInput>);
const record::Schema& record_schema(record::Tag<PipValueResult>);
const record::Schema& record_schema(record::Tag<MarginInput>);
const record::Schema& record_schema(record::Tag<MarginResult>);
const record::Schema& record_schema(record::Tag<PnlInput>);
const record::Schema& record_schema(record::Tag<PnlResult>);

// 0.0001 for four or more price decimals, else 0.01.
double pip_size(std::uint8_t digits) noexcept;

// +1 for "buy" in any ASCII letter case (exactly three characters), else -1.
double trade_sign(const std::string& side) noexcept;

// Each throws AppError Internal for its guard (see the .cpp); otherwise results may be infinite or NaN.
PositionResult calc_position_size(const PositionInput& in);
PipValueResult calc_pip_value(const PipValueInput& in);
MarginResult calc_margin(const MarginInput& in);
PnlResult calc_profit_loss(const PnlInput& in);

}  // namespace zrv
