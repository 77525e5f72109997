/*
 * Takes an item's files out of a terminal, or puts a backup's copies back, in such a way that work
 * cut short by a kill can be picked up later. Both jobs first plan every file change in one
 * record, refuse links, write the record to disk as a journal, change the files and then
 * library.json. An unfinished uninstall is carried forward; an unfinished roll-back is undone
 * until its journal says `committed`, and carried forward from then on. Recovery reads the journal
 * back and runs the same helpers, which take their plan from that record rather than from memory.
 */
#include "deploy/change_journal.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "core/data_root.hpp"
#include "core/log.hpp"
#include "deploy/deploy_journal.hpp"
#include "error/app_error.hpp"
#include "platform/links.hpp"
#include "util/crypto.hpp"
#include "util/c_file.hpp"
#include "util/file_copy.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zrv {
namespace fs = std::filesystem;

// An empty `source` means "delete `dest`"; otherwise `source` is copied over `dest`. `existed` is
// what the undo goes by: true puts the saved version back, false removes the file.
const record::Schema& record_schema(record::Tag<FileChange>) {
  using T = FileChange;
  static const record::Schema s{"FileChange",
                                {
                                    record::required<&T::dest>("dest"),
                                    record::required<&T::source>("source"),
                                    record::required<&T::existed>("existed"),
                                }};
  return s;
}

// An uninstall leaves `backupId`, `undoDir`, `createdDirs`, `restoredItem` and `committed` unset,
// because it is finished rather than undone. `item` is the pair's library record as it was before
// the change, which recovery compares with the present one.
const record::Schema& record_schema(record::Tag<ChangeJournalRecord>) {
  using T = ChangeJournalRecord;
  static const record::Schema s{"ChangeJournalRecord",
                                {
                                    record::required<&T::kind>("kind"),
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::data_dir>("dataDir"),
                                    record::defaulted<&T::backup_id>("backupId"),
                                    record::defaulted<&T::previous_version>("previousVersion"),
                                    record::defaulted<&T::previous_version_code>("previousVersionCode"),
                                    record::defaulted<&T::undo_dir>("undoDir"),
                                    record::required<&T::changes>("changes"),
                                    record::defaulted<&T::created_dirs>("createdDirs"),
                                    record::optional<&T::item>("item"),
                                    record::optional_default<&T::restored_item>("restoredItem"),
                                    record::defaulted<&T::committed>("committed"),
                                }};
  return s;
}

namespace {

constexpr std::string_view kLogTarget = "zarvio_shell_lib::deploy";
constexpr std::string_view kUninstall = "uninstall";
constexpr std::string_view kRollback = "rollback";

std::mutex g_hook_mu;
FileChangeHook g_hook;

// The hook is copied under the lock and called outside it, so a hook may itself call
// set_file_change_hook without a deadlock. An error it returns counts as the failure of that file,
// before the file is touched.
std::error_code hook_for(const fs::path& dest) {
  FileChangeHook hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_hook;
  }
  return hook ? hook(dest) : std::error_code();
}

// The text a record keeps for a path (on POSIX a name's own bytes).
std::string path_record_text(const fs::path& p) {
#ifdef _WIN32
  return text::path_text(p);
#else
  return p.native();
#endif
}

// Does not check that `rel` stays below the deploy path: callers test it with
// is_contained_relative_path first.
fs::path deployed_file(const LibraryItem& item, std::string_view rel) {
  return join_deployed(text::path_from_text(item.deploy_path), rel);
}

// Looks at the entry itself, so a link whose target is gone still counts as existing. A path that
// cannot be examined counts as absent.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool is_regular_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Deletes a file the program owns in a terminal (read-only, or held for a moment, too).
std::error_code remove_from_terminal(const fs::path& p) {
  std::error_code ec;
  remove_owned_file(p, ec);
  return ec;
}

// On POSIX a path is recorded as its raw bytes, which need not be UTF-8. The check stops such a
// change while the journal is still unwritten and the terminal untouched.
std::string journal_text(const ChangeJournalRecord& r) {
  std::string text = record::write_compact(r);
  if (!text::is_valid_utf8(text)) throw app_error_from_json("path contains invalid UTF-8 characters");
  return text;
}

// Gives an empty path when the id or the relative path could lead out of the backups folder (an id
// of ".." for one); the caller then treats the file as having no original.
fs::path backup_copy(const fs::path& data_root, const std::string& backup_id, std::string_view rel) {
  if (!is_plain_name(backup_id) || !is_contained_relative_path(rel)) return {};
  return join_deployed(data_root / "backups" / text::path_from_text(backup_id), rel);
}

// Compares the path as text, so `rel` must be spelled as the record spells it. The pointer points
// into `item` and lives no longer than it does.
const ReplacedFile* replaced_entry(const LibraryItem& item, std::string_view rel) {
  for (const auto& r : item.replaced_files) {
    if (r.path == rel) return &r;
  }
  return nullptr;
}

