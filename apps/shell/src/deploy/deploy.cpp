#include "deploy/deploy.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "util/time.hpp"
#include "deploy/terminal_journal.hpp"
#include "deploy/terminal_lock.hpp"
#include "error/app_error.hpp"
#include "core/log.hpp"
#include "util/text.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto.hpp"
#include "util/file_copy.hpp"
#include "util/file_identity.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "core/data_root.hpp"
#include "platform/held_folders.hpp"
#include "platform/links.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "zarvio_shell_lib::deploy";

AppError mapped(const std::error_code& ec, const fs::path& p) {
  return app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(p));
}

std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw mapped(ec, dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) throw mapped(ec, dir);
  // One folder's entries: their names alone differ, and a comparison of the whole texts is far quicker
  // than one of paths, component by component.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().native() < b.path().native();
  });
  return entries;
}

bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::string deployed_text(const fs::path& rel) {
#ifdef _WIN32
  std::string s = text::path_text(rel);  // an unpaired surrogate becomes U+FFFD
#else
  std::string s = text::utf8_lossy(rel.generic_string());
#endif
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::mutex g_hook_mu;
DeployFileHook g_hook;

void file_written(std::string_view deployed_path) {
  DeployFileHook hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(deployed_path);
}

// One entry of the stage as the deploy treats it, decided before anything is written.
struct PlannedEntry {
  fs::path rel;
  bool dir = false;
  bool existed = false;  // the destination was there before the deploy
  bool kept = false;     // a preserved file that exists: neither copied nor backed up
};

// `rel_dir` is `dir` relative to the stage's root; `new_dir` says the terminal has no such folder yet, so
// nothing below it either.
void plan_walk(HeldFolders& held, const fs::path& dir, const fs::path& rel_dir, bool new_dir, const fs::path& target,
               const std::unordered_set<std::string>& preserve, std::vector<PlannedEntry>& plan) {
  for (const auto& e : sorted_entries(dir)) {
    const fs::path rel = rel_dir / e.path().filename();
    if (rel_dir.empty() && rel == kInnerManifestName) continue;
    // The listing told each entry's type where the system gives it: no look at each file.
    std::error_code ec;
    const bool link = e.is_symlink(ec);
    const bool folder = !ec && !link && e.is_directory(ec);
    const bool file = !ec && !link && !folder && e.is_regular_file(ec);
    if (ec) throw mapped(ec, e.path());
    if (!folder && !file) continue;  // the unpacker writes no links
    const fs::path dest = target / rel;
    // The folders on the way were held before their contents: only the destination itself is left. A
    // folder there is held (a link of the trader's to one followed); a file that is a link is refused.
    PlannedEntry entry{rel, folder, !new_dir && held.is_there(dest), false};
    if (entry.existed && folder) held.hold(dest);
    if (entry.existed && !folder && held.is_link_or_junction(dest))
      throw AppError::path_refused("link", text::path_text(dest),
                                   "'" + text::path_text(dest) +
                                       "' is a link or junction; a file that is a link is never replaced or written "
                                       "through");
    if (!entry.dir) entry.kept = entry.existed && !preserve.empty() && preserve.contains(deployed_text(rel));
    plan.push_back(entry);
    if (entry.dir) plan_walk(held, e.path(), rel, !entry.existed, target, preserve, plan);
  }
}

// A file of the earlier version that the new one no longer has: backed up like a replaced file, then
// deleted, or given back the earlier version the earlier item had replaced (`original`, a backup copy).
struct DroppedFile {
  fs::path rel;
  fs::path original;
};

// Looks at every destination before anything is written, holding the target and each folder below it
// that is there (the trader's folder links followed); a file that is a link refuses the deploy here.
std::vector<PlannedEntry> plan_deploy(HeldFolders& held, const fs::path& stage, const fs::path& target,
                                      const std::unordered_set<std::string>& preserve) {
  std::vector<PlannedEntry> plan;
  plan_walk(held, stage, {}, !held.hold(target), target, preserve, plan);
  return plan;
}

// What the plan is going to change, as the journal and the undo need it: the earlier version of each
// file it replaces or removes lies in the backup.
ChangeJournalRecord journal_of(const std::vector<PlannedEntry>& plan, const std::vector<DroppedFile>& dropped,
                               const fs::path& data_dir, const fs::path& target, const fs::path& backup) {
  ChangeJournalRecord r;
  r.data_dir = path_record_text(data_dir);
  r.deploy_path = path_record_text(target);
  const auto replaced = [&](const fs::path& rel) {
    r.files.push_back(
        {path_record_text(target / rel), {}, true, PreviousContent::Backup, path_record_text(backup / rel)});
  };
  for (const auto& d : dropped) replaced(d.rel);
  for (const auto& e : plan) {
    if (e.dir && !e.existed) r.created_dirs.push_back(path_record_text(target / e.rel));
    if (!e.dir && !e.existed)
      r.files.push_back({path_record_text(target / e.rel), {}, false, PreviousContent::None, {}});
    if (!e.dir && e.existed && !e.kept) replaced(e.rel);
  }
  return r;
}

void back_up(HeldFolders& held, const fs::path& dest, const fs::path& copy) {
  std::error_code ec;
  held.make_folders(copy.parent_path(), ec);
  if (ec) throw mapped(ec, copy.parent_path());
  fs::path partial = copy;
  partial += std::string(kPartialCopySuffix);
  held.copy(dest, partial, ec);
  if (!ec) held.rename(partial, copy, ec);
  if (ec) {
    std::error_code ignored;
    held.remove_file(partial, ignored);
    // A full disk is the backup's, whose copy was being written.
    throw app_error_from_io_or(
        ErrorKind::DeployBackupFailed, ec,
        os_error_text(ec) + ": " + text::path_text(is_disk_full(ec) ? copy.parent_path() : dest));
  }
}

// Puts a stage file in place: by renaming it when the stage may be emptied and lies on the same volume
// (no second write of the bytes; the stage's files were flushed), else by a copy flushed before it takes
// its name.
void place_file(HeldFolders& held, const fs::path& from, const fs::path& dest, bool move, std::error_code& ec) {
  if (move) {
    held.move_in(from, dest, ec);
    if (!ec) return;
    ec.clear();
  }
  held.copy_in(from, dest, ec);
}

// A failure writing `file`: a full disk names the folder whose volume is full.
AppError write_failed(const std::error_code& ec, const fs::path& file) {
  return mapped(ec, is_disk_full(ec) ? file.parent_path() : file);
}

// Called in a handler: the error being handled, naming the files its undo could not put back yet.
[[noreturn]] void rethrow_naming_unrestored(const std::vector<std::string>& unrestored) {
  if (unrestored.empty()) throw;
  std::string names;
  for (const auto& f : unrestored) names += (names.empty() ? "" : ", ") + f;
  const std::string note = "; not put back yet (finished at the next start): " + names;
  try {
    throw;
  } catch (const AppError& e) {
    throw e.with_text(e.text() + note);
  } catch (const std::exception& e) {
    throw AppError(ErrorKind::SystemIo, e.what() + note);
  }
}

void flush_or_throw(FlushBatch& batch, const fs::path& what) {
  if (auto ec = batch.flush()) throw mapped(ec, what);
}

// Whether `rel` lies below the folder `dir`, both relative to the same root and built the same way.
bool is_below(const fs::path& rel, const fs::path& dir) {
  const auto& r = rel.native();
  const auto& d = dir.native();
  return r.size() > d.size() && r.compare(0, d.size(), d) == 0 && r[d.size()] == fs::path::preferred_separator;
}

// Moves a file the deploy replaces or removes into the backup by a rename: its bytes are on the disk
// already, only names change. False when the backup lies on another volume (nothing moved then).
bool move_to_backup(HeldFolders& held, const fs::path& dest, const fs::path& copy) {
  std::error_code ec;
  // Only a file: a folder or anything else where the package has a file fails the deploy.
  if (const auto type = held.type_of(dest, ec); !ec && type != fs::file_type::regular)
    ec = std::make_error_code(type == fs::file_type::directory ? std::errc::is_a_directory
                                                               : std::errc::operation_not_supported);
  if (ec)
    throw app_error_from_io_or(ErrorKind::DeployBackupFailed, ec, os_error_text(ec) + ": " + text::path_text(dest));
  held.make_folders(copy.parent_path(), ec);
  if (ec) throw mapped(ec, copy.parent_path());
  held.rename(dest, copy, ec);
  if (ec && is_other_volume(ec)) return false;
  if (ec)
    throw app_error_from_io_or(ErrorKind::DeployBackupFailed, ec, os_error_text(ec) + ": " + text::path_text(dest));
  return true;
}

// The files the deploy replaces or removes go to the backup by a rename each (copies, all made before
// the first file is replaced, when the backup lies on another volume). What is on the disk stays
// consistent at every point: the stage's files reach the disk before they take their names in the
// terminal; the backup's folders are flushed before the terminal's, so that a name the terminal lost is
// never lost from the backup too (a power cut before both leaves the terminal's old names); and the
// terminal's folders before the backup's metadata and library.json name them.
std::vector<std::string> run_plan(HeldFolders& held, const std::vector<PlannedEntry>& plan,
                                  const std::vector<DroppedFile>& dropped, const fs::path& stage,
                                  const fs::path& target, const fs::path& backup, bool move,
                                  const std::shared_future<std::error_code>& stage_flushed = {},
                                  const std::function<void()>& backed_up = {}) {
  std::vector<fs::path> leaving;  // replaced, then dropped
  for (const auto& e : plan) {
    if (!e.dir && !e.kept && e.existed) leaving.push_back(e.rel);
  }
  for (const auto& d : dropped) leaving.push_back(d.rel);

  FlushBatch batch;
  if (move && stage_flushed.valid()) {
    if (const auto ec = stage_flushed.get()) throw mapped(ec, stage);
  } else if (move) {
    for (const auto& e : plan) {
      if (!e.dir && !e.kept) batch.add_file(stage / e.rel);
    }
  }
  flush_or_throw(batch, stage);
  // The first rename tells whether the backup shares the terminal's volume.
  const bool by_rename = leaving.empty() || move_to_backup(held, target / leaving.front(), backup / leaving.front());
  FlushBatch backup_batch;
  std::size_t next = 0;  // the next of `leaving`
  // On another volume: each file as it was when copied. The user may save it while the deploy runs; a
  // file that changed since is copied again (the copy is flushed before it takes its name) right before it
  // is replaced, so the backup holds the version the terminal had at that moment.
  std::vector<std::optional<FileIdentity>> copied;
  const auto to_backup = [&] {
    const fs::path& rel = leaving[next++];
    if (!by_rename) {
      const auto now = held.file_identity(target / rel);
      if (now && now != copied[next - 1]) back_up(held, target / rel, backup / rel);
      return;
    }
    if (next > 1 && !move_to_backup(held, target / rel, backup / rel))
      throw AppError(ErrorKind::DeployBackupFailed,
                     "the backup's volume changed during the deploy: " + text::path_text(backup));
    backup_batch.add_file(backup / rel);
    backup_batch.add_folders_up_to(backup / rel, backup);
  };
  if (!by_rename) {
    for (const auto& rel : leaving) {
      back_up(held, target / rel, backup / rel);
      copied.push_back(held.file_identity(target / rel));
      batch.add_folders_up_to(backup / rel, backup);
    }
    flush_or_throw(batch, backup);
  }

  std::vector<std::string> deployed;
  std::unordered_set<fs::path::string_type> made;  // folders known to be there: most files share one
  // A folder new to the terminal goes in whole, by one rename of the stage's folder, when it can; else
  // (another volume, a file in it held open) file by file. Its files reached the disk with the stage's;
  // its folders are flushed with the target's.
  std::optional<fs::path> moved;  // the folder the walk is below
  for (const auto& e : plan) {
    const fs::path dest = target / e.rel;
    std::error_code ec;
    if (moved && !is_below(e.rel, *moved)) moved.reset();
    if (e.dir) {
      if (!moved && move && !e.existed) {
        // The stage is the job's own folder; the terminal's side goes through the held folder.
        held.move_in(stage / e.rel, dest, ec);
        if (!ec) moved = e.rel;
        ec.clear();
      }
      if (!moved) held.make_folders(dest, ec);
      if (ec) throw mapped(ec, dest);
      batch.add_folders_up_to(dest, target.parent_path());
      continue;
    }
    const std::string text = deployed_text(e.rel);
    if (e.kept) {
      deployed.push_back(text);
      continue;
    }
    if (e.existed) to_backup();
    if (!moved && !made.contains(dest.parent_path().native())) {
      held.make_folders(dest.parent_path(), ec);
      if (ec) throw mapped(ec, dest.parent_path());
      made.insert(dest.parent_path().native());
    }
    if (!moved) place_file(held, stage / e.rel, dest, move, ec);
    if (ec) throw write_failed(ec, dest);
    batch.add_folders_up_to(dest, target.parent_path());
    deployed.push_back(text);
    file_written(text);
  }
  std::vector<std::string> deleted;
  for (const auto& d : dropped) {
    const fs::path dest = target / d.rel;
    std::error_code ec;
    to_backup();
    if (!d.original.empty()) held.copy(d.original, dest, ec);
    else if (!by_rename) held.remove_file(dest, ec);
    if (d.original.empty()) deleted.push_back(deployed_text(d.rel));
    if (ec) throw write_failed(ec, dest);
    batch.add_folders_up_to(dest, target.parent_path());
  }
  // Every file that leaves is in the backup now, as it was when it left.
  if (backed_up) backed_up();
  flush_or_throw(backup_batch, backup);
  prune_empty_dirs(held, target, deleted);
  flush_or_throw(batch, target);
  return deployed;
}

// What the deploy wrote, as verification and the next change compare it with what the terminal holds.
std::vector<DeployedFileSum> sums_of(HeldFolders& held, const std::vector<PlannedEntry>& plan, const fs::path& target,
                                     const UnpackedFiles& unpacked) {
  std::vector<DeployedFileSum> sums;
  for (const auto& e : plan) {
    if (e.dir || e.kept) continue;
    if (const auto it = unpacked.find(unpacked_file_key(e.rel)); it != unpacked.end()) {
      sums.push_back({deployed_text(e.rel), it->second.size, it->second.sha256});
      continue;
    }
    const auto d = held.digest(target / e.rel);
    if (!d) throw mapped(std::make_error_code(std::errc::io_error), target / e.rel);
    sums.push_back({deployed_text(e.rel), d->size, d->sha256});
  }
  return sums;
}

// The earlier version's files that the deploy replaced or removed and that the user had edited (their
// content is not what the earlier version wrote). Asked of the copies in the backup once the deploy is
// done: each holds the file as it was when it was replaced, an edit saved while the deploy ran included.
std::vector<std::string> edits_in_backup(HeldFolders& held, const std::vector<PlannedEntry>& plan,
                                         const std::vector<DroppedFile>& dropped,
                                         const std::optional<LibraryItem>& previous, const fs::path& target,
                                         const fs::path& backup, NameCase names) {
  std::vector<std::string> out;
  if (!previous || !previous->file_sums) return out;
  std::map<std::string, fs::path> copies;  // by the key of the terminal's file
  for (const auto& e : plan) {
    if (!e.dir && e.existed && !e.kept) copies.emplace(deployed_file_key(target / e.rel, names), backup / e.rel);
  }
  for (const auto& d : dropped) copies.emplace(deployed_file_key(target / d.rel, names), backup / d.rel);
  const fs::path previous_path = text::path_from_text(previous->deploy_path);
  for (const auto& sum : *previous->file_sums) {
    if (!is_contained_relative_path(sum.path)) continue;
    const auto it = copies.find(deployed_file_key(join_deployed(previous_path, sum.path), names));
    if (it != copies.end() && !content_matches(held, it->second, sum)) out.push_back(sum.path);
  }
  return out;
}

// The earlier version's files that the new one does not deploy, and that are the item's alone: they go
// with the update (a roll-back brings them back from its backup). One the user has edited stays in the
// terminal, the user's from now on (`edited`), so that no prune of a backup can take the edit.
struct DroppedFiles {
  std::vector<DroppedFile> going;
  std::vector<std::string> edited;  // as the earlier record lists them
};

DroppedFiles dropped_files(HeldFolders& held, const std::vector<PlannedEntry>& plan,
                           const std::optional<LibraryItem>& previous, const LibraryIndex& index,
                           const fs::path& data_dir, const fs::path& target, NameCase names) {
  DroppedFiles out;
  if (!previous || !is_same_deploy_folder(text::path_from_text(previous->deploy_path), target, names)) return out;
  std::set<std::string> deploying;
  for (const auto& e : plan) {
    if (!e.dir) deploying.insert(deployed_file_key(target / e.rel, names));
  }
  const RecordsByFile others(index, previous->indicator_id, previous->terminal_id, names);
  // What the earlier record says of each of its files, by the path as it lists them.
  const std::unordered_set<std::string_view> kept(previous->kept_files.begin(), previous->kept_files.end());
  std::unordered_map<std::string_view, const DeployedFileSum*> sums;  // the first where two name one path
  if (previous->file_sums) {
    for (const auto& sum : *previous->file_sums) sums.emplace(sum.path, &sum);
  }
  std::unordered_map<std::string_view, std::vector<const ReplacedFile*>> replaced;
  for (const auto& r : previous->replaced_files) replaced[r.path].push_back(&r);
  for (const auto& rel : previous->deployed_files) {
    if (!is_contained_relative_path(rel) || kept.contains(rel)) continue;
    const fs::path dest = join_deployed(target, rel);
    const std::string key = deployed_file_key(dest, names);
    if (deploying.count(key) || others.any_at(dest)) continue;
    // Its folder held as the trader's links lead to it; a file that is a link is no file of the item's.
    if (!held.hold(dest.parent_path()) || !held.is_regular_file(dest)) continue;
    if (const auto sum = sums.find(rel); sum != sums.end() && !content_matches(held, dest, *sum->second)) {
      out.edited.push_back(rel);
      continue;
    }
    DroppedFile d{dest.lexically_relative(target), {}};
    if (const auto notes = replaced.find(rel); notes != replaced.end()) {
      for (const ReplacedFile* r : notes->second) {
        if (!is_plain_name(r->backup_id)) continue;
        const fs::path original = join_deployed(backups_dir() / text::path_from_text(r->backup_id), rel);
        if (held.is_regular_file(original)) d.original = original;
      }
    }
    out.going.push_back(std::move(d));
  }
  return out;
}

// What the new record owns of what it deployed. A file kept in place that was not the item's own stays
// the user's (or another item's); a file it replaces for the first time keeps its earlier version in this
// deploy's backup, and the item whose version that was; a file the earlier version already replaced
// keeps the earlier version's note.
void note_ownership(LibraryItem& item, const std::vector<PlannedEntry>& plan,
                    const std::optional<LibraryItem>& previous, const LibraryIndex& index, const fs::path& target,
                    const std::string& backup_id, NameCase names) {
  const RecordsByFile others(index, item.indicator_id, item.terminal_id, names);
  const bool same_folder =
      previous && is_same_deploy_folder(text::path_from_text(previous->deploy_path), target, names);
  // The earlier version's files, kept files and notes, each by its key once.
  std::unordered_set<std::string> previous_files, previous_kept;
  std::unordered_map<std::string, const ReplacedFile*> previous_notes;
  if (same_folder) {
    previous_files = deployed_file_keys(previous->deployed_files, target, names);
    previous_kept = deployed_file_keys(previous->kept_files, target, names);
    previous_notes = replaced_files_by_key(*previous, names);
  }
  for (const auto& e : plan) {
    if (e.dir || !e.existed) continue;
    const std::string rel = deployed_text(e.rel);
    // The earlier version's file, also where the new one spells its name in other letter case.
    const std::string key = deployed_file_key(target / e.rel, names);
    const bool was_ours = previous_files.contains(key) && !previous_kept.contains(key);
    if (e.kept) {
      if (!was_ours) item.kept_files.push_back(rel);
      continue;
    }
    if (was_ours) {
      if (const auto r = previous_notes.find(key); r != previous_notes.end()) item.replaced_files.push_back(*r->second);
      continue;
    }
    std::string owner;
    if (const auto listed = others.at(target / e.rel); !listed.empty()) owner = listed.back().item->indicator_id;
    item.replaced_files.push_back(ReplacedFile{rel, backup_id, owner});
  }
}

// The part of the earlier record that the new one no longer lists: files the update left in place for
// another record, or dropped.
LibraryItem no_longer_listed(const LibraryItem& previous, const LibraryItem& item, NameCase names) {
  std::set<std::string> listed;
  const fs::path path = text::path_from_text(item.deploy_path);
  for (const auto& rel : item.deployed_files) {
    if (is_contained_relative_path(rel)) listed.insert(deployed_file_key(join_deployed(path, rel), names));
  }
  LibraryItem out = previous;
  const fs::path previous_path = text::path_from_text(previous.deploy_path);
  std::erase_if(out.deployed_files, [&](const std::string& rel) {
    return !is_contained_relative_path(rel) ||
           listed.count(deployed_file_key(join_deployed(previous_path, rel), names));
  });
  return out;
}

}  // namespace

