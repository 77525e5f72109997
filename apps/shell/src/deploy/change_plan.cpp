#include "deploy/change_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/data_root.hpp"
#include "core/log.hpp"
#include "deploy/terminal_journal.hpp"
#include "error/app_error.hpp"
#include "platform/file_presence.hpp"
#include "platform/links.hpp"
#include "platform/held_folders.hpp"
#include "util/crypto.hpp"
#include "util/file_copy.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "zarvio_shell_lib::deploy";

fs::path deployed_file(const LibraryItem& item, std::string_view rel) {
  return join_deployed(text::path_from_text(item.deploy_path), rel);
}

// Holds the folder of `p` (the trader's links on the way followed) and tells whether a file is there: a
// change that cannot tell stops before anything moves, so an undo never deletes a file that was there
// (is_there throws).
bool exists_nofollow(HeldFolders& held, const fs::path& p) {
  held.hold(p.parent_path());
  return held.is_there(p);
}

bool is_regular_nofollow(HeldFolders& held, const fs::path& p) {
  return exists_nofollow(held, p) && held.is_regular_file(p);
}

fs::path backup_copy(const fs::path& data_root, const std::string& backup_id, std::string_view rel) {
  if (!is_plain_name(backup_id) || !is_contained_relative_path(rel)) return {};
  return join_deployed(data_root / "backups" / text::path_from_text(backup_id), rel);
}

// A file the change gives `source` (empty: deletes); what it held before is kept, if anything, in the
// roll-back's undo folder, named once the change is planned.
FileChange change_of(HeldFolders& held, const fs::path& dest, std::string source) {
  return {path_record_text(dest), std::move(source), exists_nofollow(held, dest), PreviousContent::None, {}};
}

// Another record's notes and contents by the key of each file, worked out once for all the files the two
// share.
struct OtherRecord {
  std::unordered_map<std::string, const ReplacedFile*> notes;
  std::unordered_map<std::string, const DeployedFileSum*> sums;  // where two name one file, the first
};

OtherRecord other_record(const LibraryItem& item, NameCase names) {
  OtherRecord r{replaced_files_by_key(item, names), {}};
  if (!item.file_sums) return r;
  const fs::path deploy_path = text::path_from_text(item.deploy_path);
  for (const auto& sum : *item.file_sums) {
    if (is_contained_relative_path(sum.path))
      r.sums.emplace(deployed_file_key(join_deployed(deploy_path, sum.path), names), &sum);
  }
  return r;
}

// Whether `file`, which the record names by `key` (its own spelling), holds what the record wrote there (by
// its sizes and digests; never for a record that keeps none).
bool holds_content_of(HeldFolders& held, const OtherRecord& record, const fs::path& file, const std::string& key) {
  const auto sum = record.sums.find(key);
  return sum != record.sums.end() && is_regular_nofollow(held, file) && content_matches(held, file, *sum->second);
}

