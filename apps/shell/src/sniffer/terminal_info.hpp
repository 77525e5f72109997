#pragma once
// One discovered MetaTrader terminal, its enumerations, platform detection and the list's JSON form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sniffer/terminal_platform.hpp"

namespace zrv {

// How the data folder was found; each source has a fixed confidence.
enum class DataDirSource : std::uint8_t {
  ManualOverride,    // "manual_override" 100
  PortableProcess,   // "portable_process" 98
  PortableShortcut,  // "portable_shortcut" 95
  RegistryHash,      // "registry_hash" 94
  AppDataOrigin,     // "app_data_origin" 92
  ComputedHash,      // "computed_hash" 75
  InstallLayout,     // "install_layout" 55
  Unresolved,        // "unresolved" 0
};

enum class InstallStatus : std::uint8_t { Ready, DataDirUnresolved, DataDirMissing, DataDirNotWritable };

// How the installation was found; the merge keeps the source of the highest rank.
enum class TerminalSource : std::uint8_t { Registry, Uninstall, AppData, Shortcut, ProgramFiles, LocalSearch, Custom };

std::string_view data_dir_source_name(DataDirSource s) noexcept;
// Owned copy of the JSON text (for diagnostics).
std::string data_dir_source_text(DataDirSource s);
std::uint8_t data_dir_confidence(DataDirSource s) noexcept;
std::string_view install_status_text(InstallStatus s) noexcept;
std::string_view terminal_source_text(TerminalSource s) noexcept;
int terminal_source_rank(TerminalSource s) noexcept;

// The answer of the data-folder resolution: the folder is absent exactly when the source is Unresolved.
struct ResolvedDataDir {
  std::optional<std::filesystem::path> data_dir;
  DataDirSource source = DataDirSource::Unresolved;
};

struct TerminalInfo {
  std::string id;
  Platform platform = Platform::MT4;
  std::filesystem::path install_path;
  std::optional<std::filesystem::path> data_dir;
  DataDirSource data_dir_source = DataDirSource::Unresolved;
  std::uint8_t data_dir_confidence = 0;
  InstallStatus install_status = InstallStatus::DataDirUnresolved;
  std::optional<std::string> install_status_detail;
  std::optional<std::string> broker;
  bool portable = false;
  std::optional<std::uint32_t> last_login;
  TerminalSource source = TerminalSource::Registry;
  bool is_running = false;
};

// A candidate record for one find. install_path is kept as given. Never fails.
TerminalInfo build_terminal_info(std::filesystem::path install_path, ResolvedDataDir resolved, Platform platform,
                                 std::optional<std::uint32_t> last_login, TerminalSource source);
// The id of an installation: first 16 hex digits of MD5("<canonical path text>|<lastLogin or nothing>").
std::string terminal_id(const std::filesystem::path& install_path, std::optional<std::uint32_t> last_login);
// The broker named by a data folder's origin.txt (first line that is not a path).
std::optional<std::string> broker_from_origin(const std::filesystem::path& data_dir);
// Broker rule on decoded text.
std::optional<std::string> broker_from_origin_text(std::string_view content);
// MT4 or MT5 of an installation folder, optionally helped by an uninstall entry's display name.
Platform detect_platform(const std::filesystem::path& install_dir, std::optional<std::string_view> name = std::nullopt);

// Compact JSON array of the records, keys in declaration order, absent optional keys left out.
// A path that is not valid Unicode is written with U+FFFD in place of the bad units.
std::string write_terminal_list(const std::vector<TerminalInfo>& list);

}  // namespace zrv
