/*
 * Maps the settings records to and from JSON, loads them at startup and writes changes back to
 * disk. One schema per record serves both reading and writing, so the two directions share their
 * keys. At startup a missing file is created from the defaults, while one that cannot be read or
 * parsed yields the defaults plus a warning. Later changes go through save_settings, which edits
 * the live copy in the shared store under its mutex and writes out the whole document.
 */
#include "settings/settings.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/log.hpp"

#include "build_config.hpp"
#include "error/app_error.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "util/c_file.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/file_copy.hpp"

namespace zrv {

// The tag parameter only selects the overload. The schema is a function-local static, built on the
// first call (thread-safe in C++) and alive until the program ends, so returning a reference is
// fine.
const record::Schema& record_schema(record::Tag<TerminalDataDirOverride>) {
  using T = TerminalDataDirOverride;
  static const record::Schema s{"TerminalDataDirOverride",
                                {
                                    record::required<&T::install_path>("installPath"),
                                    record::required<&T::data_dir>("dataDir"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<DownloadSettings>) {
  using T = DownloadSettings;
  static const record::Schema s{"DownloadSettings",
                                {
                                    record::required<&T::max_concurrent>("maxConcurrent"),
                                    record::required<&T::retry_times>("retryTimes"),
                                    record::required<&T::verify_sha256>("verifySha256"),
                                }};
  return s;
}

// verifySignatures and backupRetentionDays keep the struct's own defaults (true, 30) when absent.
const record::Schema& record_schema(record::Tag<AdvancedSettings>) {
  using T = AdvancedSettings;
  static const record::Schema s{"AdvancedSettings",
                                {
                                    record::required<&T::manifest_endpoint>("manifestEndpoint"),
                                    record::required<&T::log_level>("logLevel"),
                                    record::defaulted<&T::verify_signatures>("verifySignatures"),
                                    record::defaulted<&T::backup_retention_days>("backupRetentionDays"),
                                }};
  return s;
}

// A new key should be defaulted rather than required: files saved before it existed lack it, and a
// record error at startup discards the whole file's values in favour of the defaults, not just
// that field.
const record::Schema& record_schema(record::Tag<Settings>) {
  using T = Settings;
  static const record::Schema s{"Settings",
                                {
                                    record::required<&T::version>("version"),
                                    record::required<&T::language>("language"),
                                    record::required<&T::theme>("theme"),
                                    record::required<&T::auto_start>("autoStart"),
                                    record::required<&T::minimize_to_tray>("minimizeToTray"),
                                    record::required<&T::auto_update_indicators>("autoUpdateIndicators"),
                                    record::required<&T::telemetry_enabled>("telemetryEnabled"),
                                    record::required<&T::sidebar_collapsed>("sidebarCollapsed"),
                                    record::defaulted<&T::custom_terminal_paths>("customTerminalPaths"),
                                    record::defaulted<&T::terminal_data_dir_overrides>("terminalDataDirOverrides"),
                                    record::required<&T::favorite_tool_ids>("favoriteToolIds"),
                                    record::required<&T::download>("download"),
                                    record::required<&T::advanced>("advanced"),
                                }};
  return s;
}

// Everything except the manifest endpoint, which is a build setting, comes from the structs' own
// member initializers.
Settings default_settings() {
  Settings s;
  s.advanced.manifest_endpoint = build::kDefaultManifestEndpoint;
  return s;
}

namespace {

// JSON text has to be UTF-8, so both serializers call this first. Only the path fields are
// checked, and the error does not say which one failed.
void check_paths(const Settings& s) {
  bool ok = true;
  for (const auto& p : s.custom_terminal_paths) ok = ok && text::is_valid_utf8(p);
  for (const auto& o : s.terminal_data_dir_overrides)
    ok = ok && text::is_valid_utf8(o.install_path) && text::is_valid_utf8(o.data_dir);
  if (!ok) throw AppError(ErrorKind::SettingsIo, "path contains invalid UTF-8 characters");
}

void warn(const std::string& message) { log_warn("zarvio_shell_lib::settings", message); }

// Settings are a few kilobytes; a file past this is not read into memory.
constexpr std::uintmax_t kMaxSettingsFileBytes = 4u << 20;

// Reads the whole file; the error is the operating system's (or that it is not a regular file of a
// sane size), or "stream did not contain valid UTF-8".
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string& error) {
  // The size cap passed below is 4 << 20 = 4,194,304 bytes. The error text is set only when
  // nothing is returned.
  std::error_code ec;
  std::string data = read_regular_file(path, kMaxSettingsFileBytes, ec);
  if (ec) {
    error = os_error_text(ec);
    return std::nullopt;
  }
  if (!text::is_valid_utf8(data)) {
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return data;
}

// Keeps an unreadable settings file aside as "<name>.bad" before a later save replaces it.
void keep_aside(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::filesystem::path bad = path;
  // Appends to the full name instead of replacing the extension: "a.json" becomes "a.json.bad".
  bad += ".bad";
  copy_file_replacing(path, bad, ec);
  if (!ec) return;
  // Could not copy (for example the file cannot be read): move it aside instead, so nothing is lost.
  std::error_code ec2;
  // A separate error code keeps the copy's error in ec for the warning; ec2 only tells whether the
  // move failed too.
  std::filesystem::rename(path, bad, ec2);
  if (ec2) warn("[ZRV] could not keep the unreadable settings file aside: " + os_error_text(ec));
}

}  // namespace

std::string settings_to_pretty_json(const Settings& s) {
  check_paths(s);
  return record::write_pretty(s);
}

std::string settings_to_json(const Settings& s) {
  check_paths(s);
  return record::write_compact(s);
}

// Throws record::RecordError on unusable text, which startup turns into a fallback to the
// defaults.
Settings settings_from_text(std::string_view text) { return record::read_text<Settings>(text); }

Settings settings_from_value(const nlohmann::json& value) { return record::read_value<Settings>(value); }

// The result is a separate value; editing it does not change the store, so changes must go through
// save_settings.
Settings read_settings(const AppState& state) { return state.shared_settings->copy(); }

// The lock covers the edit and the file write, so saves reach the disk in the order they were
// applied. If one thread sets the theme and another the language, the second callback starts from
// the first one's result and the file ends up with both. The callback runs with the mutex held and
// must not call save_settings itself.
Settings save_settings(const AppState& state, const std::function<void(Settings&)>& change) {
  SettingsStore& store = *state.shared_settings;
  std::unique_lock lk(store.mu_);
  change(store.live_);
  std::string bytes = settings_to_pretty_json(store.live_);
  if (auto ec = try_atomic_write_file(state.settings_path, bytes))
    throw AppError(ErrorKind::SettingsIo, os_error_text(ec));  // a full disk too: the settings' own code
  // The copy is made before the lock is released, so it is exactly the state just written.
  return store.live_;
}

StartupSettings load_settings_at_startup(const std::filesystem::path& path) {
  // Starting from the defaults gives every return below usable settings.
  StartupSettings out{default_settings(), std::nullopt};
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    // Best effort: the program can run on the defaults without a file, so a failed write gives no
    // warning.
    try {
      (void)try_atomic_write_file(path, settings_to_pretty_json(out.settings));
    } catch (const std::exception&) {
    }
    return out;
  }
  std::string error;
  auto text = read_text_file(path, error);
  if (!text) {
    out.warning = "[ZRV] settings read failed, falling back to default: " + error;
  } else {
    try {
      // The assignment happens only after parsing has succeeded, so a record error leaves the
      // defaults whole rather than half overwritten.
      out.settings = settings_from_text(*text);
      return out;
    } catch (const record::RecordError& e) {
      out.warning = "[ZRV] settings parse failed, falling back to default: " + std::string(e.what());
    }
  }
  // Both failure branches have set the warning, so it can be dereferenced here; the caller
  // receives the same text.
  warn(*out.warning);
  // The defaults are not written here. If the copy succeeded, the unreadable file stays in place
  // until the next save, and another start before that warns again.
  keep_aside(path);
  return out;
}

}  // namespace zrv
