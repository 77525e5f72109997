#pragma once
// The page's read-only questions before and after installing: which installed items have a newer
// catalogue version, and whether installing an item clashes with what a terminal already holds.
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "commands/command_args.hpp"

namespace zrv {

// {} -> [UpdateInfo...] compact: indicatorId, terminalId, currentVersion, latestVersion, sizeBytes.
std::string zrv_check_updates(AppState& state, const ArgReader& args);
// {indicatorId, targetTerminalId} -> ConflictReport compact.
std::string zrv_check_install_conflicts(AppState& state, const ArgReader& args);

}  // namespace zrv