std::optional<std::string> path_as_str(const fs::path& p) {
  if (!text::path_is_unicode(p)) return std::nullopt;
  return text::path_text(p);
}

DeployFileHook set_deploy_file_hook(DeployFileHook fn) {
  std::lock_guard lk(g_hook_mu);
  std::swap(g_hook, fn);
  return fn;
}

std::error_code flush_stage_files(const fs::path& stage) {
  FlushBatch batch;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_symlink(type_ec) && it->is_regular_file(type_ec)) batch.add_file(it->path());
  }
  const std::error_code flushed = batch.flush();
  return ec ? ec : flushed;
}

std::vector<std::string> deploy_with_backup(const fs::path& stage, const fs::path& target, const fs::path& backup,
                                            const std::vector<std::string>& preserve, const ChangeRecovery& recovery) {
  const std::unordered_set<std::string> set(preserve.begin(), preserve.end());
  const bool target_existed = exists_nofollow(target);
  {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (!ec) fs::create_directories(backup, ec);
    if (ec) throw mapped(ec, target);
  }
  std::optional<std::vector<PlannedEntry>> plan;
  std::optional<ChangeJournalRecord> record;
  try {
    HeldFolders held(target, {backup});
    plan = plan_deploy(held, stage, target, set);
    record = journal_of(*plan, {}, target, target, backup);
    try {
      auto deployed = run_plan(held, *plan, {}, stage, target, backup, false);
      held.verify();
      return deployed;
    } catch (...) {
      undo_change(*record, held, recovery);
      throw;
    }
  } catch (...) {
    std::error_code ec;
    if (!target_existed && fs::is_empty(target, ec)) fs::remove(target, ec);
    throw;
  }
}

