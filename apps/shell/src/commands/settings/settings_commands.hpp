#pragma once
// The page's settings commands.
#include <string>

#include "commands/command_args.hpp"

namespace zrv {

// zrv_get_settings: the current settings record, compact.
std::string zrv_get_settings(AppState& state, const ArgReader& args);
// zrv_update_settings {patch}: the patch applied (settings/settings_patch.hpp), the file rewritten on
// every call; the reply is the record as it now stands. A patch that would change a protected setting
// is refused with the argument error "invalid args `patch` ...: the setting `advanced.verifySignatures`
// cannot be changed from the page; ..." and changes nothing.
std::string zrv_update_settings(AppState& state, const ArgReader& args);

}  // namespace zrv
