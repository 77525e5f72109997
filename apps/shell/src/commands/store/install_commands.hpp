#pragma once
// The page's install and update commands (deploy/install_pipeline.hpp does the work).
#include <string>

#include "commands/command_args.hpp"
#include "core/app_state.hpp"

namespace zrv {

// {indicatorId, targetTerminalId} -> InstallResult JSON.
std::string zrv_install_indicator(AppState& state, const ArgReader& args);
std::string zrv_update_indicator(AppState& state, const ArgReader& args);

}  // namespace zrv