std::vector<DeployType> derive_deploy_types(const PackageInnerManifest& inner,
                                            const std::vector<std::string>& deployed) {
  std::set<DeployType> set;
  if (!inner.deploy_types.empty()) {
    set.insert(inner.deploy_types.begin(), inner.deploy_types.end());
  } else if (!inner.assets.empty()) {
    for (const auto& a : inner.assets) set.insert(a.type);
  } else {
    // A type is told by the folders a file lies in: one file of each folder is enough.
    std::unordered_set<std::string_view> folders;
    for (const auto& p : deployed) {
      const auto slash = p.find_last_of("/\\");
      if (slash == std::string::npos || !folders.insert(std::string_view(p).substr(0, slash)).second) continue;
      for (const std::string& candidate : {p, "MQL4/" + p, "MQL5/" + p}) {
        for (DeployType t : kDeployOrder) {
          if (t != DeployType::Other && asset_path_matches_type(t, candidate)) {
            set.insert(t);
            break;
          }
        }
      }
    }
  }
  return deploy_types_in_order(set);
}

std::optional<LibraryItem> find_previous_library_item(const std::optional<LibraryIndex>& index,
                                                      std::string_view indicator_id, std::string_view terminal_id) {
  if (!index) return std::nullopt;
  for (const auto& item : index->items) {
    if (item.indicator_id == indicator_id && item.terminal_id == terminal_id) return item;
  }
  return std::nullopt;
}

