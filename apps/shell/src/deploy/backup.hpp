#pragma once
// Backups: one folder per deployment under the data folder's "backups", holding a copy of every file
// the deployment overwrote and, once it succeeded, "_backup-meta.json". Listing, summary, pruning and
// rolling back.
#include "util/time.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "deploy/library.hpp"
#include "record/record.hpp"

namespace zrv {

class ChangeRecovery;

inline constexpr std::string_view kBackupMetaName = "_backup-meta.json";

// One copy a backup holds: its path below the backup folder ("/" separated) and its size when made.
struct BackupCopy {
  std::string path;
  std::uint64_t size_bytes = 0;
  bool operator==(const BackupCopy&) const = default;
};

struct BackupEntry {
  std::string id;
  std::string indicator_id;
  std::string terminal_id;
  std::string previous_version;
  std::uint32_t previous_version_code = 0;
  std::string deployed_version;
  std::uint32_t deployed_version_code = 0;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  std::string deploy_path;
  std::vector<std::string> files;
  bool has_metadata = false;
  // Every copy the backup must hold to be rolled back to. Metadata written before this key judges its
  // copies by their total size against sizeBytes instead (see backup_damage).
  std::optional<std::vector<BackupCopy>> copies = {};
  // Listing only: a backup with metadata whose copies are not all there whole. Never stored.
  std::optional<bool> damaged = {};
  // The pair's library record before the deployment: a roll-back restores it as it was (the files it
  // lists, and the record itself where the item was uninstalled since). Absent in older backups.
  std::optional<LibraryItem> previous_item = {};
  bool operator==(const BackupEntry&) const = default;
};

// A backup old enough for a prune that the prune kept, and why: `reason` is "installed-item" (the item
// `indicatorId` on `terminalId` puts back from it, when it is uninstalled, the earlier versions of files it
// replaced; often the user's own files, of which it holds the only copy) or "unfinished-change" (a change
// of that pair that is not finished yet needs it).
struct KeptBackup {
  std::string id;
  std::string reason;
  std::string indicator_id;
  std::string terminal_id;
  bool operator==(const KeptBackup&) const = default;
};

// The reply of a prune: the ids it deleted and the backups of that age it kept, both newest first.
struct PruneResult {
  std::vector<std::string> deleted;
  std::vector<KeptBackup> kept;
  bool operator==(const PruneResult&) const = default;
};

struct BackupsSummary {
  std::uint64_t total_count = 0;
  std::uint64_t total_size_bytes = 0;
};

const record::Schema& record_schema(record::Tag<KeptBackup>);
const record::Schema& record_schema(record::Tag<PruneResult>);
const record::Schema& record_schema(record::Tag<BackupCopy>);
const record::Schema& record_schema(record::Tag<BackupEntry>);
const record::Schema& record_schema(record::Tag<BackupsSummary>);

// Throws record::RecordError.
BackupEntry read_backup_entry(std::string_view text);
std::string write_backup_entry(const BackupEntry& e);  // compact
std::string write_backup_meta(const BackupEntry& e);   // pretty, the metadata file's content

// True when `id` is one plain folder name: not empty, not "." or "..", no "/", "\", ":" or NUL.
bool is_plain_name(std::string_view id);

// The data folder joined with "backups", created with its parents (failure: SettingsIo); refused
// (DeployInvalidPath) when it is a link or junction.
std::filesystem::path backups_dir();
// Total size of the files below a folder (links are not followed); 0 for a folder that does not
// exist; saturates. Throws std::filesystem::filesystem_error when a listing fails.
std::uint64_t dir_size(const std::filesystem::path& dir);

// The name of a deployment's backup folder at `t`: "<indicatorId>-<terminalId>-<%Y%m%d-%H%M%S>" in UTC.
std::string backup_folder_name(std::string_view indicator_id, std::string_view terminal_id,
                               std::chrono::system_clock::time_point t);

// Creates a fresh backup folder for a deployment, exclusively: "<indicatorId>-<terminalId>-<%Y%m%d-%H%M%S>"
// in UTC; when that name is taken (another job in the same second) the next free second is used.
// Refuses ids that are not plain names with DeployInvalidPath before any folder is named.
std::filesystem::path create_backup_folder(std::string_view indicator_id, std::string_view terminal_id,
                                           std::chrono::system_clock::time_point now);

// Removes a backup folder that holds no file (empty sub-folders aside): a deployment that was undone
// before it overwrote anything leaves nothing to roll back to.
void remove_backup_if_no_files(const std::filesystem::path& dir);

// The copies a backup folder holds (regular files below it, its metadata and half-made copies aside), by
// path; none when the folder cannot be walked.
std::optional<std::vector<BackupCopy>> backup_copies(const std::filesystem::path& folder);
// The first of the metadata's paths (deployPath, the files, the copies, the earlier record's) that is not
// whole text (broken_path_text); none when all are. Such metadata is damaged.
std::optional<std::string> broken_path_in(const BackupEntry& stored);
// What keeps the backup in `folder`, described by its stored metadata `stored`, from being whole: a path
// of the metadata that is not whole text (then nothing else is looked at), else each
// listed copy that is missing or whose size differs ("Indicators/a.ex4 (missing)"); for metadata without
// the list of copies, a total size of the copies below the stored sizeBytes (the folder's size when the
// metadata was written). Empty when the backup is whole.
std::vector<std::string> backup_damage(const std::filesystem::path& folder, const BackupEntry& stored);

// Every backup folder, newest first; an entry with metadata says whether it is damaged.
std::vector<BackupEntry> list_backup_entries();
BackupsSummary backups_summary();
// Deletes the backups whose age is not below olderThanDays days, but those an installed item or an
// unfinished change still needs: those are kept and named with the reason. Each goes metadata first, so a
// backup cut short by a kill is never offered for a roll-back.
PruneResult prune_backups(std::uint32_t older_than_days, std::chrono::system_clock::time_point now,
                          ChangeRecovery& recovery);
// Deletes one backup whatever its age or state (a damaged one above all), metadata first. Throws
// Internal "backup '<id>' not found", or DeployBackupFailed when an installed item or an unfinished change
// still needs it (it holds the only earlier version of files an item replaced), or the delete's failure.
void delete_backup(std::string_view backup_id, ChangeRecovery& recovery);
// Called while a backup is deleted, once its metadata is gone and before its copies go; tests use it to
// cut a delete short. Returns the previous hook.
using BackupDeleteHook = std::function<void(const std::filesystem::path& folder)>;
BackupDeleteHook set_backup_delete_hook(BackupDeleteHook fn);

// Copies the content of backup folder `root` (walking `source`) into `target`, leaving out the top-level
// metadata file; links are passed over. Folder failures throw the converted error; files that cannot be
// copied are returned as relative paths, and the first such failure's code is kept in `first_failure`
// (a full disk is told apart from other failures by it).
std::vector<std::string> copy_backup_tree(const std::filesystem::path& root, const std::filesystem::path& source,
                                          const std::filesystem::path& target, std::error_code& first_failure);

// Gives the data folder of the backup's terminal (its recorded id, and the deployPath it must hold: the
// id changes with the terminal's last login); deployPath and the item's files must lie inside it.
using DataDirForTerminal =
    std::function<std::filesystem::path(const std::string& terminal_id, const std::filesystem::path& deploy_path)>;

// Rolls back to a backup; returns its stored entry. See the command for the failures; a backup that is
// not whole (backup_damage) is refused with DeployBackupFailed before any file changes.
BackupEntry rollback_to_backup(std::string_view backup_id, const DataDirForTerminal& data_dir_for,
                               ChangeRecovery& recovery);

}  // namespace zrv
