/*
 * Gives the settings record out as JSON and edits it with a patch that is checked and applied
 * inside one save_settings callback, so the check looks at the same record the patch then changes.
 */
#include "commands/settings/settings_commands.hpp"

#include "settings/settings.hpp"
#include "settings/settings_patch.hpp"

namespace zrv {

std::string zrv_get_settings(AppState& state, const ArgReader&) { return settings_to_json(read_settings(state)); }

std::string zrv_update_settings(AppState& state, const ArgReader& args) {
  const SettingsPatch patch(args.required("patch"));
  Settings updated = save_settings(state, [&](Settings& s) {
    // Refused before anything changes, under the same lock as the change itself.
    if (const auto name = patch.protected_change(s))
      args.fail("patch", "the setting `" + std::string(*name) +
                             "` cannot be changed from the page; it changes only through its own command or in "
                             "settings.json");
    // Reached only when no protected setting would change, since args.fail does not return.
    patch.apply_to(s);
  });
  return settings_to_json(updated);
}

}  // namespace zrv
