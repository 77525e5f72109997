#include "commands/tools/tool_commands.hpp"

#include "tools/calculators.hpp"
#include "record/record.hpp"

namespace zrv {
namespace {

// Reads `input` as a T. A missing key or a record that does not read is the dispatcher's argument
// error, so the command body never runs with it.
template <class T>
T read_input(const ArgReader& args) {
  const auto& value = args.required("input");
  try {
    return record::read_value<T>(value);
  } catch (const record::RecordError& e) {
    args.fail("input", e.message());
  }
}

}  // namespace

std::string zrv_calc_position_size(AppState&, const ArgReader& args) {
  return record::write_compact(calc_position_size(read_input<PositionInput>(args)));
}

std::string zrv_calc_pip_value(AppState&, const ArgReader& args) {
  return record::write_compact(calc_pip_value(read_input<PipValueInput>(args)));
}

std::string zrv_calc_margin(AppState&, const ArgReader& args) {
  return record::write_compact(calc_margin(read_input<MarginInput>(args)));
}

std::string zrv_calc_profit_loss(AppState&, const ArgReader& args) {
  return record::write_compact(calc_profit_loss(read_input<PnlInput>(args)));
}

}  // namespace zrv
