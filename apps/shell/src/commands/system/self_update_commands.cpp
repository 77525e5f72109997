/*
 * Passes the page's calls on to the self-update check, download and install functions and turns
 * their results into JSON text; the installer path arrives as an argument and is not remembered
 * between calls.
 */
#include "commands/system/self_update_commands.hpp"

#include "record/record.hpp"
#include "self_update/self_update.hpp"
#include "util/text.hpp"

namespace zrv {

std::string zrv_check_self_update(AppState& state, const ArgReader&) {
  return self_update_info_json(fetch_self_update_info(state)).dump();
}

std::string zrv_download_self_update(AppState& state, const ArgReader&) {
  return record::write_compact(download_self_update(state));
}

std::string zrv_install_self_update(AppState& state, const ArgReader& args) {
  install_self_update(state, text::path_from_text(args.path("installerPath")));
  return "null";
}

}  // namespace zrv
