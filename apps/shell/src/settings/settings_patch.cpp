#include "settings/settings_patch.hpp"

#include <optional>
#include <utility>

#include "record/record.hpp"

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

// The settings the page cannot change: they decide where the catalogue and the session go and which
// checks protect an install, so they change only through their own commands or in settings.json. Each
// is found in a patch by key (object form) or by position (the record's array form).
struct ProtectedSetting {
  std::string_view name;  // as an error names it
  std::string_view key;
  std::size_t position;
  std::string_view member_key;  // empty: the whole top-level member
  std::size_t member_position;
  bool (*same)(const Settings& a, const Settings& b);
};

const ProtectedSetting kProtectedSettings[] = {
    {"customTerminalPaths",
     "customTerminalPaths",
     8,
     {},
     0,
     [](const Settings& a, const Settings& b) { return a.custom_terminal_paths == b.custom_terminal_paths; }},
    {"terminalDataDirOverrides",
     "terminalDataDirOverrides",
     9,
     {},
     0,
     [](const Settings& a, const Settings& b) {
       return a.terminal_data_dir_overrides == b.terminal_data_dir_overrides;
     }},
    {"download.verifySha256", "download", 11, "verifySha256", 2,
     [](const Settings& a, const Settings& b) { return a.download.verify_sha256 == b.download.verify_sha256; }},
    {"advanced.manifestEndpoint", "advanced", 12, "manifestEndpoint", 0,
     [](const Settings& a, const Settings& b) { return a.advanced.manifest_endpoint == b.advanced.manifest_endpoint; }},
    {"advanced.logLevel", "advanced", 12, "logLevel", 1,
     [](const Settings& a, const Settings& b) { return a.advanced.log_level == b.advanced.log_level; }},
    {"advanced.verifySignatures", "advanced", 12, "verifySignatures", 2,
     [](const Settings& a, const Settings& b) { return a.advanced.verify_signatures == b.advanced.verify_signatures; }},
    {"advanced.backupRetentionDays", "advanced", 12, "backupRetentionDays", 3,
     [](const Settings& a, const Settings& b) {
       return a.advanced.backup_retention_days == b.advanced.backup_retention_days;
     }},
};

// A member of an object by key, or of an array by position; null when absent.
const nlohmann::json* member_of(const nlohmann::json& v, std::string_view key, std::size_t position) {
  if (v.is_object()) {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  }
  if (v.is_array() && position < v.size()) return &v[position];
  return nullptr;
}

const nlohmann::json* given_value(const nlohmann::json& patch, const ProtectedSetting& p) {
  const nlohmann::json* top = member_of(patch, p.key, p.position);
  if (!top || p.member_key.empty()) return top;
  return member_of(*top, p.member_key, p.member_position);
}

// The first protected setting that a complete record (`whole`) would change, compared member by member
// with the current one; a protected member that the record leaves out is no change: it keeps its
// current value. A per-key patch changes none of them: it never applies those keys.
const ProtectedSetting* protected_change(const nlohmann::json& patch, const std::optional<Settings>& whole,
                                         const Settings& current) {
  if (!whole) return nullptr;
  for (const auto& p : kProtectedSettings) {
    if (given_value(patch, p) && !p.same(*whole, current)) return &p;
  }
  return nullptr;
}

// Carries the protected settings of `current` into a complete record read from a patch.
void keep_protected(Settings& next, const Settings& current) {
  next.custom_terminal_paths = current.custom_terminal_paths;
  next.terminal_data_dir_overrides = current.terminal_data_dir_overrides;
  next.download.verify_sha256 = current.download.verify_sha256;
  next.advanced = current.advanced;
}

}  // namespace

SettingsPatch::SettingsPatch(const nlohmann::json& patch) : patch_(patch) {
  try {
    whole_ = settings_from_value(patch);
  } catch (const record::RecordError&) {
    // Not a complete record: what it holds is applied key by key.
  }
}

std::optional<std::string_view> SettingsPatch::protected_change(const Settings& current) const {
  if (const ProtectedSetting* p = zrv::protected_change(patch_, whole_, current)) return p->name;
  return std::nullopt;
}

void SettingsPatch::apply_to(Settings& s) const {
  if (whole_) {
    Settings next = *whole_;
    keep_protected(next, s);
    s = std::move(next);
    return;
  }
  apply_settings_patch(s, patch_);
}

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

}  // namespace zrv
