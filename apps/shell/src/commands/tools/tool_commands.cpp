#include "commands/tools/tool_commands.hpp"

#include "commands/tools/calc_json.hpp"
#include "commands/tools/calculators.hpp"

namespace zrv {
namespace {

// Reads `input` with `reader`; a missing key or a record that does not read is the dispatcher's
// argument error, so the command body never runs with it.
template <class Reader>
auto read_input(const ArgReader& args, Reader reader) {
  const auto& value = args.required("input");
  try {
    return reader(value);
  } catch (const CalcInputError& e) {
    args.fail("input", e.what());
  }
}

}  // namespace

std::string zrv_calc_position_size(AppState&, const ArgReader& args) {
  return write_position_result(calc_position_size(read_input(args, read_position_input)));
}

std::string zrv_calc_pip_value(AppState&, const ArgReader& args) {
  return write_pip_value_result(calc_pip_value(read_input(args, read_pip_value_input)));
}

std::string zrv_calc_margin(AppState&, const ArgReader& args) {
  return write_margin_result(calc_margin(read_input(args, read_margin_input)));
}

std::string zrv_calc_profit_loss(AppState&, const ArgReader& args) {
  return write_pnl_result(calc_profit_loss(read_input(args, read_pnl_input)));
}

}  // namespace zrv
