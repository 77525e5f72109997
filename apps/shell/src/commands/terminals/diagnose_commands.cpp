/*
 * Looks terminals up through the sniffer, runs diagnose_terminal on them and writes the reports as
 * JSON. The full run goes one terminal at a time, and an exception from one ends the call without
 * a partial list.
 */
#include "commands/terminals/diagnose_commands.hpp"

#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "record/record.hpp"
#include "sniffer/terminal_info.hpp"
#include "sniffer/terminal_lookup.hpp"

namespace zrv {

std::string zrv_diagnose_terminal(AppState& state, const ArgReader& args) {
  const TerminalInfo t = find_terminal(state, args.text("terminalId"));
  return write_diagnostic_report(diagnose_terminal(t));
}

std::string zrv_diagnose_all_terminals(AppState& state, const ArgReader&) {
  std::vector<DiagnosticReport> reports;
  for (const auto& t : discover_with_settings(state)) reports.push_back(diagnose_terminal(t));
  return record::write_compact(reports);
}

}  // namespace zrv
