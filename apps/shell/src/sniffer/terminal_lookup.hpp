#pragma once
// The terminals as the saved settings make them: a fresh discovery with the user's custom paths and
// data-folder overrides, and one terminal of it by id.
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "sniffer/terminal_info.hpp"

namespace zrv {

// A fresh discovery with a copy of the live settings.
std::vector<TerminalInfo> discover_with_settings(const AppState& state);
// The discovered terminal with this id (exact, case-sensitive), or AppError(DeployTerminalNotFound, id).
TerminalInfo find_terminal(const AppState& state, const std::string& id);

}  // namespace zrv
