/*
 * Both commands read the same two ids and run one install pipeline; the mode word, "install" or
 * "update", is all that tells them apart, and the pipeline's result becomes the reply.
 */
#include "commands/store/install_commands.hpp"

#include "deploy/install_pipeline.hpp"

namespace zrv {

namespace {

std::string install_command(AppState& state, const ArgReader& args, std::string_view mode) {
  const std::string id = args.text("indicatorId");
  const std::string terminal_id = args.text("targetTerminalId");
  return write_install_result(run_install_pipeline(state, id, terminal_id, mode));
}

}  // namespace

std::string zrv_install_indicator(AppState& state, const ArgReader& args) {
  return install_command(state, args, "install");
}
std::string zrv_update_indicator(AppState& state, const ArgReader& args) {
  return install_command(state, args, "update");
}

}  // namespace zrv