// The changes that take `item` out of the terminal (see the header for what it owns).
std::vector<FileChange> uninstall_changes(HeldFolders& held, const LibraryItem& item, const LibraryIndex& index,
                                          const fs::path& data_root, NameCase names) {
  std::vector<FileChange> changes;
  const RecordsByFile others(index, item.indicator_id, item.terminal_id, names);
  const std::unordered_set<std::string_view> kept(item.kept_files.begin(), item.kept_files.end());
  const auto notes = replaced_files_by_key(item, names);
  std::unordered_map<const LibraryItem*, OtherRecord> other_keys;  // each record that shares a file, once
  const auto keys_of = [&](const LibraryItem* o) -> const OtherRecord& {
    auto it = other_keys.find(o);
    if (it == other_keys.end()) it = other_keys.emplace(o, other_record(*o, names)).first;
    return it->second;
  };
  for (const auto& rel : item.deployed_files) {
    if (!is_contained_relative_path(rel) || kept.contains(rel)) continue;
    const fs::path dest = deployed_file(item, rel);
    const std::string key = deployed_file_key(dest, names);
    // An update that changed the name's letter case keeps the note, and the backup's copy, under the name
    // the first install wrote.
    const auto note = notes.find(key);
    const ReplacedFile* replaced = note == notes.end() ? nullptr : note->second;
    const fs::path original = replaced ? backup_copy(data_root, replaced->backup_id, replaced->path) : fs::path();
    const bool have_original = !original.empty() && is_regular_nofollow(held, original);
    const auto listed = others.at(dest);
    if (!listed.empty()) {
      // Another record's file too, of this terminal or of one that shares the folder (its record may
      // spell the path otherwise). Its version goes back where this item had replaced it, unless an item
      // has since replaced this one's.
      // An item that wrote the file since (an update of it) keeps its content: the file holds what that
      // item's record says it wrote.
      const bool replaced_since = std::any_of(listed.begin(), listed.end(), [&](const RecordListing& o) {
        const OtherRecord& other = keys_of(o.item);
        const auto r = other.notes.find(o.key);
        return (r != other.notes.end() && r->second->previous_owner == item.indicator_id) ||
               holds_content_of(held, other, dest, o.key);
      });
      if (have_original && !replaced_since) changes.push_back(change_of(held, dest, path_record_text(original)));
      continue;
    }
    std::error_code ec;
    if (exists_nofollow(held, dest) && held.type_of(dest, ec) == fs::file_type::directory)
      continue;  // no file of the item's now
    if (have_original) {
      changes.push_back(change_of(held, dest, path_record_text(original)));
    } else if (exists_nofollow(held, dest)) {
      changes.push_back(change_of(held, dest, {}));
    }
  }
  return changes;
}

// Folders the copies of `changes` will create, parents first.
std::vector<std::string> folders_to_create(HeldFolders& held, const std::vector<FileChange>& changes,
                                           const fs::path& data_dir, NameCase names) {
  std::vector<std::string> out;
  std::set<fs::path> seen;
  for (const auto& c : changes) {
    if (c.source.empty()) continue;
    std::vector<fs::path> missing;
    for (fs::path d = text::path_from_text(c.path).parent_path(); !d.empty() && d != d.parent_path();
         d = d.parent_path()) {
      if (held.is_there(d) || !path_is_within(d, data_dir) ||
          deployed_file_key(d, names) == deployed_file_key(data_dir, names))
        break;
      missing.push_back(d);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (seen.insert(*it).second) out.push_back(path_record_text(*it));
    }
  }
  return out;
}

// Every file the change touches lies inside the terminal's data folder, every copy it takes inside the
// program's folders, their folders are held, and no file is itself a link (DeployInvalidPath before
// anything changes).
void confine(const ChangeJournalRecord& r, HeldFolders& held) {
  for (const auto& c : r.files) {
    const fs::path dest = text::path_from_text(c.path);
    held.check(dest, GateRoot::Terminal);
    if (!c.source.empty()) {
      const fs::path source = text::path_from_text(c.source);
      held.check(source, GateRoot::Program);
      held.hold(source.parent_path());
    }
    if (exists_nofollow(held, dest) && held.is_link_or_junction(dest))
      throw AppError::path_refused("link", c.path,
                                   "'" + c.path +
                                       "' is a link or junction; a file that is a link is never replaced, written or "
                                       "deleted through");
  }
}

}  // namespace

