#pragma once
// The page's log commands: the log-pattern table, and the matches in a terminal's newest MQL logs.
#include <string>

#include "commands/command_args.hpp"

namespace zrv {

// {} -> [LogPattern...]: the loaded table, built-in entries merged with the user's.
std::string zrv_list_log_patterns(AppState& state, const ArgReader& args);
// {terminalId, maxFiles?, perFileLines?} -> TailLogsResult.
std::string zrv_tail_terminal_logs(AppState& state, const ArgReader& args);

}  // namespace zrv
