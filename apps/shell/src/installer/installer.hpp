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

#include "core/app_state.hpp"
#include "manifest/enums.hpp"
#include "platform/platform.hpp"

namespace zrv {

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
// time limit and returns its exit code. A program that asks for administrator rights (the direct start
// is refused as needing elevation) is started again with the system's administrator prompt, waited for
// the same way. Throws AppError InstallerElevationDeclined when the user declines that prompt, else
// InstallerSilentFailed ("<path> not found", or the system's text when it cannot be started or waited
// for).
int run_installer(platform::Processes& processes, const std::filesystem::path& program, std::string_view args);

// The whole install: look-up, download (http/download: progress events "installer-<platform>-<secs>",
// three attempts), check, start, wait. Returns the setup program's exit code.
int install_metaquotes_terminal(AppState& state, Platform platform, bool silent,
                                const InstallerOptions& options = InstallerOptions{});

}  // namespace zrv
