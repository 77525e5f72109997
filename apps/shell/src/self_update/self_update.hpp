#pragma once
// Self-update: the signed update check, the installer download into <data folder>/self-updates and its
// installation through a hidden PowerShell script that waits for the installer and starts the program
// again.
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "record/record.hpp"

namespace zrv {

namespace platform {
class Processes;
}

// The version this program reports and compares against the published one.
std::string_view self_update_current_version() noexcept;

struct ParsedVersion {
  std::vector<std::uint32_t> numbers;   // at least three
  std::vector<std::string> prerelease;  // ASCII lower case, none empty; empty for a release
};

std::optional<ParsedVersion> parse_version(std::string_view text);
std::vector<std::string> collect_prerelease_parts(std::string_view text);
std::strong_ordering compare_versions(const ParsedVersion& a, const ParsedVersion& b);

struct SelfUpdateMetadata {
  std::string version;
  std::optional<std::string> pub_date;
  std::string url;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> notes_md;
  std::optional<std::string> sha256;
};

// The metadata document (an object, or an array of the values in order); nothing when unreadable.
std::optional<SelfUpdateMetadata> parse_self_update_metadata(std::string_view body);

struct SelfUpdateInfo {
  bool has_update = false;
  std::optional<std::string> pub_date;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> notes_md;
  std::optional<std::string> latest_version;
  std::optional<std::string> url;
  std::optional<std::string> sha256;  // only when it is a valid hex digest
};

nlohmann::ordered_json self_update_info_json(const SelfUpdateInfo& info);

// The signature text in the body of the self-update signature response (same shape as the manifest's
// read_signature_text). Throws AppError InstallerDownloadFailed "self-update signature response is empty".
std::string read_self_update_signature_text(std::string_view body);

// Fetches the metadata and its detached signature from the maker's service, verifies them with the
// built-in key and compares the version. Throws AppError. A metadata request that cannot be made or is
// answered with an error status (other than 204) throws the network error rather than "no update".
SelfUpdateInfo fetch_self_update_info(AppState& state);

// The installer's file name from its address (last path segment, made safe), or a name from the version.
std::string installer_file_name(std::string_view url, std::string_view version);

bool cached_installer_matches(const std::filesystem::path& path, std::uint64_t size,
                              std::optional<std::uint64_t> expected_size,
                              const std::optional<std::string>& expected_sha256);

// A downloaded (or reused) installer, as the download command replies it.
struct SelfUpdateDownload {
  std::string job_id;
  std::string latest_version;
  std::string installer_path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
};
const record::Schema& record_schema(record::Tag<SelfUpdateDownload>);

// Fetches the signed metadata and downloads the newer installer into <data folder>/self-updates
// (http/download: one attempt, a partial file renamed once its size and digest match, progress events
// "self-update-<uuid>" with the job first, one at the start and one at the end). A matching file
// already there is reused with a single event at 100 %. Throws AppError (InstallerDownloadFailed
// "current version is already up to date" when there is nothing newer).
SelfUpdateDownload download_self_update(AppState& state);

// Checks that the installer lies inside the update folder (links resolved) and still has the signed
// metadata's digest for a version above the running one (else InstallerNotNewer), starts it
// (launch_installer) and ends the program. Throws AppError.
void install_self_update(AppState& state, const std::filesystem::path& installer);

// The path as a PowerShell single-quoted literal ("'" and the typographic single quotes doubled).
std::string powershell_quote(const std::filesystem::path& path);
// How long the installer script waits for the program (its process id) to end before it starts the
// installer all the same.
inline constexpr int kHandOverWaitSeconds = 30;
// The one-line script that waits for the process `program_pid` to end (at most kHandOverWaitSeconds),
// runs the installer, waits for it and starts the program again; cmdlets and literals only, as
// PowerShell's constrained language mode allows.
std::string installer_script(const std::filesystem::path& installer, const std::filesystem::path& app,
                             std::uint32_t program_pid);
// UTF-16LE bytes of the script in standard Base64 (for -EncodedCommand).
std::string powershell_encoded_command(std::string_view script);
// Starts the hidden PowerShell (`powershell`: its full path) with the encoded script through `processes`,
// in PowerShell's own folder.
// Throws AppError.
void start_installer_script(platform::Processes& processes, const std::filesystem::path& powershell,
                            const std::filesystem::path& installer, const std::filesystem::path& app,
                            std::uint32_t program_pid);
// Starts the installer script for this program (Windows only; elsewhere SystemUnsupportedOs).
void launch_installer(AppState& state, const std::filesystem::path& installer);

// How long the installer download may go without receiving a byte.
inline constexpr std::chrono::seconds kInstallerStallTimeout{30};

}  // namespace zrv