bool is_kept(const LibraryItem& item, std::string_view rel) {
  return std::find(item.kept_files.begin(), item.kept_files.end(), rel) != item.kept_files.end();
}

bool same_pair(const LibraryItem& a, std::string_view indicator_id, std::string_view terminal_id) {
  return a.indicator_id == indicator_id && a.terminal_id == terminal_id;
}

// Whether `file` holds what `item` wrote there (by its record's sizes and digests; never for a record
// that keeps none).
bool holds_content_of(const LibraryItem& item, const fs::path& file) {
  if (!item.file_sums) return false;
  // Files are compared by key rather than by relative path, since two items may have different
  // deploy paths and still name the same file. The first entry for the file decides.
  const std::string key = deployed_file_key(file);
  const fs::path deploy_path = text::path_from_text(item.deploy_path);
  for (const auto& sum : *item.file_sums) {
    if (is_contained_relative_path(sum.path) && deployed_file_key(join_deployed(deploy_path, sum.path)) == key)
      return content_matches(file, sum);
  }
  return false;
}

// The changes that take `item` out of the terminal (see the header for what it owns).
std::vector<FileChange> uninstall_changes(const LibraryItem& item, const LibraryIndex& index, const fs::path& data_dir,
                                          const fs::path& data_root) {
  // Each file is put back from a backup, deleted or left alone. Example: an item deployed a.ex4
  // and b.ex4, replaced an earlier file only at a.ex4, and shares neither. Then a.ex4 gets the
  // backup's copy as its source, and b.ex4 an empty source, which deletes it.
  std::vector<FileChange> changes;
  const auto others = other_records_by_file(index, item.indicator_id, item.terminal_id, data_dir);
  for (const auto& rel : item.deployed_files) {
    if (!is_contained_relative_path(rel) || is_kept(item, rel)) continue;
    const fs::path dest = deployed_file(item, rel);
    const ReplacedFile* replaced = replaced_entry(item, rel);
    const fs::path original = replaced ? backup_copy(data_root, replaced->backup_id, rel) : fs::path();
    // The entry in the library does not prove that the copy is still there. Without a regular file
    // in the backup the item's file is handled as if it had replaced nothing.
    const bool have_original = !original.empty() && is_regular_nofollow(original);
    const auto listed = others.find(deployed_file_key(dest));
    if (listed != others.end()) {
      // Another item's file too. Its version goes back where this item had replaced it, unless an item
      // has since replaced this one's.
      // An item that wrote the file since (an update of it) keeps its content: the file holds what that
      // item's record says it wrote.
      const bool replaced_since = std::any_of(listed->second.begin(), listed->second.end(), [&](const LibraryItem* o) {
        // Example: A wrote the file and B replaced it later. B's entry names A as previous owner,
        // so taking A out leaves B's content alone, and release_item hands A's own backup entry on
        // to B.
        const ReplacedFile* r = replaced_entry(*o, rel);
        return (r && r->previous_owner == item.indicator_id) || holds_content_of(*o, dest);
      });
      if (have_original && !replaced_since)
        changes.push_back({path_record_text(dest), path_record_text(original), exists_nofollow(dest)});
      // A file that another item lists is not deleted, even when there is no original to put back:
      // that item would lose it.
      continue;
    }
    std::error_code ec;
    if (fs::symlink_status(dest, ec).type() == fs::file_type::directory) continue;  // no file of the item's now
    if (have_original) {
      // Done also when the file is gone by now: the original still returns, and `existed` is false
      // because there was nothing at that place.
      changes.push_back({path_record_text(dest), path_record_text(original), exists_nofollow(dest)});
    } else if (exists_nofollow(dest)) {
      changes.push_back({path_record_text(dest), std::string(), true});
    }
  }
  return changes;
}

// Folders the copies of `changes` will create, parents first.
std::vector<std::string> folders_to_create(const std::vector<FileChange>& changes, const fs::path& data_dir) {
  // The list goes into the journal before any folder is made, so an undo after a kill can tell the
  // folders the roll-back made from those that were there. Deletions create none and are passed
  // over.
  std::vector<std::string> out;
  std::set<fs::path> seen;
  for (const auto& c : changes) {
    if (c.source.empty()) continue;
    std::vector<fs::path> missing;
    // Climbs from the file's folder until it meets one that exists, or the data folder. With only
    // /d/x present, /d/x/y/z/a.ex4 collects z and then y.
    for (fs::path d = text::path_from_text(c.dest).parent_path(); !d.empty() && d != d.parent_path();
         d = d.parent_path()) {
      if (exists_nofollow(d) || !path_is_within(d, data_dir) || deployed_file_key(d) == deployed_file_key(data_dir))
        break;
      missing.push_back(d);
    }
    // Collected child first, so walked backwards to list y before z; `seen` drops folders that an
    // earlier file has already listed.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (seen.insert(*it).second) out.push_back(path_record_text(*it));
    }
  }
  return out;
}

