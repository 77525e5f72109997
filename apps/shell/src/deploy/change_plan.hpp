#pragma once
// Uninstalls and roll-backs, planned in full before anything changes (every file each deletes or puts
// back), written to the terminal's journal (terminal_journal.hpp), then carried out; library.json changes
// last, and the journal goes once it has.
//
// An uninstall is finished when it was cut short: after a kill at any point the next start deletes and
// puts back the files the plan names and updates library.json as the uninstall would have. A roll-back
// is undone unless every file was in place: before it changes a file it keeps the terminal's current
// version in an undo folder, so a failure or a kill puts the terminal back as it was and library.json
// keeps naming the version whose files the terminal holds.
//
// What an item owns: the files it deployed, except those it kept in place (the user's) and those another
// record lists, of this terminal or of one that shares the folder (RecordsByFile: they stay; where this
// item had replaced the other item's version, that version goes back). A file the item replaced when it first wrote it
// gets its earlier version back from the backup of that install (ReplacedFile).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deploy/backup.hpp"
#include "deploy/library.hpp"

namespace zrv {

// Uninstalls `item` (the pair's record in library.json) from the terminal whose data folder is
// `data_dir`. The caller holds the terminal's lock. A file that cannot be deleted or put back (one a
// running terminal holds open among them) fails the uninstall with the system's text (DeployPermissionDenied,
// SystemIo, ...) after every other file was handled; the record then keeps the files still there.
// A file the user edited since it was deployed (its content is not what the record says the item wrote)
// is first copied into a backup folder of its own; the copies are returned.
std::optional<KeptEdits> uninstall_item_files(const LibraryItem& item, const std::filesystem::path& data_dir,
                                              ChangeRecovery& recovery);

// Rolls back to the backup `entry` (read from `folder`'s metadata) in the terminal whose data folder is
// `data_dir`; the caller holds the terminal's lock. A roll-back to a first install (no previous version)
// also uninstalls the pair's record. Any failure undoes it and throws.
void roll_back_files(const BackupEntry& entry, const std::filesystem::path& folder,
                     const std::filesystem::path& data_dir, ChangeRecovery& recovery);

}  // namespace zrv
