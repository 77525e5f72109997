/*
 * Both functions read the settings and run a whole discovery on each call; nothing is kept between
 * calls.
 */
#include "sniffer/terminal_lookup.hpp"

#include "error/app_error.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "sniffer/discovery.hpp"

namespace zrv {

std::vector<TerminalInfo> discover_with_settings(const AppState& state) {
  if (!state.platform) throw AppError(ErrorKind::Internal, "platform services are not set up");
  Settings s = read_settings(state);
  return discover_terminals(*state.platform, s.custom_terminal_paths, s.terminal_data_dir_overrides);
}

TerminalInfo find_terminal(const AppState& state, const std::string& id) {
  // The loop owns the fresh list, so the match can be moved out instead of copied.
  for (auto& t : discover_with_settings(state))
    if (t.id == id) return std::move(t);
  throw AppError(ErrorKind::DeployTerminalNotFound, excerpt(id));
}

}  // namespace zrv
