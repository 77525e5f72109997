#include "commands/system/settings_commands.hpp"

#include "record/record.hpp"
#include "settings/settings.hpp"

namespace zrv {

namespace {

struct BoolKey {
  std::string_view key;
  bool Settings::*member;
};

// Both spellings of each flag; a patch object visits its keys in ascending byte order, so when both
// occur the snake_case value (sorting after the camelCase one) is the one that stays.
constexpr BoolKey kBoolKeys[] = {
    {"autoStart", &Settings::auto_start},
    {"auto_start", &Settings::auto_start},
    {"minimizeToTray", &Settings::minimize_to_tray},
    {"minimize_to_tray", &Settings::minimize_to_tray},
    {"autoUpdateIndicators", &Settings::auto_update_indicators},
    {"auto_update_indicators", &Settings::auto_update_indicators},
    {"telemetryEnabled", &Settings::telemetry_enabled},
    {"telemetry_enabled", &Settings::telemetry_enabled},
    {"sidebarCollapsed", &Settings::sidebar_collapsed},
    {"sidebar_collapsed", &Settings::sidebar_collapsed},
};

}  // namespace

void apply_settings_patch(Settings& s, const nlohmann::json& patch) {
  if (!patch.is_object()) return;
  // nlohmann keeps object members sorted by key (byte order), one value per key.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (key == "language" || key == "theme") {
      if (v.is_string()) (key == "language" ? s.language : s.theme) = v.get<std::string>();
      continue;
    }
    for (const auto& b : kBoolKeys) {
      if (b.key == key) {
        if (v.is_boolean()) s.*(b.member) = v.get<bool>();
        break;
      }
    }
  }
}

std::string cmd_get_settings(AppState& state, const ArgReader&) { return settings_to_json(read_settings(state)); }

std::string cmd_update_settings(AppState& state, const ArgReader& args) {
  const nlohmann::json& patch = args.required("patch");
  Settings updated = save_settings(state, [&](Settings& s) {
    try {
      s = settings_from_value(patch);
      return;
    } catch (const record::RecordError&) {
      // Not a complete record: apply what it holds key by key.
    }
    apply_settings_patch(s, patch);
  });
  return settings_to_json(updated);
}

}  // namespace zrv
