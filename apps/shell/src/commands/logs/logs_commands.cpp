// The page's log commands: listing the pattern table and tailing a terminal's MQL logs.
#include "commands/logs/logs_commands.hpp"

#include "log_patterns/log_patterns.hpp"
#include "log_patterns/log_tail.hpp"
#include "sniffer/terminal_info.hpp"
#include "sniffer/terminal_lookup.hpp"

namespace zrv {

std::string zrv_list_log_patterns(AppState& state, const ArgReader&) {
  return write_log_pattern_list(load_log_patterns(state));
}

// The terminal record supplies what the tail needs besides the page's arguments: whether the
// platform is MT5, with anything else passed as false, and the data folder. An absent maxFiles or
// perFileLines is handed on as an empty optional, so no default is chosen here.
std::string zrv_tail_terminal_logs(AppState& state, const ArgReader& args) {
  const std::string terminal_id = args.text("terminalId");
  const auto max_files = args.opt_u64("maxFiles");
  const auto per_file_lines = args.opt_u64("perFileLines");
  const TerminalInfo terminal = find_terminal(state, terminal_id);
  const auto table = load_log_patterns(state);
  return write_tail_logs_result(tail_terminal_logs(terminal_id, terminal.platform == Platform::MT5, terminal.data_dir,
                                                   table, max_files, per_file_lines));
}

}  // namespace zrv