// Checks the whole plan before the journal is written. apply_changes asks again for each file just
// before changing it, because folders can change in between and recovery does not come through
// here.
void refuse_links(const ChangeJournalRecord& r) {
  const fs::path data_dir = text::path_from_text(r.data_dir);
  for (const auto& c : r.changes) refuse_link_on_the_way(data_dir, text::path_from_text(c.dest));
}

// `dest` is the full path as the journal spells it, or the data folder when the flush failed
// rather than one file.
struct Failure {
  std::string dest;
  std::error_code ec;
};

// Carries the changes out; the files that could not be changed, in order. A change whose file is
// already as planned (a journal finished after a kill) is done again harmlessly.
std::vector<Failure> apply_changes(const ChangeJournalRecord& r) {
  std::vector<Failure> failed;
  const fs::path data_dir = text::path_from_text(r.data_dir);
  FlushBatch batch;  // what library.json and the journal's next step count on
  // A failure does not stop the loop: the later files are still tried, so an uninstall removes
  // what it can and a roll-back can name everything that failed.
  for (const auto& c : r.changes) {
    const fs::path dest = text::path_from_text(c.dest);
    std::error_code ec = hook_for(dest);
    if (!ec && link_on_the_way(data_dir, dest)) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (!ec && c.source.empty()) {
      ec = remove_from_terminal(dest);
    } else if (!ec) {
      fs::create_directories(dest.parent_path(), ec);
      if (!ec) copy_file_replacing(text::path_from_text(c.source), dest, ec);
    }
    // The folders up to the data folder are flushed as well, since the copy may have just created
    // them and a new folder's own entry must reach the disk too.
    if (ec) failed.push_back({c.dest, ec});
    else batch.add_folders_up_to(dest, data_dir);
  }
  // A failed flush is reported only when no file failed, so the first failure the caller shows is
  // a file's own error where there is one.
  if (auto ec = batch.flush(); ec && failed.empty()) failed.push_back({r.data_dir, ec});
  return failed;
}

// Half-made copies that a kill left beside any file the journal names.
void remove_copy_leftovers(const ChangeJournalRecord& r) {
  std::vector<fs::path> dests;
  for (const auto& c : r.changes) dests.push_back(text::path_from_text(c.dest));
  // The `zrv::` is needed: without it the lookup stops at the function being defined here, which
  // takes a record and not a list of paths.
  zrv::remove_copy_leftovers(dests);
}

void remove_created_dirs(const ChangeJournalRecord& r) {
  // Parents were listed first, so going backwards empties a folder of its sub-folders before its
  // own turn. A folder that holds anything else by now stays.
  for (auto it = r.created_dirs.rbegin(); it != r.created_dirs.rend(); ++it) {
    const fs::path dir = text::path_from_text(*it);
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() == fs::file_type::directory && !is_link_or_junction(dir) &&
        fs::is_empty(dir, ec) && !ec)
      fs::remove(dir, ec);
  }
}

// Turns full paths back into the item's own relative spelling, which the library's lists are
// compared by as text. With deploy path /d/x, the file /d/x/y/a.ex4 comes back as "y/a.ex4". Paths
// that are not the item's drop out.
std::vector<std::string> rel_paths_of(const LibraryItem& item, const std::vector<std::string>& dests) {
  std::set<std::string> keys;
  for (const auto& d : dests) keys.insert(deployed_file_key(text::path_from_text(d)));
  std::vector<std::string> out;
  for (const auto& rel : item.deployed_files) {
    if (is_contained_relative_path(rel) && keys.count(deployed_file_key(deployed_file(item, rel)))) out.push_back(rel);
  }
  return out;
}

