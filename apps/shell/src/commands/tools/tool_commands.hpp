#pragma once
// Command handlers of the trading calculators. Each reads its one argument `input`, computes and
// replies with its result record as compact JSON; they do not use the application state.
#include <string>

#include "core/app_state.hpp"
#include "commands/command_args.hpp"

namespace zrv {

std::string zrv_calc_position_size(AppState& state, const ArgReader& args);
std::string zrv_calc_pip_value(AppState& state, const ArgReader& args);
std::string zrv_calc_margin(AppState& state, const ArgReader& args);
std::string zrv_calc_profit_loss(AppState& state, const ArgReader& args);

}  // namespace zrv
