#pragma once
// One install or update of a catalogue item on one terminal, as named steps: the destination checked,
// the package fetched into the cache (http/download: resume, retry, progress events), its digest
// verified, unpacked into a stage folder, deployed with backup and the library record, the outcome
// reported. Runs inside the task of the command that started it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/event_names.hpp"
#include "deploy/library.hpp"
#include "manifest/catalogue.hpp"
#include "manifest/item_package.hpp"
#include "record/record.hpp"
#include "sniffer/terminal_info.hpp"

namespace zrv {

class ChangeRecovery;

class HttpClient;

inline constexpr std::string_view kDeployLogTarget = "zarvio_shell_lib::deploy";

struct DeployJob {
  std::string indicator_id;
  std::string version;
  IndicatorPackage package;
  TerminalInfo terminal;
  AppState* app = nullptr;           // events
  const HttpClient* http = nullptr;  // the shared client
  std::uint32_t version_code = 0;
};

struct InstallResult {
  std::string library_item_id;
  std::string indicator_id;
  std::string version;
  std::string terminal_id;
  std::uint64_t deployed_files = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t duration_ms = 0;
  // An update's: the files the user had edited, whose version its backup keeps.
  std::optional<KeptEdits> kept_edits = {};
  // The package's entries left out because Windows cannot hold their names, as the package names them.
  std::optional<std::vector<std::string>> skipped_entries = {};
  // An update's: files the user had edited that the new version no longer has; they stay in the terminal,
  // no longer the item's.
  std::optional<std::vector<std::string>> kept_in_terminal = {};
};

const record::Schema& record_schema(record::Tag<InstallResult>);

// Compact JSON, keys in field order.
std::string write_install_result(const InstallResult& r);

// "install-" followed by a random version-4 UUID in hyphenated lower-case form.
std::string new_install_job_id();

// Broadcasts "zarvio://install/stage" {indicatorId, jobId, stage}; emission failures are dropped.
void emit_install_stage(AppState& app, std::string_view job_id, std::string_view indicator_id, std::string_view stage);

// Runs the job, its change held in `recovery`; throws AppError. Leaves the package in
// data/cache/packages/<sha256>.zip.
InstallResult run_deploy_job(const DeployJob& job, const std::string& job_id, ChangeRecovery& recovery);

// The package cache follows the catalogue: a package whose digest `catalogue` no longer names can never
// be installed again (a roll-back takes its files from its backup), so every such package in
// data_dir/cache/packages, and its partial download, is removed. Packages the catalogue names stay, and
// so does a package a job of this process is fetching, checking or unpacking (the job holds its digest);
// nothing else in the folder is touched. Failures are logged, never thrown.
void remove_packages_not_named(const std::filesystem::path& data_dir, const Manifest& catalogue);

// The pause between download attempts (1000, 2000, 4000 ms). Tests replace it so they need not wait;
// returns the previous function. An empty function restores the real sleep.
using DownloadWaitFn = std::function<void(std::chrono::milliseconds)>;
DownloadWaitFn set_download_retry_wait(DownloadWaitFn fn);

// The JSON number text of a 32-bit float in its shortest round-trip form, with ".0" for integral values;
// "null" when not finite.
std::string f32_json_number(float v);

}  // namespace zrv