// library.json after an item left the terminal: the item goes, and an item that had replaced its version
// of a file takes over what this one had replaced there. With `remaining` files (they could not be
// deleted) the item stays, holding just those.
void release_item(LibraryIndex& index, const LibraryItem& item, const std::vector<std::string>& remaining) {
  LibraryItem* current = find_library_item_mut(index.items, item.indicator_id, item.terminal_id);
  // The item may already be gone, for instance when the work is repeated after a kill; then there
  // is nothing to release.
  if (!current) return;
  if (!remaining.empty()) {
    // All the item's file lists are trimmed together, so none keeps an entry for a file the item
    // no longer owns. What stays is enough for a later uninstall to try those files again,
    // originals included.
    const std::set<std::string> keep(remaining.begin(), remaining.end());
    std::erase_if(current->deployed_files, [&](const std::string& f) { return !keep.count(f); });
    std::erase_if(current->kept_files, [&](const std::string& f) { return !keep.count(f); });
    std::erase_if(current->replaced_files, [&](const ReplacedFile& f) { return !keep.count(f.path); });
    if (current->file_sums)
      std::erase_if(*current->file_sums, [&](const DeployedFileSum& f) { return !keep.count(f.path); });
    return;
  }
  // A copy, because the erase below invalidates `current` while its lists are still needed for the
  // other items.
  const LibraryItem gone = *current;
  std::erase_if(index.items, [&](const LibraryItem& i) { return same_pair(i, gone.indicator_id, gone.terminal_id); });
  for (auto& other : index.items) {
    for (auto it = other.replaced_files.begin(); it != other.replaced_files.end();) {
      if (it->previous_owner != gone.indicator_id ||
          std::find(gone.deployed_files.begin(), gone.deployed_files.end(), it->path) == gone.deployed_files.end()) {
        ++it;
        continue;
      }
      // Closes the gap in a chain of replacements. Example: A replaced the user's file (backup
      // a1), then B replaced A's (backup b1, previous owner A). When A goes, B's entry changes
      // from b1 to a1, so B's own uninstall brings back the user's file and not A's.
      if (const ReplacedFile* before = replaced_entry(gone, it->path)) {
        *it = ReplacedFile{it->path, before->backup_id, before->previous_owner};
        ++it;
      } else {
        // The departed item had replaced nothing here, so there is no earlier version to return
        // to. Without the entry, the other item's uninstall deletes the file.
        it = other.replaced_files.erase(it);
      }
    }
  }
}

// Returns a copy, not a pointer, since recovery passes a temporary index that is gone after the
// call.
std::optional<LibraryItem> pair_item(const LibraryIndex& index, const ChangeJournalRecord& r) {
  for (const auto& item : index.items) {
    if (same_pair(item, r.indicator_id, r.terminal_id)) return item;
  }
  return std::nullopt;
}

// The files of an uninstall that failed (or, after a kill, that are still there).
std::vector<std::string> remaining_after(const ChangeJournalRecord& r, const std::vector<Failure>& failed) {
  // A failed flush names the data folder, which is no deployed file, so it adds nothing to the
  // files that remain.
  std::vector<std::string> dests;
  for (const auto& f : failed) dests.push_back(f.dest);
  return r.item ? rel_paths_of(*r.item, dests) : std::vector<std::string>();
}

// Only deletions can leave a folder empty, so changes with a source are passed over. The item
// comes from the record, which makes this work whatever the library says by now.
void prune_folders_of(const ChangeJournalRecord& r) {
  if (!r.item) return;
  std::vector<std::string> dests;
  for (const auto& c : r.changes) {
    if (c.source.empty()) dests.push_back(c.dest);
  }
  prune_empty_dirs(text::path_from_text(r.item->deploy_path), rel_paths_of(*r.item, dests));
}

// The library change that ends an uninstall, or a roll-back once its files are in place.
void change_library(const ChangeJournalRecord& r, const std::vector<Failure>& failed) {
  // The order of the cases matters. A roll-back with a full earlier record restores it; one that
  // knows only the version changes that on an existing item and adds none. An uninstall, and a
  // roll-back to before the first install (empty previous version), fall through to release_item.
  update_library_index([&](LibraryIndex& index) {
    if (r.kind == kRollback && r.restored_item) {
      // The record of the version the terminal holds again, also where the item was uninstalled since.
      LibraryItem restored = *r.restored_item;
      // The one field that is not taken over from the earlier record: it tells when this version
      // came back.
      restored.installed_at = rfc3339_utc(std::chrono::system_clock::now());
      if (LibraryItem* item = find_library_item_mut(index.items, r.indicator_id, r.terminal_id)) *item = restored;
      else index.items.push_back(restored);
      return;
    }
    if (r.kind == kRollback && !r.previous_version.empty()) {
      if (LibraryItem* item = find_library_item_mut(index.items, r.indicator_id, r.terminal_id)) {
        item->version = r.previous_version;
        item->version_code = r.previous_version_code;
        item->file_sums.reset();  // what the earlier version wrote is not known
        item->installed_at = rfc3339_utc(std::chrono::system_clock::now());
      }
      return;
    }
    if (r.item) release_item(index, *r.item, remaining_after(r, failed));
  });
}

fs::path journal_path(const std::string& stem, std::string_view suffix) {
  // The suffix is added with `+=`, which extends the file name; `/` would make it a folder's
  // child. Journals lie beside the backup folders, where backups_still_needed looks for them.
  fs::path p = backups_dir() / text::path_from_text(stem);
  p += std::string(suffix);
  return p;
}

AppError failure_error(const Failure& f) { return app_error_from_io(f.ec, os_error_text(f.ec) + ": " + f.dest); }