// Copies the files of `item` that the user edited since and that `changes` delete or replace into a new
// backup folder, on the disk before anything changes. None when there is no such file.
std::optional<KeptEdits> keep_users_edits(HeldFolders& held, const LibraryItem& item,
                                          const std::vector<FileChange>& changes, NameCase names) {
  if (!item.file_sums) return std::nullopt;
  std::set<std::string> changing;
  for (const auto& c : changes) {
    if (c.existed) changing.insert(deployed_file_key(text::path_from_text(c.path), names));
  }
  std::vector<std::string> edited;
  for (const auto& sum : *item.file_sums) {
    if (!is_contained_relative_path(sum.path)) continue;
    const fs::path file = deployed_file(item, sum.path);
    if (changing.count(deployed_file_key(file, names)) && is_regular_nofollow(held, file) &&
        !content_matches(held, file, sum))
      edited.push_back(sum.path);
  }
  if (edited.empty()) return std::nullopt;
  const fs::path folder = create_backup_folder(item.indicator_id, item.terminal_id, std::chrono::system_clock::now());
  FlushBatch batch;
  for (const auto& rel : edited) {
    const fs::path copy = join_deployed(folder, rel);
    std::error_code ec;
    held.make_folders(copy.parent_path(), ec);
    if (!ec) held.copy(deployed_file(item, rel), copy, ec);
    if (ec)
      throw app_error_from_io_or(ErrorKind::DeployBackupFailed, ec,
                                 os_error_text(ec) + ": " + text::path_text(is_disk_full(ec) ? folder : copy));
    batch.add_folders_up_to(copy, folder.parent_path());
  }
  if (auto ec = batch.flush()) throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(folder));
  log_info(kLogTarget, "[ZRV] uninstall of '" + item.indicator_id + "': the user's edits of " +
                           std::to_string(edited.size()) + " file(s) kept in backup " +
                           text::path_text(folder.filename()));
  return KeptEdits{text::path_text(folder.filename()), edited};
}

std::optional<KeptEdits> uninstall_item_files(const LibraryItem& item, const fs::path& data_dir,
                                              ChangeRecovery& recovery) {
  const fs::path data_root = data_root_dir();
  ChangeJournalRecord r;
  r.kind = ChangeKind::Uninstall;
  r.indicator_id = item.indicator_id;
  r.terminal_id = item.terminal_id;
  r.data_dir = path_record_text(data_dir);
  r.deploy_path = item.deploy_path;
  r.item_before = item;
  const NameCase names = name_case_of(data_dir);
  const auto held = folders_of_change(data_dir, data_root);
  r.files = uninstall_changes(*held, item, load_library_index(), data_root, names);
  confine(r, *held);
  auto kept = keep_users_edits(*held, item, r.files, names);
  r.held_folders = journal_folders(*held);

  const std::string stem =
      (is_plain_name(item.indicator_id) ? item.indicator_id : std::string("item")) + "-" + random_hex(4);
  HeldJournal journal(journal_path(stem), r, recovery);
  std::vector<JournalFailure> failed;
  try {
    // A folder swapped while the files go stops the uninstall where it is; the journal finishes it
    // where the folders are what it planned in.
    failed = finish_files(r, *held, recovery);
    prune_folders_of(r, *held);
    held->verify();
    finish_library_change(r, failed);
  } catch (...) {
    journal.keep_for_recovery();  // the next command finishes it
    throw;
  }
  if (!failed.empty()) {
    journal.ended();  // library.json keeps the files that could not go
    const JournalFailure& f = failed.front();
    throw app_error_from_io(f.ec, os_error_text(f.ec) + ": " + f.path);
  }
  return kept;
}

