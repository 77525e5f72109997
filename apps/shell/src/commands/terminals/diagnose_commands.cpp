// The page's diagnosis commands: one terminal by id, or every discovered terminal in order.
#include "diagnostics/diagnostics.hpp"

#include "commands/terminals/terminal_commands.hpp"
#include "commands/command_args.hpp"
#include "sniffer/terminal_info.hpp"

namespace zrv {

DiagnosticReport diagnose_terminal(const TerminalInfo& t) {
  DiagnosisSubject s;
  s.terminal_id = t.id;
  s.is_mt5 = t.platform == Platform::MT5;
  s.install_path = t.install_path;
  s.data_dir = t.data_dir;
  s.data_dir_source = data_dir_source_text(t.data_dir_source);
  s.data_dir_confidence = t.data_dir_confidence;
  s.portable = t.portable;
  s.is_running = t.is_running;
  return diagnose_subject(s);
}

std::string zrv_diagnose_terminal(AppState& state, const ArgReader& args) {
  const TerminalInfo t = find_terminal(state, args.text("terminalId"));
  return write_diagnostic_report(diagnose_terminal(t));
}

std::string zrv_diagnose_all_terminals(AppState& state, const ArgReader&) {
  std::string out = "[";
  bool first = true;
  for (const auto& t : discover_with_settings(state)) {
    if (!first) out += ',';
    first = false;
    out += write_diagnostic_report(diagnose_terminal(t));
  }
  out += ']';
  return out;
}

}  // namespace zrv
