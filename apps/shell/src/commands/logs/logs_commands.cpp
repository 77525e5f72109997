// The page's log commands: listing the pattern table and tailing a terminal's MQL logs.
#include "commands/logs/tail_logs.hpp"
#include "lib/dispatcher.hpp"

namespace zrv {

std::string zrv_list_log_patterns(AppState& state, const ArgReader&) {
  return write_log_pattern_list(load_log_patterns(state));
}

}  // namespace zrv
