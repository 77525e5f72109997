#pragma once
// The page's settings commands.
#include <string>

#include "commands/command_args.hpp"
#include "settings/settings.hpp"

namespace zrv {

// zrv_get_settings: the current settings record, compact.
std::string zrv_get_settings(AppState& state, const ArgReader& args);
// zrv_update_settings {patch}: a complete record replaces the settings; otherwise an object's accepted
// keys (theme, language and the five flags, camelCase or snake_case) are applied one by one. The file is
// rewritten on every call; the reply is the record as it now stands.
// The page cannot change customTerminalPaths, terminalDataDirOverrides, download.verifySha256 or any
// advanced.* setting: a patch that gives one of them with a value other than the current one is refused
// with the argument error "invalid args `patch` ...: the setting `advanced.verifySignatures` cannot be
// changed from the page; ..." and changes nothing. A complete record that leaves them out keeps them.
std::string zrv_update_settings(AppState& state, const ArgReader& args);

// The per-key part of an update, applied to `s` (exposed for tests).
void apply_settings_patch(Settings& s, const nlohmann::json& patch);

}  // namespace zrv
