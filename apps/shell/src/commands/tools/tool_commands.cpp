#include "commands/tools/tool_commands.hpp"

#include "tools/calculators.hpp"
#include "record/record.hpp"

namespace zrv {

// Each reads `input` with the dispatcher's record reading: a missing key or a record that does not read
// is its argument error, so the command body never runs with it.

std::string zrv_calc_position_size(AppState&, const ArgReader& args) {
  return record::write_compact(calc_position_size(args.read_record<PositionInput>("input")));
}

std::string zrv_calc_pip_value(AppState&, const ArgReader& args) {
  return record::write_compact(calc_pip_value(args.read_record<PipValueInput>("input")));
}

std::string zrv_calc_margin(AppState&, const ArgReader& args) {
  return record::write_compact(calc_margin(args.read_record<MarginInput>("input")));
}

std::string zrv_calc_profit_loss(AppState&, const ArgReader& args) {
  return record::write_compact(calc_profit_loss(args.read_record<PnlInput>("input")));
}

}  // namespace zrv
