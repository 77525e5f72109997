// The calculators' arithmetic. Every formula is evaluated in double precision in exactly the order
// written here: the page compares results to the last bit, and a reordered product changes it. This
// file is compiled without floating-point contraction (no fused multiply-add), see apps/shell/CMakeLists.txt.
#include "tools/calculators.hpp"

#include <cmath>

#include "error/app_error.hpp"

namespace zrv {

double pip_size(std::uint8_t digits) noexcept { return digits >= 4 ? 0.0001 : 0.01; }

double trade_sign(const std::string& side) noexcept {
  if (side.size() != 3) return -1.0;
  static constexpr char kBuy[] = "buy";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = side[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBuy[i]) return -1.0;
  }
  return 1.0;
}

PositionResult calc_position_size(const PositionInput& in) {
  // Written as "<= 0" on purpose: a NaN passes and yields a null result rather than an error.
  if (in.sl_pips <= 0 || in.pip_value_per_lot <= 0) {
    throw AppError(ErrorKind::Internal, "sl_pips / pip_value_per_lot must be > 0");
  }
  PositionResult r;
  r.risk_amount = (in.risk_pct / 100.0) * in.account_balance;
  // std::round sends halves away from zero (12.5 -> 13, -12.5 -> -13).
  r.lot_size = std::round((r.risk_amount / (in.sl_pips * in.pip_value_per_lot)) * 100.0) / 100.0;
  r.sl_amount = in.pip_value_per_lot * (in.sl_pips * r.lot_size);
  return r;
}

PipValueResult calc_pip_value(const PipValueInput& in) {
  const double pip = pip_size(in.digits);
  PipValueResult r;
  r.symbol = in.symbol;
  r.pip_value_per_lot = (in.contract_size * pip) * in.quote_rate_to_deposit;
  r.pip_value_total = in.lot_size * r.pip_value_per_lot;
  return r;
}

MarginResult calc_margin(const MarginInput& in) {
  if (in.leverage == 0) throw AppError(ErrorKind::Internal, "leverage must be > 0");
  MarginResult r;
  r.symbol = in.symbol;
  r.notional = ((in.contract_size * in.lot_size) * in.price) * in.rate_to_deposit;
  r.margin = r.notional / static_cast<double>(in.leverage);
  return r;
}

PnlResult calc_profit_loss(const PnlInput& in) {
  const double sign = trade_sign(in.side);
  const double pip = pip_size(in.digits);
  PnlResult r;
  r.symbol = in.symbol;
  r.pips = ((in.exit - in.entry) * sign) / pip;
  r.pnl = in.pip_value_per_lot * (in.lot_size * r.pips);
  return r;
}

}  // namespace zrv
