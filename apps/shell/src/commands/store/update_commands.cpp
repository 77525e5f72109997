/*
 * Compares the catalogue, asked for without a forced refresh, with the library index to report
 * available updates and install conflicts. The index is loaded anew on each call, so a reply
 * reflects what is recorded as installed at that moment.
 */
#include "commands/store/update_commands.hpp"

#include "deploy/install_checks.hpp"
#include "deploy/library.hpp"
#include "manifest/catalogue.hpp"
#include "manifest/manifest_loader.hpp"
#include "record/record.hpp"
#include "sniffer/terminal_lookup.hpp"

namespace zrv {

std::string zrv_check_updates(AppState& state, const ArgReader&) {
  const auto manifest = load_manifest_shared(state, false);
  return record::write_compact(available_updates(*manifest, load_library_index()));
}

std::string zrv_check_install_conflicts(AppState& state, const ArgReader& args) {
  const std::string id = args.text("indicatorId");
  const std::string terminal_id = args.text("targetTerminalId");
  // The item is held by value, so it does not depend on the temporary catalogue pointer after this
  // statement.
  const IndicatorSummary item = find_item(*load_manifest_shared(state, false), id);
  const TerminalInfo terminal = find_terminal(state, terminal_id);
  return record::write_compact(
      ConflictReport{id, terminal_id, install_conflicts(item, terminal, load_library_index())});
}

}  // namespace zrv
