#pragma once
// Copying an unpacked package from its stage folder into a terminal's data folder, with a backup of
// every file it overwrites, and the records the deployment leaves: the backup's metadata and the
// library item.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "deploy/backup.hpp"
#include "deploy/deploy_folders.hpp"
#include "deploy/library.hpp"
#include "deploy/unpack.hpp"

namespace zrv {

// Copies the stage tree into `target`, moving every file it overwrites below `backup` first (copying it
// when `backup` lies on another volume) and keeping existing files named in `preserve`. Returns the
// deployed relative paths ("/" separated) in copy order. Folder links on the way are followed as they
// are when it plans (the folders are held: platform/held_folders.hpp); a destination that is itself a
// file link refuses the deploy (DeployInvalidPath) before anything is written. On failure
// everything is put back before the error is thrown: overwritten files are restored from the backup,
// files and folders the deploy created are removed. Entries are visited in name order.
std::vector<std::string> deploy_with_backup(const std::filesystem::path& stage, const std::filesystem::path& target,
                                            const std::filesystem::path& backup,
                                            const std::vector<std::string>& preserve, const ChangeRecovery& recovery);

// Called after each file a deploy has written, with its deployed relative path; tests use it to stop a
// deploy half-way. Returns the previous hook; an empty function removes it.
using DeployFileHook = std::function<void(std::string_view deployed_path)>;
DeployFileHook set_deploy_file_hook(DeployFileHook fn);

std::vector<DeployType> derive_deploy_types(const PackageInnerManifest& inner,
                                            const std::vector<std::string>& deployed);
std::optional<LibraryItem> find_previous_library_item(const std::optional<LibraryIndex>& index,
                                                      std::string_view indicator_id, std::string_view terminal_id);
// Puts the item in its pair's place (put_library_item: an update keeps its place, a new item goes at
// the end), sets the index version to 1 and saves.
void upsert_library_item(const LibraryItem& item);

std::optional<std::string> path_as_str(const std::filesystem::path& p);

// ---- The call the install job makes once the package is unpacked ----

struct PackageDeployment {
  std::filesystem::path stage;     // the unpacked package (extract_package)
  PackageInnerManifest inner;      // what extract_package returned
  std::filesystem::path data_dir;  // the terminal's data folder
  std::string extract_to;          // the package's folder below the data folder (checked by the job)
  std::string indicator_id;
  std::string terminal_id;
  std::string version;
  std::uint32_t version_code = 0;
  std::uint64_t package_size = 0;  // archive size in bytes, 0 when unknown
  std::string package_sha256;      // lower-case hex digest of the archive
  // The stage folder is the job's own and goes afterwards: its files are moved into place (a rename on
  // one file system) instead of copied.
  bool stage_disposable = false;
  // The size and digest of each stage file as the unpacking wrote it: the record takes them instead of
  // reading the deployed files again. A file not listed is read.
  UnpackedFiles unpacked = {};
  // With a disposable stage: the flush of every stage file (flush_stage_files), started as soon as the
  // unpacking ended. The deploy waits for it before it moves the first file; without it the deploy
  // flushes the files itself.
  std::shared_future<std::error_code> stage_flushed = {};
  // Called before waiting when another change of the terminal runs (terminal_lock.hpp), and once the
  // wait is over.
  std::function<void(std::string_view running)> on_wait = {};
  std::function<void()> after_wait = {};
};

struct DeploymentOutcome {
  LibraryItem item;                  // as stored in library.json
  BackupEntry backup;                // as written to the backup's metadata file
  std::filesystem::path backup_dir;  // the deployment's backup folder
  // Files of the earlier version the user had edited: the backup holds the user's version (as it was when
  // the deploy replaced it).
  std::optional<KeptEdits> kept_edits;
  // Files of the earlier version that the new one no longer has and that the user had edited: they stay
  // in the terminal, no longer the item's (as the earlier record lists them).
  std::vector<std::string> left_edited;
};

// Flushes the data of every file below the stage folder `stage`, for a deploy that moves them into a
// terminal; the first failure is returned.
std::error_code flush_stage_files(const std::filesystem::path& stage);

// Holds the terminal's change lock throughout (waiting for another change of it first). Tests the
// assets, holds the folders it writes in (the trader's folder links followed; a destination that is a
// file link refused), reads the pair's
// current library item, creates the target and the backup folder, writes the deploy's journal beside the
// backup folder (terminal_journal.hpp), deploys with backup (a failure leaves the data folder as it was and
// the backup folder without metadata, or removes it when it holds no copy), derives the deploy types,
// writes the backup's metadata (a failed write is logged and leaves the backup without it), stores the
// library item and removes the journal. When the item cannot be stored, or a held folder was found
// swapped (DeployInvalidPath naming it), the data folder is put back as it was (inside the held folders)
// before the error is thrown, so the terminal and library.json never disagree. Throws AppError.
DeploymentOutcome deploy_package_with_backup(const PackageDeployment& d, std::chrono::system_clock::time_point now,
                                             ChangeRecovery& recovery);

}  // namespace zrv
