#pragma once
// The settings record, its JSON forms, and the live copy shared by the back end.
// Paths are held as UTF-8 text, as they travel in settings.json and to the page.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/record.hpp"
#include "util/shared_mutex.hpp"

namespace zrv {

struct AppState;

struct TerminalDataDirOverride {
  std::string install_path;  // "installPath"
  std::string data_dir;      // "dataDir"
  bool operator==(const TerminalDataDirOverride&) const = default;
};

struct DownloadSettings {
  std::uint32_t max_concurrent = 3;  // "maxConcurrent"
  std::uint32_t retry_times = 3;     // "retryTimes"
  bool verify_sha256 = true;         // "verifySha256"
  bool operator==(const DownloadSettings&) const = default;
};

struct AdvancedSettings {
  std::string manifest_endpoint;             // "manifestEndpoint"
  std::string log_level = "info";            // "logLevel"
  bool verify_signatures = true;             // "verifySignatures"
  std::uint32_t backup_retention_days = 30;  // "backupRetentionDays"
  bool operator==(const AdvancedSettings&) const = default;
};

struct Settings {
  std::uint32_t version = 1;
  std::string language = "zh-CN";
  std::string theme = "system";
  bool auto_start = false;
  bool minimize_to_tray = true;
  bool auto_update_indicators = false;
  bool telemetry_enabled = true;
  bool sidebar_collapsed = false;
  std::vector<std::string> custom_terminal_paths;
  std::vector<TerminalDataDirOverride> terminal_data_dir_overrides;
  std::vector<std::string> favorite_tool_ids;
  DownloadSettings download;
  AdvancedSettings advanced;
  bool operator==(const Settings&) const = default;
};

// Key tables of the settings records (declaration order = key order = positional order).
const record::Schema& record_schema(record::Tag<TerminalDataDirOverride>);
const record::Schema& record_schema(record::Tag<DownloadSettings>);
const record::Schema& record_schema(record::Tag<AdvancedSettings>);
const record::Schema& record_schema(record::Tag<Settings>);

Settings default_settings();
// settings.json bytes (two-space indented, no final newline). Throws AppError(SettingsIo) when a path
// is not valid UTF-8.
std::string settings_to_pretty_json(const Settings& s);
// The compact form sent to the page.
std::string settings_to_json(const Settings& s);
// Readers; throw RecordError (record/record.hpp) with the reader's message (line and column for text).
Settings settings_from_text(std::string_view text);
Settings settings_from_value(const nlohmann::json& value);

// The live record under its reader-writer lock (AppState::shared_settings).
class SettingsStore {
 public:
  explicit SettingsStore(Settings initial) : live_(std::move(initial)) {}
  Settings copy() const {
    std::shared_lock lk(mu_);
    return live_;
  }
  // A copy without waiting: nothing when the record is being written at this moment.
  std::optional<Settings> try_copy() const {
    std::shared_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return live_;
  }

 private:
  friend Settings save_settings(const AppState& state, const std::function<void(Settings&)>& change);
  mutable SharedMutex mu_;
  Settings live_;
};

// A copy of the live record; never fails.
Settings read_settings(const AppState& state);
// Applies `change` to the live record under the write lock and rewrites settings.json atomically.
// Returns the new record, or throws AppError(SettingsIo); the change stays in memory either way.
Settings save_settings(const AppState& state, const std::function<void(Settings&)>& change);

// The start-up load of settings.json:
// - no file (its metadata cannot be read): the defaults, written to the file (a failed write is ignored);
// - the file cannot be read or is not valid UTF-8: WARN "[ZRV] settings read failed, falling back to
//   default: " + the error text, defaults in memory;
// - the text is not a settings record: WARN "[ZRV] settings parse failed, falling back to default: " +
//   the reader's message, defaults in memory.
// In the last two cases the file itself is left as it is, and a copy is kept aside as
// "settings.json.bad" (same folder) so that the next save cannot lose it.
struct StartupSettings {
  Settings settings;
  std::optional<std::string> warning;  // the WARN line that was logged, if any
};
StartupSettings load_settings_at_startup(const std::filesystem::path& path);

}  // namespace zrv
