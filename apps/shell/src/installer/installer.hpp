#pragma once
// Installing a MetaTrader terminal from the vendor's setup program: the setup program's entry comes from
// the cached catalogue, is downloaded into the data folder's "installers" folder with progress events,
// checked, started through the platform layer and waited for; the reply is its exit code.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_args.hpp"
#include "manifest/enums.hpp"
#include "platform/platform.hpp"

namespace zrv {

inline constexpr std::string_view kDownloadProgressEvent = "zarvio://download/progress";

// Tunables of the download; the defaults are the production values (tests shorten the waits).
struct InstallerOptions {
  // The wait after a failed attempt 1 and 2 (there are at most three attempts).
  std::chrono::milliseconds first_retry_wait{1000};
  std::chrono::milliseconds second_retry_wait{2000};
};

// "installer-<MT4|MT5>-<unix seconds>".
std::string installer_job_id(Platform platform, std::int64_t unix_seconds);

// The file name of a setup program derived from its address: the last component of the address read
// as a Windows path, every character outside [A-Za-z0-9._-] replaced by "_", dots removed at both
// ends; "mtsetup.exe" when nothing usable is left.
std::string installer_file_name(std::string_view url);

// The arguments text split at runs of Unicode white space (no quoting).
std::vector<std::string> split_installer_args(std::string_view args);

// Starts the program directly (never through a shell) with the split arguments, waits for it without a
// time limit and returns its exit code. Throws AppError InstallerSilentFailed ("<path> not found", or
// the system's text when it cannot be started or waited for).
int run_installer(platform::Processes& processes, const std::filesystem::path& program, std::string_view args);

// The whole command: look-up, download, check, start, wait. Returns the setup program's exit code.
int install_metaquotes_terminal(AppState& state, Platform platform, bool silent,
                                const InstallerOptions& options = InstallerOptions{});

// The platform argument: "MT4" / "MT5", or the object form {"MT4": null}; anything else is an ArgError.
Platform read_platform_arg(const ArgReader& args, std::string_view key);

// zrv_install_metaquotes_terminal {platform, silent?} -> the exit code as a JSON number.
std::string zrv_install_metaquotes_terminal(AppState& state, const ArgReader& args);

}  // namespace zrv