// Puts back the terminal's versions of the changed files; returns the files (relative to the data
// folder) it could not put back or remove.
std::vector<std::string> undo(const ChangeJournalRecord& r) {
  const fs::path undo_dir = text::path_from_text(r.undo_dir);
  const fs::path data_dir = text::path_from_text(r.data_dir);
  std::vector<std::string> unrestored;
  const auto not_undone = [&](const FileChange& c, std::string_view what, const std::error_code& ec) {
    log_warn(kLogTarget, "[ZRV] " + std::string(what) + ": " + c.dest + ": " + os_error_text(ec));
    const fs::path rel = text::path_from_text(c.dest).lexically_relative(data_dir);
    unrestored.push_back(rel.empty() ? c.dest : text::path_text(fs::path(rel.generic_string<fs::path::value_type>())));
  };
  FlushBatch batch;
  // `i` is also the name of the saved copy, so the undo depends on `changes` having the order it
  // had when the copies were made. Three changes are undone as 2, 1, 0.
  for (std::size_t i = r.changes.size(); i-- > 0;) {
    const FileChange& c = r.changes[i];
    const fs::path dest = text::path_from_text(c.dest);
    std::error_code ec;
    if (c.existed) {
      const fs::path kept = undo_dir / std::to_string(i);
      // A missing copy is no failure. Every regular file is saved before the first change, so
      // where its copy is missing the terminal's version has not been touched yet.
      if (!r.undo_dir.empty() && is_regular_nofollow(kept)) {
        copy_file_replacing(kept, dest, ec);
        if (ec) not_undone(c, "not put back", ec);
        else batch.add_folder(dest.parent_path());
      }
    } else if (is_regular_nofollow(dest)) {
      // The file was not there before, so what stands there now came with the roll-back.
      if (auto rec = remove_from_terminal(dest)) not_undone(c, "not removed", rec);
      else batch.add_folder(dest.parent_path());
    }
  }
  // Must come before the folders are removed: a half-made copy would keep a created folder from
  // being empty, and it would stay behind.
  remove_copy_leftovers(r);
  remove_created_dirs(r);
  // A removed folder is an entry gone from its parent, so it is the parent that gets flushed.
  for (const auto& d : r.created_dirs) batch.add_folder(text::path_from_text(d).parent_path());
  if (auto ec = batch.flush()) log_warn(kLogTarget, "[ZRV] an undo not flushed to the disk: " + os_error_text(ec));
  // Gathered from last to first; turned round to name the files in the order of the plan.
  std::reverse(unrestored.begin(), unrestored.end());
  return unrestored;
}

void remove_undo_dir(const ChangeJournalRecord& r) {
  // Empty for an uninstall, which saves no undo copies.
  if (r.undo_dir.empty()) return;
  std::error_code ec;
  remove_owned_tree(text::path_from_text(r.undo_dir), ec);
}

}  // namespace

FileChangeHook set_file_change_hook(FileChangeHook fn) {
  // Returns the hook set before, so a caller can put it back afterwards.
  std::lock_guard lk(g_hook_mu);
  std::swap(g_hook, fn);
  return fn;
}

bool is_change_journal_name(const fs::path& name) {
  const std::string s = text::path_text(name);
  // The name must be longer than the suffix: a file called just the suffix has no stem and is no
  // journal.
  return (s.size() > kUninstallJournalSuffix.size() && s.ends_with(kUninstallJournalSuffix)) ||
         (s.size() > kRollbackJournalSuffix.size() && s.ends_with(kRollbackJournalSuffix));
}

// Copies the files of `item` that the user edited since and that `changes` delete or replace into a new
// backup folder, on the disk before anything changes. None when there is no such file.
std::optional<KeptEdits> keep_users_edits(const LibraryItem& item, const std::vector<FileChange>& changes) {
  // Without recorded sizes and digests an edited file cannot be told from what the item wrote, so
  // nothing is kept.
  if (!item.file_sums) return std::nullopt;
  std::set<std::string> changing;
  for (const auto& c : changes) {
    if (c.existed) changing.insert(deployed_file_key(text::path_from_text(c.dest)));
  }
  std::vector<std::string> edited;
  for (const auto& sum : *item.file_sums) {
    if (!is_contained_relative_path(sum.path)) continue;
    const fs::path file = deployed_file(item, sum.path);
    // Kept only if the plan touches the file, it is a regular file, and its content differs from
    // what was deployed. A file the uninstall leaves alone needs no copy.
    if (changing.count(deployed_file_key(file)) && is_regular_nofollow(file) && !content_matches(file, sum))
      edited.push_back(sum.path);
  }
  if (edited.empty()) return std::nullopt;
  // Made only once an edited file is known, so an uninstall without edits adds no backup.
  const fs::path folder = create_backup_folder(item.indicator_id, item.terminal_id, std::chrono::system_clock::now());
  FlushBatch batch;
  for (const auto& rel : edited) {
    const fs::path copy = join_deployed(folder, rel);
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    if (!ec) copy_file_replacing(deployed_file(item, rel), copy, ec);
    // The throw ends the uninstall before its journal exists, so no file goes whose edits could
    // not be saved. A full disk names the backup folder, as it is not the fault of one file.
    if (ec)
      throw app_error_from_io_or(ErrorKind::DeployBackupFailed, ec,
                                 os_error_text(ec) + ": " + text::path_text(is_disk_full(ec) ? folder : copy));
    // Goes up to the backups folder itself, so the new backup's own entry is flushed along with
    // its content.
    batch.add_folders_up_to(copy, folder.parent_path());
  }
  if (auto ec = batch.flush()) throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(folder));
  log_info(kLogTarget, "[ZRV] uninstall of '" + item.indicator_id + "': the user's edits of " +
                           std::to_string(edited.size()) + " file(s) kept in backup " +
                           text::path_text(folder.filename()));
  return KeptEdits{text::path_text(folder.filename()), edited};
}

