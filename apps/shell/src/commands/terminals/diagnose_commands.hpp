#pragma once
// The page's diagnosis commands: one terminal by id, or every discovered terminal in order.
#include <string>

#include "commands/command_args.hpp"

namespace zrv {

// {terminalId} -> DiagnosticReport.
std::string zrv_diagnose_terminal(AppState& state, const ArgReader& args);
// {} -> [DiagnosticReport...], in discovery order.
std::string zrv_diagnose_all_terminals(AppState& state, const ArgReader& args);

}  // namespace zrv
