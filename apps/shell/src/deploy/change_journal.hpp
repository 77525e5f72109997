#pragma once
// Uninstalls and roll-backs as journalled changes of a terminal's files. Each is planned in full before
// anything changes (every file it deletes or puts back), written to a journal in the backups folder,
// then carried out; library.json changes last, and the journal goes once it has.
//
// An uninstall is finished when it was cut short: after a kill at any point the next start deletes and
// puts back the files the plan names and updates library.json as the uninstall would have. A roll-back
// is undone unless every file was in place: before it changes a file it keeps the terminal's current
// version in an undo folder, so a failure or a kill puts the terminal back as it was and library.json
// keeps naming the version whose files the terminal holds.
//
// What an item owns: the files it deployed, except those it kept in place (the user's) and those another
// record of the same terminal lists (they stay; where this item had replaced the other item's version,
// that version goes back). A file the item replaced when it first wrote it gets its earlier version back
// from the backup of that install (ReplacedFile).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "deploy/backup.hpp"
#include "deploy/library.hpp"
#include "record/record.hpp"

namespace zrv {

// One file of a terminal that an uninstall or a roll-back changes.
struct FileChange {
  std::string dest;      // the file in the terminal
  std::string source;    // the copy that takes its place; empty: the file is deleted
  bool existed = false;  // the terminal held the file when the change was planned
  bool operator==(const FileChange&) const = default;
};

struct ChangeJournalRecord {
  std::string kind;  // "uninstall" or "rollback"
  std::string indicator_id;
  std::string terminal_id;
  std::string data_dir;   // the terminal's data folder: no link below it is followed
  std::string backup_id;  // a roll-back's backup, and the version it goes back to (none: a first install)
  std::string previous_version;
  std::uint32_t previous_version_code = 0;
  // A roll-back's undo folder: change i's earlier version as "<i>". Empty for an uninstall.
  std::string undo_dir;
  std::vector<FileChange> changes;
  std::vector<std::string> created_dirs;  // folders the changes create, parents first
  std::optional<LibraryItem> item;        // the pair's record when the change was planned
  // A roll-back's record of the version it goes back to, as library.json held it then (absent for a
  // backup written before such records were kept: only the version changes).
  std::optional<LibraryItem> restored_item = {};
  // A roll-back whose every file is in place: only library.json is left to change.
  bool committed = false;
  bool operator==(const ChangeJournalRecord&) const = default;
};

const record::Schema& record_schema(record::Tag<FileChange>);
const record::Schema& record_schema(record::Tag<ChangeJournalRecord>);

inline constexpr std::string_view kUninstallJournalSuffix = ".uninstalling";
inline constexpr std::string_view kRollbackJournalSuffix = ".rolling-back";

// Called before each file an uninstall or roll-back changes, with the file; tests use it to stop one
// half-way or to make a file fail (a returned error is that file's failure). Returns the previous hook.
using FileChangeHook = std::function<std::error_code(const std::filesystem::path& dest)>;
FileChangeHook set_file_change_hook(FileChangeHook fn);

// Uninstalls `item` (the pair's record in library.json) from the terminal whose data folder is
// `data_dir`. The caller holds the terminal's lock and has refused a running terminal. A file that
// cannot be deleted or put back fails the uninstall with the system's text (DeployPermissionDenied,
// SystemIo, ...) after every other file was handled; the record then keeps the files still there.
// A file the user edited since it was deployed (its content is not what the record says the item wrote)
// is first copied into a backup folder of its own; the copies are returned.
std::optional<KeptEdits> uninstall_item_files(const LibraryItem& item, const std::filesystem::path& data_dir);

// Rolls back to the backup `entry` (read from `folder`'s metadata) in the terminal whose data folder is
// `data_dir`; the caller holds the terminal's lock. A roll-back to a first install (no previous version)
// also uninstalls the pair's record. Any failure undoes it and throws.
void roll_back_files(const BackupEntry& entry, const std::filesystem::path& folder,
                     const std::filesystem::path& data_dir);

// Whether `name` is the file name of an uninstall's or roll-back's journal.
bool is_change_journal_name(const std::filesystem::path& name);
// Finishes or undoes the change of a journal an ended process left (see above), then removes it. Logs
// what it did; never throws.
void recover_change_journal(const std::filesystem::path& data_root, const std::filesystem::path& journal);

// The backups a pending journal or a record's replaced file still needs: pruning passes them over.
std::vector<std::string> backups_still_needed(const std::filesystem::path& data_root);

}  // namespace zrv