std::optional<KeptEdits> uninstall_item_files(const LibraryItem& item, const fs::path& data_dir) {
  const fs::path data_root = data_root_dir();
  ChangeJournalRecord r;
  r.kind = kUninstall;
  r.indicator_id = item.indicator_id;
  r.terminal_id = item.terminal_id;
  r.data_dir = path_record_text(data_dir);
  r.item = item;
  r.changes = uninstall_changes(item, load_library_index(), data_dir, data_root);
  refuse_links(r);
  // Before the journal is written, because recovery deletes the files named there without looking
  // for edits again.
  auto kept = keep_users_edits(item, r.changes);

  // The random tail keeps journals of one item in different terminals apart. An id that cannot
  // serve as a file name is replaced by "item"; the true id is in the record.
  const std::string stem =
      (is_plain_name(item.indicator_id) ? item.indicator_id : std::string("item")) + "-" + random_hex(4);
  HeldDeployJournal journal(journal_path(stem, kUninstallJournalSuffix), journal_text(r));
  // From here an uninstall goes forward only: failed files are not a reason to bring the others
  // back.
  const auto failed = apply_changes(r);
  prune_folders_of(r);
  try {
    change_library(r, failed);
  } catch (...) {
    journal.keep_for_recovery();  // the next command finishes it
    throw;
  }
  // Thrown after library.json was changed: the files that could not be deleted are still listed
  // there, so the uninstall can be repeated for them.
  if (!failed.empty()) throw failure_error(failed.front());
  return kept;
}