void upsert_library_item(const LibraryItem& item) {
  update_library_index([&](LibraryIndex& index) {
    put_library_item(index, item);
    index.version = 1;
  });
}

DeploymentOutcome deploy_package_with_backup(const PackageDeployment& d, std::chrono::system_clock::time_point now,
                                             ChangeRecovery& recovery) {
  const fs::path target = d.data_dir / text::path_from_text(d.extract_to);
  if (!path_lies_within(target, d.data_dir))
    throw AppError::path_refused("outside", text::path_text(target),
                                 "extract folder '" + d.extract_to + "' is outside the data folder");
  check_package_assets(d.inner.assets);
  bool waited = false;
  const TerminalChangeLock lock(d.data_dir, "install of '" + d.indicator_id + "'", [&](std::string_view running) {
    waited = true;
    if (d.on_wait) d.on_wait(running);
  });
  if (waited && d.after_wait) d.after_wait();
  // The folders the deploy acts in, held from here to its end: the data folder, the target and each
  // folder below it that is there (through the trader's links), and the program's backups.
  const auto held_folders = folders_of_change(d.data_dir, data_root_dir());
  HeldFolders& held = *held_folders;
  {
    std::error_code ec;
    held.hold(target);
    held.make_folders(target, ec);
    if (ec) throw mapped(ec, target);
  }

  // The item as it stands now: the backup names its version, and the journal tells a deploy that was cut
  // short from one that stored its item. A library.json that cannot be read fails the install here,
  // before anything is written (the record could not be stored anyway).
  const LibraryIndex index = load_library_index();
  const auto previous = find_previous_library_item(index, d.indicator_id, d.terminal_id);
  if (previous) refuse_broken_record(*previous);
  const std::unordered_set<std::string> preserve(d.inner.preserve_files.begin(), d.inner.preserve_files.end());
  const auto plan = plan_deploy(held, d.stage, target, preserve);
  const NameCase names = name_case_of(d.data_dir);
  const DroppedFiles leaving = dropped_files(held, plan, previous, index, d.data_dir, target, names);
  const std::vector<DroppedFile>& dropped = leaving.going;
  const std::vector<std::string>& edited_dropped = leaving.edited;

  DeploymentOutcome out;
  out.backup_dir = create_backup_folder(d.indicator_id, d.terminal_id, now);
  held.hold(out.backup_dir);
  ChangeJournalRecord record = journal_of(plan, dropped, d.data_dir, target, out.backup_dir);
  record.held_folders = journal_folders(held);
  record.kind = previous ? ChangeKind::Update : ChangeKind::Install;
  record.indicator_id = d.indicator_id;
  record.terminal_id = d.terminal_id;
  record.item_before = previous;
  record.backup_id = path_as_str(out.backup_dir.filename()).value_or(std::string());
  // Undoes the deploy; the backup then describes no deployment, so it loses its metadata (which is never
  // copied back), and goes when it holds no copy.
  std::optional<HeldJournal> journal;
  // A file that could not be put back keeps the journal (and the backup's copies): the next start, or
  // the next change of a terminal, finishes the undo.
  const auto put_back = [&] {
    auto failed = undo_change(record, held, recovery);
    if (!failed.empty()) journal->keep_for_recovery();
    else journal->ended();
    try {
      std::error_code ec;
      held.remove_file(out.backup_dir / kBackupMetaName, ec);
      if (failed.empty()) {
        held.let_go(out.backup_dir);
        remove_backup_if_no_files(out.backup_dir);
      }
    } catch (const AppError& e) {
      // The backup stays as it is; its journal, or the next look at the backups, deals with it.
      log_warn(kLogTarget, "[ZRV] backup of an undone change left as it was: " + e.text());
    }
    return failed;
  };
  try {
    journal.emplace(fs::path(out.backup_dir).concat(kJournalSuffix), record, recovery);
  } catch (...) {
    held.let_go(out.backup_dir);
    remove_backup_if_no_files(out.backup_dir);
    throw;
  }

  std::vector<std::string> deployed;
  std::vector<DeployedFileSum> sums;
  // The backup's copies are read for the user's edits while the deploy waits for the disk at its end.
  const auto look_for_edits = [&] {
    return edits_in_backup(held, plan, dropped, previous, target, out.backup_dir, names);
  };
  std::future<std::vector<std::string>> edits;
  const auto backed_up = [&] {
    if (!previous || !previous->file_sums) return;
    try {
      edits = std::async(std::launch::async, look_for_edits);
    } catch (const std::system_error&) {
      // no thread: looked for after the deploy
    }
  };
  try {
    deployed =
        run_plan(held, plan, dropped, d.stage, target, out.backup_dir, d.stage_disposable, d.stage_flushed, backed_up);
    sums = sums_of(held, plan, target, d.unpacked);
  } catch (...) {
    if (edits.valid()) edits.wait();  // it reads the backup, which the undo takes back
    rethrow_naming_unrestored(put_back());
  }
  if (auto edited = edits.valid() ? edits.get() : look_for_edits(); !edited.empty())
    out.kept_edits = KeptEdits{record.backup_id, std::move(edited)};
  if (!edited_dropped.empty()) {
    log_info(kLogTarget, "[ZRV] update of '" + d.indicator_id + "': " + std::to_string(edited_dropped.size()) +
                             " file(s) the new version no longer has stay in the terminal, edited by the user (" +
                             edited_dropped.front() + (edited_dropped.size() > 1 ? ", ..." : "") + ")");
    out.left_edited = edited_dropped;
  }
  const auto types = derive_deploy_types(d.inner, deployed);

  BackupEntry& b = out.backup;
  b.id = path_as_str(out.backup_dir.filename()).value_or(std::string());
  b.indicator_id = d.indicator_id;
  b.terminal_id = d.terminal_id;
  if (previous) {
    b.previous_version = previous->version;
    b.previous_version_code = previous->version_code;
  }
  b.deployed_version = d.version;
  b.deployed_version_code = d.version_code;
  b.created_at = rfc3339_utc(std::chrono::system_clock::now());
  try {
    b.size_bytes = dir_size(out.backup_dir);
  } catch (const fs::filesystem_error&) {
    b.size_bytes = 0;
  }
  b.deploy_path = text::path_text(target);
  b.files = deployed;
  b.has_metadata = true;
  b.copies = backup_copies(out.backup_dir);
  b.previous_item = previous;
  // The files are in place: a missing metadata file only keeps this backup out of roll-backs.
  if (auto ec = try_atomic_write_file(out.backup_dir / kBackupMetaName, write_backup_meta(b))) {
    log_warn(kLogTarget, "[ZRV] backup metadata not written: " + os_error_text(ec));
    b.has_metadata = false;
  }

  LibraryItem& item = out.item;
  item.id = d.indicator_id + "-" + d.terminal_id + "-" + d.version;
  item.indicator_id = d.indicator_id;
  item.version = d.version;
  item.version_code = d.version_code;
  item.terminal_id = d.terminal_id;
  item.deploy_path = path_record_text(target);
  item.deployed_files = deployed;
  item.installed_at = rfc3339_utc(std::chrono::system_clock::now());
  item.size_bytes = d.package_size;
  item.sha256_zip = d.package_sha256;
  item.deploy_types = types;
  note_ownership(item, plan, previous, index, target, b.id, names);
  item.file_sums = std::move(sums);
  try {
    // The files are where the record will say only if every folder still is the one planned in.
    held.verify();
    update_library_index([&](LibraryIndex& current) {
      put_library_item(current, item);
      current.version = 1;
      if (previous) hand_over_replaced_notes(current, no_longer_listed(*previous, item, names), names);
    });
  } catch (...) {
    // The terminal must not hold files that library.json does not know about: put the data folder back.
    rethrow_naming_unrestored(put_back());
  }
  return out;
}

}  // namespace zrv