void roll_back_files(const BackupEntry& entry, const fs::path& folder, const fs::path& data_dir,
                     ChangeRecovery& recovery) {
  const fs::path data_root = data_root_dir();
  const auto held_folders = folders_of_change(data_dir, data_root);
  HeldFolders& held = *held_folders;
  const fs::path deploy_path = text::path_from_text(entry.deploy_path);
  ChangeJournalRecord r;
  r.kind = ChangeKind::Rollback;
  r.indicator_id = entry.indicator_id;
  r.terminal_id = entry.terminal_id;
  r.data_dir = path_record_text(data_dir);
  r.deploy_path = entry.deploy_path;
  r.backup_id = text::path_text(folder.filename());
  r.restored_version = entry.previous_version;
  r.restored_version_code = entry.previous_version_code;

  // The backup's copies go back; a roll-back to a first install also takes the item's own files out.
  const NameCase names = name_case_of(data_dir);
  std::set<std::string> covered;
  std::error_code wec;
  const fs::path::string_type part_marker = fs::path(std::string(kCopyPartSuffix)).native();
  for (fs::recursive_directory_iterator it(folder, wec), end; !wec && it != end; it.increment(wec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
    const fs::path rel = it->path().lexically_relative(folder);
    if (rel == fs::path(kBackupMetaName)) continue;
    const fs::path::string_type name = rel.filename().native();
    if (name.find(part_marker) != fs::path::string_type::npos ||
        text::path_text(rel.filename()).ends_with(kPartialCopySuffix))
      continue;
    const fs::path dest = deploy_path / rel;
    held.check(dest, GateRoot::Terminal);
    covered.insert(deployed_file_key(dest, names));
    r.files.push_back(change_of(held, dest, path_record_text(it->path())));
  }
  if (wec) throw app_error_from_io(wec, os_error_text(wec) + ": " + text::path_text(folder));
  const LibraryIndex index = load_library_index();
  for (const auto& item : index.items) {
    if (item.indicator_id == r.indicator_id && item.terminal_id == r.terminal_id) {
      refuse_broken_record(item);
      r.item_before = item;
      break;
    }
  }
  if (!entry.previous_version.empty() && entry.previous_item) {
    r.restored_item = entry.previous_item;
    r.restored_item->indicator_id = r.indicator_id;
    r.restored_item->terminal_id = r.terminal_id;
  }
  if (r.restored_item && r.item_before) {
    // The files of the current version that the restored one did not have go, as an uninstall takes them.
    std::set<std::string> restored_files;
    const fs::path restored_path = text::path_from_text(r.restored_item->deploy_path);
    for (const auto& rel : r.restored_item->deployed_files) {
      if (is_contained_relative_path(rel))
        restored_files.insert(deployed_file_key(join_deployed(restored_path, rel), names));
    }
    const fs::path item_path = text::path_from_text(r.item_before->deploy_path);
    if (item_path.is_absolute() && held.admits(item_path, GateRoot::Terminal)) {
      for (auto& c : uninstall_changes(held, *r.item_before, index, data_root, names)) {
        const std::string key = deployed_file_key(text::path_from_text(c.path), names);
        if (!covered.count(key) && !restored_files.count(key)) r.files.push_back(std::move(c));
      }
    }
  }
  if (entry.previous_version.empty() && r.item_before) {
    const fs::path item_path = text::path_from_text(r.item_before->deploy_path);
    if (item_path.is_absolute() && held.admits(item_path, GateRoot::Terminal)) {
      for (auto& c : uninstall_changes(held, *r.item_before, index, data_root, names)) {
        if (!covered.count(deployed_file_key(text::path_from_text(c.path), names))) r.files.push_back(std::move(c));
      }
    }
  }
  confine(r, held);
  r.created_dirs = folders_to_create(held, r.files, data_dir, names);

  const fs::path undo_dir = program_folder("cache", "undo-" + random_hex(8));
  r.undo_dir = path_record_text(undo_dir);
  // The terminal's version of each file it changes goes to the undo folder first, as "<i>".
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    FileChange& c = r.files[i];
    if (!c.existed || !is_regular_nofollow(held, text::path_from_text(c.path))) continue;
    c.previous = PreviousContent::Undo;
    c.previous_copy = path_record_text(undo_dir / std::to_string(i));
  }
  r.held_folders = journal_folders(held);
  HeldJournal journal(journal_path(r.backup_id + "-" + random_hex(4)), r, recovery);
  // Undoes what was changed and throws `ec` with `head` and `tail`, saying between them whether the
  // terminal is as it was. A file the undo could not put back keeps the journal and the undo folder (the
  // next start finishes the undo) and is named.
  const auto fail = [&](ErrorKind kind, const std::string& tail) {
    const std::string head = "backup '" + r.backup_id + "' was not restored";
    const auto unrestored = undo_change(r, held, recovery);
    if (unrestored.empty()) {
      journal.ended();
      remove_journal_leftovers(r, held);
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
    held.make_folders(undo_dir, ec);
    if (ec) fail(kind_of(ec), "; " + os_error_text(ec) + ": " + text::path_text(undo_dir));
  }
  // The terminal's versions first, so that whatever happens next can be undone. Each is renamed into the
  // undo folder under the name the journal gives it: its bytes are on the disk already, and its name now
  // free takes the backup's copy without a file deleted in its place. Where the undo folder lies on
  // another volume (or a file cannot be renamed) it is copied beside that name instead; the copies are
  // flushed together and only then does each take its name (a copy not yet named is a file not yet
  // changed). The undo folder's names, and the terminal's folders whose files left, are on the disk before
  // the first backup copy takes a name in the terminal, with every folder that leads to them (the cache
  // folder may be new).
  {
    std::vector<std::pair<fs::path, fs::path>> made;  // (copy's name in the undo folder, the undo file)
    const auto drop_all = [&] {
      for (const auto& m : made) held.drop_copy(m.first, m.second);
    };
    FlushBatch copies, folders;
    bool by_rename = true;  // until the undo folder is found on another volume
    for (std::size_t i = 0; i < r.files.size(); ++i) {
      const FileChange& c = r.files[i];
      if (c.previous != PreviousContent::Undo) continue;
      std::error_code ec;
      try {
        const fs::path file = text::path_from_text(c.path);
        const fs::path undo = text::path_from_text(c.previous_copy);
        if (by_rename) {
          held.rename(file, undo, ec, false);
          if (!ec) {
            folders.add_folders_up_to(file, data_dir);
            continue;
          }
          by_rename = !is_other_volume(ec);
          ec.clear();
        }
        const fs::path copy = held.copy_beside(file, undo, ec);
        if (!ec) {
          made.emplace_back(copy, undo);
          copies.add_file(undo.parent_path() / copy);
        }
      } catch (const AppError& e) {
        drop_all();
        fail(e.kind(), "; " + e.text());
      }
      if (ec) {
        drop_all();
        fail(kind_of(ec), "; " + os_error_text(ec) + ": " + c.path);
      }
    }
    std::error_code ec = made.empty() ? std::error_code() : copies.flush();
    if (ec) drop_all();
    for (std::size_t i = 0; !ec && i < made.size(); ++i) {
      try {
        held.put_copy_in_place(made[i].first, made[i].second, ec);
      } catch (const AppError& e) {
        for (std::size_t k = i; k < made.size(); ++k) held.drop_copy(made[k].first, made[k].second);
        fail(e.kind(), "; " + e.text());
      }
      if (ec) {
        for (std::size_t k = i + 1; k < made.size(); ++k) held.drop_copy(made[k].first, made[k].second);
      }
    }
    if (!ec) {
      folders.add_folders_up_to(undo_dir / "0", data_root);
      ec = folders.flush();
    }
    if (ec) fail(kind_of(ec), "; " + os_error_text(ec) + ": " + text::path_text(undo_dir));
  }
  std::vector<JournalFailure> failed;
  try {
    failed = finish_files(r, held, recovery);
    // Every folder still is the one planned in before the roll-back counts as done.
    if (failed.empty()) held.verify();
  } catch (const AppError& e) {
    fail(e.kind(), "; " + e.text());
  }
  if (!failed.empty()) {
    std::string names;
    for (const auto& f : failed) {
      const fs::path rel = text::path_from_text(f.path).lexically_relative(deploy_path);
      names += (names.empty() ? "" : ", ") +
               (rel.empty() ? f.path : text::path_text(fs::path(rel.generic_string<fs::path::value_type>())));
    }
    // The same code as an uninstall's for the same file (one held open: permission denied).
    fail(kind_of(failed.front().ec), "; files not restored: " + names);
  }
  r.committed = true;
  try {
    journal.save(r);
  } catch (const AppError& e) {
    fail(e.kind(), "; " + e.text());
  }
  prune_folders_of(r, held);
  try {
    finish_library_change(r, {});
  } catch (...) {
    journal.keep_for_recovery();  // every file is in place: the next command names them in library.json
    throw;
  }
  // The undo copies are needed no more. Deleting them keeps the disk busy a while, so they go after the
  // reply: a committed roll-back never reads them again (its recovery finishes forward), and a folder a
  // kill leaves is swept at the next start.
  r.undo_dir.clear();
  remove_journal_leftovers(r, held);
  held.let_go(undo_dir);
  remove_owned_tree_later(undo_dir);
}

}  // namespace zrv