void roll_back_files(const BackupEntry& entry, const fs::path& folder, const fs::path& data_dir) {
  const fs::path data_root = data_root_dir();
  const fs::path deploy_path = text::path_from_text(entry.deploy_path);
  ChangeJournalRecord r;
  r.kind = kRollback;
  r.indicator_id = entry.indicator_id;
  r.terminal_id = entry.terminal_id;
  r.data_dir = path_record_text(data_dir);
  r.backup_id = text::path_text(folder.filename());
  r.previous_version = entry.previous_version;
  r.previous_version_code = entry.previous_version_code;

  // The backup's copies go back; a roll-back to a first install also takes the item's own files out.
  std::set<std::string> covered;
  // Two error codes: `tec` concerns one entry, which is then skipped, while `wec` ends the walk
  // and is thrown below, so a partly read backup is not restored as if it were complete.
  std::error_code wec;
  const fs::path::string_type part_marker = fs::path(std::string(kCopyPartSuffix)).native();
  for (fs::recursive_directory_iterator it(folder, wec), end; !wec && it != end; it.increment(wec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
    const fs::path rel = it->path().lexically_relative(folder);
    // Compares the whole relative path, so only the top-level metadata is left out; a file of that
    // name in a sub-folder is restored.
    if (rel == fs::path(kBackupMetaName)) continue;
    const fs::path::string_type name = rel.filename().native();
    if (name.find(part_marker) != fs::path::string_type::npos ||
        text::path_text(rel.filename()).ends_with(kPartialCopySuffix))
      continue;
    const fs::path dest = deploy_path / rel;
    refuse_link_on_the_way(data_dir, dest);
    // Remembers what the backup puts back. The deletions planned further down skip these files;
    // otherwise a file would be restored and then removed by a later change.
    covered.insert(deployed_file_key(dest));
    r.changes.push_back({path_record_text(dest), path_record_text(it->path()), exists_nofollow(dest)});
  }
  if (wec) throw app_error_from_io(wec, os_error_text(wec) + ": " + text::path_text(folder));
  const LibraryIndex index = load_library_index();
  // Taken before anything changes: recovery compares this with the library to see whether the last
  // step was already done.
  r.item = pair_item(index, r);
  if (!entry.previous_version.empty() && entry.previous_item) {
    r.restored_item = entry.previous_item;
    // The ids of the backup win over those in the earlier record, so the restored record lands on
    // the pair that is being rolled back.
    r.restored_item->indicator_id = r.indicator_id;
    r.restored_item->terminal_id = r.terminal_id;
  }
  if (r.restored_item && r.item) {
    // The files of the current version that the restored one did not have go, as an uninstall takes them.
    std::set<std::string> restored_files;
    const fs::path restored_path = text::path_from_text(r.restored_item->deploy_path);
    for (const auto& rel : r.restored_item->deployed_files) {
      if (is_contained_relative_path(rel)) restored_files.insert(deployed_file_key(join_deployed(restored_path, rel)));
    }
    const fs::path item_path = text::path_from_text(r.item->deploy_path);
    // A deploy path that is relative or outside the data folder adds no changes: the plan must
    // stay within the terminal.
    if (item_path.is_absolute() && path_is_within(item_path, data_dir)) {
      for (auto& c : uninstall_changes(*r.item, index, data_dir, data_root)) {
        const std::string key = deployed_file_key(text::path_from_text(c.dest));
        // Example: the current version has a, b and c, the backup holds a, and the restored
        // version lists a and b. Then a is restored, b stays as it is, and only c is taken out.
        if (!covered.count(key) && !restored_files.count(key)) r.changes.push_back(std::move(c));
      }
    }
  }
  // Cannot follow the block above for the same backup, since `restored_item` is set only when
  // there is a previous version.
  if (entry.previous_version.empty() && r.item) {
    const fs::path item_path = text::path_from_text(r.item->deploy_path);
    if (item_path.is_absolute() && path_is_within(item_path, data_dir)) {
      for (auto& c : uninstall_changes(*r.item, index, data_dir, data_root)) {
        if (!covered.count(deployed_file_key(text::path_from_text(c.dest)))) r.changes.push_back(std::move(c));
      }
    }
  }
  // Checks the whole plan once more, now with the changes that came from the current item and not
  // from the backup.
  refuse_links(r);
  r.created_dirs = folders_to_create(r.changes, data_dir);

  const fs::path undo_dir = program_folder("cache", "undo-" + random_hex(8));
  // The folder is named in the journal before it is created, so a kill in between leaves no undo
  // folder that nothing refers to.
  r.undo_dir = path_record_text(undo_dir);
  HeldDeployJournal journal(journal_path(r.backup_id, kRollbackJournalSuffix), journal_text(r));
  // Undoes what was changed and throws `ec` with `head` and `tail`, saying between them whether the
  // terminal is as it was. A file the undo could not put back keeps the journal and the undo folder (the
  // next start finishes the undo) and is named.
  const auto fail = [&](ErrorKind kind, const std::string& tail) {
    const std::string head = "backup '" + r.backup_id + "' was not restored";
    // Works at any stage. Before the first change it merely puts saved copies back over the same
    // content. `fail` throws on both of its ways out, so the code after a call to it is not
    // reached.
    const auto unrestored = undo(r);
    if (unrestored.empty()) {
      remove_undo_dir(r);
      throw AppError(kind, head + ", the terminal is as it was" + tail);
    }
    journal.keep_for_recovery();
    std::string names;
    for (const auto& f : unrestored) names += (names.empty() ? "" : ", ") + f;
    throw AppError(kind, head + tail + "; not put back yet (finished at the next start): " + names);
  };
  const auto kind_of = [](const std::error_code& ec) { return app_error_from_io(ec, {}).kind(); };
  {
    std::error_code ec;
    fs::create_directories(undo_dir, ec);
    if (ec) fail(kind_of(ec), "; " + os_error_text(ec) + ": " + text::path_text(undo_dir));
  }
  // The terminal's versions first, so that whatever happens next can be undone.
  for (std::size_t i = 0; i < r.changes.size(); ++i) {
    const FileChange& c = r.changes[i];
    // Files that are not there have nothing to save; the undo knows them by `existed` being false.
    if (!c.existed || !is_regular_nofollow(text::path_from_text(c.dest))) continue;
    std::error_code ec;
    copy_file_replacing(text::path_from_text(c.dest), undo_dir / std::to_string(i), ec);
    if (ec) fail(kind_of(ec), "; " + os_error_text(ec) + ": " + c.dest);
  }
  {
    // The undo copies are on the disk before the first file of the terminal changes, with every folder
    // that leads to them (the cache folder may be new).
    FlushBatch batch;
    // "0" only stands for some file in the undo folder, so that this folder itself is among those
    // flushed. No such copy has to exist.
    batch.add_folders_up_to(undo_dir / "0", data_root);
    std::error_code ec = batch.flush();
    if (ec) fail(kind_of(ec), "; " + os_error_text(ec) + ": " + text::path_text(undo_dir));
  }
  const auto failed = apply_changes(r);
  // Unlike an uninstall, one failed file takes the whole roll-back back: a mix of two versions
  // would match no library record.
  if (!failed.empty()) {
    std::string names;
    for (const auto& f : failed) {
      const fs::path rel = text::path_from_text(f.dest).lexically_relative(deploy_path);
      names += (names.empty() ? "" : ", ") +
               (rel.empty() ? f.dest : text::path_text(fs::path(rel.generic_string<fs::path::value_type>())));
    }
    // The same code as an uninstall's for the same file (a file held open: permission denied).
    // The same code as an uninstall's for the same file (one held open: permission denied).
    fail(kind_of(failed.front().ec), "; files not restored: " + names);
  }
  // The turning point: until this is on the disk recovery undoes the roll-back, afterwards it only
  // finishes the library.
  r.committed = true;
  try {
    journal.rewrite(journal_text(r));
  } catch (const AppError& e) {
    fail(e.kind(), "; " + e.text());
  }
  // Waits for the commit, because undo puts files back without creating their folders; a folder
  // removed earlier would be missing then.
  prune_folders_of(r);
  try {
    change_library(r, {});
  } catch (...) {
    journal.keep_for_recovery();  // every file is in place: the next command names them in library.json
    throw;
  }
  // Last, when the library is changed too. If that step threw, recovery removes the folder with
  // the journal.
  remove_undo_dir(r);
}

void recover_change_journal(const fs::path& data_root, const fs::path& journal) {
  std::error_code read_ec;
  const std::string journal_bytes = read_regular_file(journal, kJournalMaxBytes, read_ec);
  if (read_ec == std::errc::no_such_file_or_directory) return;  // finished meanwhile
  std::error_code ec;
  ChangeJournalRecord r;
  try {
    r = record::read_text<ChangeJournalRecord>(journal_bytes);
  } catch (const record::RecordError& e) {
    log_warn(kLogTarget, "[ZRV] unreadable journal " + text::path_text(journal.filename()) + " removed: " + e.what());
    fs::remove(journal, ec);
    return;
  }
  std::optional<LibraryItem> current;
  try {
    current = pair_item(load_library_index_in(data_root), r);
  } catch (const AppError& e) {
    log_warn(kLogTarget,
             "[ZRV] unfinished " + r.kind + " of '" + r.indicator_id + "' left for later: " + app_error_message(e));
    return;
  }
  // The journal holds the item as it was before, so any difference means that library.json has
  // been changed. For an uninstall: still equal means not done, no item any more means done.
  const bool library_done = current != r.item;
  std::string outcome;
  try {
    // The library is not looked at here, since a roll-back changes it only after the commit.
    if (r.kind == kRollback && !r.committed) {
      if (const auto unrestored = undo(r); !unrestored.empty()) {
        log_warn(kLogTarget, "[ZRV] unfinished roll-back of '" + r.indicator_id +
                                 "' left for later: not put back yet: " + unrestored.front());
        return;
      }
      outcome = "undone";
    } else if (!library_done) {
      // A committed roll-back already has every file in place, so only an uninstall goes through
      // its changes again.
      const auto failed = r.kind == kUninstall ? apply_changes(r) : std::vector<Failure>();
      remove_copy_leftovers(r);
      prune_folders_of(r);
      change_library(r, failed);
      outcome = failed.empty() ? "finished" : "finished; files that could not be deleted stay in the library";
    } else {
      remove_copy_leftovers(r);
      outcome = "finished";
    }
  } catch (const AppError& e) {
    log_warn(kLogTarget,
             "[ZRV] unfinished " + r.kind + " of '" + r.indicator_id + "' left for later: " + app_error_message(e));
    return;
  }
  // The journal goes last: after a kill between the two steps it still names the undo folder, and
  // the next run can remove it.
  remove_undo_dir(r);
  fs::remove(journal, ec);
  log_warn(kLogTarget, "[ZRV] an " + std::string(r.kind == kUninstall ? "uninstall" : "roll-back") + " of '" +
                           r.indicator_id + "' was cut short; " + outcome);
}

std::vector<std::string> backups_still_needed(const fs::path& data_root) {
  std::set<std::string> needed;
  try {
    for (const auto& item : load_library_index_in(data_root).items) {
      // These copies are what an uninstall of the item would put back.
      for (const auto& r : item.replaced_files) needed.insert(r.backup_id);
    }
  } catch (const AppError&) {
  }
  std::error_code ec;
  for (fs::directory_iterator it(data_root / "backups", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::path_text(it->path().filename());
    for (std::string_view suffix : {std::string_view(".deploying"), kUninstallJournalSuffix, kRollbackJournalSuffix}) {
      // A roll-back's journal is named after its backup, so "b1" plus the suffix gives back "b1".
      // The backups an uninstall needs are found through its item, which stays in the library
      // until the files are dealt with.
      if (name.size() > suffix.size() && name.ends_with(suffix))
        needed.insert(name.substr(0, name.size() - suffix.size()));
    }
  }
  return {needed.begin(), needed.end()};
}

}  // namespace zrv
