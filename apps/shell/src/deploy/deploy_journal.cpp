/*
 * Settles deploys that were cut short, using the journal each one leaves beside its backup folder.
 * A running deploy holds its journal through an object whose lifetime registers the file name in a
 * process-wide set and removes the file at the end. Recovery lists the journals nobody holds,
 * compares each with the library index, and then either drops the journal or puts the files back
 * and restores the index entry. The journal goes last, so an interrupted recovery can be repeated
 * from the start. One mutex guards the held sets and stays locked while a deploy journal is being
 * handled. Start-up clean-up runs recovery first, then clears leftover temporary files and stage
 * folders.
 */
#include "deploy/deploy_journal.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "deploy/backup.hpp"
#include "deploy/change_journal.hpp"
#include "deploy/terminal_lock.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "core/log.hpp"
#include "platform/links.hpp"
#include "util/text.hpp"
#include "util/atomic_file.hpp"
#include "util/c_file.hpp"
#include "util/file_copy.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"

namespace zrv {
namespace fs = std::filesystem;

const record::Schema& record_schema(record::Tag<DeployJournalRecord>) {
  using T = DeployJournalRecord;
  // The quoted names are the keys on disk. A journal that no longer parses is removed without a
  // roll-back, so renaming a key would give up journals already written by an earlier run.
  static const record::Schema s{"DeployJournalRecord",
                                {
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::backup_id>("backupId"),
                                    record::required<&T::data_dir>("dataDir"),
                                    record::required<&T::deploy_path>("deployPath"),
                                    record::required<&T::replaced_files>("replacedFiles"),
                                    record::required<&T::created_files>("createdFiles"),
                                    record::required<&T::created_dirs>("createdDirs"),
                                    record::optional<&T::previous>("previous"),
                                }};
  return s;
}

namespace {

constexpr std::string_view kLogTarget = "zarvio_shell_lib::deploy";
constexpr std::string_view kJournalSuffix = ".deploying";

// What this process holds, by file name (journal and stage names are unique, however the data folder is
// spelled). Recovery keeps the lock while it handles a journal, and a job takes it to hold its journal
// before writing it, so a journal is never rolled back while its job runs.
std::mutex g_held_mu;
std::set<fs::path> g_held_journals;
std::set<fs::path> g_held_stages;

// Takes g_held_mu itself, so it must not be called with that mutex already locked. The set keeps
// one entry per file name: after two holds of the same name, the first let_go releases it.
void hold(std::set<fs::path>& held, const fs::path& p) {
  std::lock_guard lk(g_held_mu);
  held.insert(p.filename());
}

void let_go(std::set<fs::path>& held, const fs::path& p) {
  std::lock_guard lk(g_held_mu);
  held.erase(p.filename());
}

// Takes no lock: the caller must already have g_held_mu, and keep it for as long as it acts on the
// answer.
bool is_held(const std::set<fs::path>& held, const fs::path& p) { return held.count(p.filename()) > 0; }

// The name must be longer than the suffix: "b1.deploying" passes, a bare ".deploying" does not,
// since it would belong to no backup folder.
bool is_journal_name(const fs::path& name) {
  const fs::path::string_type& s = name.native();
  const fs::path::string_type tail = fs::path(kJournalSuffix).native();
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The files of `item` whose size is not the one its record keeps (missing ones too).
std::vector<std::string> files_not_as_recorded(const LibraryItem& item) {
  std::vector<std::string> out;
  // An item without recorded sizes yields an empty list, which recover_one reads as a complete
  // deploy.
  if (!item.file_sums) return out;
  const fs::path deploy_path = text::path_from_text(item.deploy_path);
  for (const auto& sum : *item.file_sums) {
    if (!is_contained_relative_path(sum.path)) continue;
    std::error_code ec;
    const auto size = fs::file_size(join_deployed(deploy_path, sum.path), ec);
    // Only sizes are compared, not contents. A file recorded with 1000 bytes that now has 0 is
    // listed, and so is one whose size cannot be read.
    if (ec || size != sum.size_bytes) out.push_back(sum.path);
  }
  return out;
}

// Runs with g_held_mu locked by the caller, so nothing called from here may create or destroy a
// held journal or stage folder: that would deadlock. The journal is removed once the deploy proves
// complete or is fully undone, and also when it cannot be parsed. It stays when the library index
// cannot be read or written or a file could not be put back.
void recover_one(const fs::path& data_dir, const fs::path& journal) {
  std::error_code read_ec;
  const std::string journal_bytes = read_regular_file(journal, kJournalMaxBytes, read_ec);
  if (read_ec == std::errc::no_such_file_or_directory) return;  // finished meanwhile
  std::error_code ec;
  DeployJournalRecord r;
  try {
    r = record::read_text<DeployJournalRecord>(journal_bytes);
  } catch (const record::RecordError& e) {
    log_warn(kLogTarget,
             "[ZRV] unreadable deploy journal " + text::path_text(journal.filename()) + " removed: " + e.what());
    fs::remove(journal, ec);
    return;
  }

  // The job may have lived long enough to store its item: then its files are the ones library.json names.
  std::optional<LibraryItem> current;
  // Without the index a finished deploy cannot be told from an unfinished one, so on failure no
  // file is touched.
  try {
    for (auto& item : load_library_index_in(data_dir).items) {
      if (item.indicator_id == r.indicator_id && item.terminal_id == r.terminal_id) {
        current = std::move(item);
        break;
      }
    }
  } catch (const AppError& e) {
    log_warn(kLogTarget,
             "[ZRV] unfinished install of '" + r.indicator_id + "' left for later: " + app_error_message(e));
    return;
  }
  // Its files are checked against the sizes the record keeps: a power cut can leave the record while
  // files it names lost their bytes. Such a deploy is undone, its record with it.
  bool undo_record = false;
  // The index differs from `previous` only once the new item was stored. If an update from 1.0 to
  // 1.1 was cut short early, the index still holds the 1.0 item, equal to `previous`, and the
  // files are rolled back. After a completed first install `previous` is empty and an item exists,
  // so they differ and only the sizes remain to be checked.
  if (current && current != r.previous) {
    const auto lost = files_not_as_recorded(*current);
    if (lost.empty()) {
      fs::remove(journal, ec);
      return;
    }
    log_warn(kLogTarget, "[ZRV] an install of '" + r.indicator_id + "' left files that are not as recorded (" +
                             lost.front() + (lost.size() > 1 ? ", ..." : "") + "): it is undone");
    undo_record = true;
  }

  // The id is joined to a path only when it is a plain name. Otherwise the empty path makes
  // roll_back_deploy report every replaced file as failed, and the journal then stays.
  const fs::path backup =
      is_plain_name(r.backup_id) ? data_dir / "backups" / text::path_from_text(r.backup_id) : fs::path();
  const auto failed = roll_back_deploy(r, backup);
  // The index is corrected only after all files are back, so it never names the earlier item while
  // files of the new one remain. If this update fails, the journal stays and the next call repeats
  // the file step too, which works because the backup copies are still there.
  if (failed.empty() && undo_record) {
    try {
      update_library_index([&](LibraryIndex& index) {
        std::erase_if(index.items, [&](const LibraryItem& i) {
          return i.indicator_id == r.indicator_id && i.terminal_id == r.terminal_id;
        });
        // Without a previous item the pair simply disappears from the index, as before a first
        // install.
        if (r.previous) index.items.push_back(*r.previous);
      });
    } catch (const AppError& e) {
      log_warn(kLogTarget,
               "[ZRV] unfinished install of '" + r.indicator_id + "' left for later: " + app_error_message(e));
      return;
    }
  }
  if (!failed.empty()) {
    // The journal stays until every file is back: the next start tries again.
    std::string text =
        "[ZRV] an install of '" + r.indicator_id + "' that was cut short is not undone yet; not put back:";
    for (const auto& f : failed) text += " " + f;
    log_warn(kLogTarget, text);
    return;
  }
  {
    // Half-made copies beside the files it wrote or kept copies of.
    std::vector<fs::path> written;
    const fs::path target = text::path_from_text(r.deploy_path);
    for (const auto* list : {&r.replaced_files, &r.created_files}) {
      for (const auto& rel : *list) {
        if (!is_contained_relative_path(rel)) continue;
        written.push_back(join_deployed(target, rel));
        if (!backup.empty()) {
          fs::path partial = join_deployed(backup, rel);
          partial += std::string(kPartialCopySuffix);
          written.push_back(partial);
        }
      }
    }
    remove_copy_leftovers(written);
  }
  if (!backup.empty()) {
    // The backup describes no deployment any more; half-made copies are of no use.
    fs::remove(backup / kBackupMetaName, ec);
    for (const auto& rel : r.replaced_files) {
      fs::path partial = join_deployed(backup, rel);
      partial += std::string(kPartialCopySuffix);
      remove_owned_file(partial, ec);
    }
    remove_backup_if_no_files(backup);
  }
  // Last on purpose: if the process ends before this line, the next recovery finds the journal and
  // goes through the same steps again.
  fs::remove(journal, ec);
  log_warn(kLogTarget, "[ZRV] an install of '" + r.indicator_id + "' into " + r.deploy_path +
                           " was cut short; rolled back from backup '" + r.backup_id + "'");
}

}  // namespace

// The suffix is appended to the folder's own name, so "backups/b1" gives "backups/b1.deploying".
// With a trailing separator the journal would land inside the folder instead, so pass the path
// without one.
fs::path deploy_journal_path(const fs::path& backup_dir) {
  fs::path p = backup_dir;
  p += std::string(kJournalSuffix);
  return p;
}

// Carries on after a failure so that as much as possible is put back in one pass, and can be run
// again on a half-restored folder. Paths that would leave the deploy folder are skipped without
// being reported. Created files go before created folders, because a folder is removed only when
// empty.
std::vector<std::string> roll_back_deploy(const DeployJournalRecord& r, const fs::path& backup_dir) {
  std::vector<std::string> failed;
  const fs::path target = text::path_from_text(r.deploy_path);
  const fs::path data_dir = text::path_from_text(r.data_dir);
  // The journal goes once this returns: what was put back and removed is on the disk by then.
  FlushBatch batch;
  for (const auto& rel : r.replaced_files) {
    if (!is_contained_relative_path(rel)) continue;
    if (backup_dir.empty()) {
      failed.push_back(rel);
      continue;
    }
    const fs::path copy = join_deployed(backup_dir, rel);
    std::error_code ec;
    // The link itself is examined, not its target, so a link in place of a backup copy is passed
    // over like a missing copy.
    if (fs::symlink_status(copy, ec).type() != fs::file_type::regular) continue;  // not overwritten yet
    const fs::path dest = join_deployed(target, rel);
    if (link_on_the_way(data_dir, dest)) {
      failed.push_back(rel);
      continue;
    }
    fs::create_directories(dest.parent_path(), ec);  // an update that dropped the file pruned its folder
    copy_file_replacing(copy, dest, ec);
    if (ec) failed.push_back(rel);
    else batch.add_folders_up_to(dest, target);
  }
  for (const auto& rel : r.created_files) {
    if (!is_contained_relative_path(rel)) continue;
    const fs::path dest = join_deployed(target, rel);
    std::error_code ec;
    const auto type = fs::symlink_status(dest, ec).type();
    if (type == fs::file_type::not_found) continue;
    if (type == fs::file_type::regular && !link_on_the_way(data_dir, dest)) remove_owned_file(dest, ec);
    // Success is judged by looking again, not by the error code: whatever still occupies the path
    // counts as failed, be it a folder, a link or a file that could not be deleted.
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) failed.push_back(rel);
    else batch.add_folder(dest.parent_path());
  }
  // Parents are recorded first, so the reverse order empties them: for "A", "A/B" the folder "A/B"
  // goes first and leaves "A" empty. A folder that still holds other files stays and is not
  // reported as failed.
  for (auto it = r.created_dirs.rbegin(); it != r.created_dirs.rend(); ++it) {
    if (!is_contained_relative_path(*it)) continue;
    const fs::path dir = join_deployed(target, *it);
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() == fs::file_type::directory && fs::is_empty(dir, ec) && !ec &&
        !link_on_the_way(data_dir, dir)) {
      fs::remove(dir, ec);
      batch.add_folder(dir.parent_path());
    }
  }
  if (auto ec = batch.flush()) log_warn(kLogTarget, "[ZRV] a put-back not flushed to the disk: " + os_error_text(ec));
  return failed;
}

namespace {
// Runs while the delegating constructor's argument is evaluated, so text that is not valid UTF-8
// throws before anything is held or written.
std::string checked_journal_text(const DeployJournalRecord& record) {
  std::string text = record::write_compact(record);
  if (!text::is_valid_utf8(text)) throw app_error_from_json("path contains invalid UTF-8 characters");
  return text;
}
}  // namespace

HeldDeployJournal::HeldDeployJournal(fs::path path, const DeployJournalRecord& record)
    : HeldDeployJournal(std::move(path), checked_journal_text(record)) {}

HeldDeployJournal::HeldDeployJournal(fs::path path, std::string_view text) : path_(std::move(path)) {
  // Held before the file exists: in the other order, recovery on another thread could find the new
  // journal unheld and roll back a running deploy. When the write fails the name is released by
  // hand, since the destructor does not run for an object whose constructor threw.
  hold(g_held_journals, path_);
  if (auto ec = try_atomic_write_file(path_, text)) {
    let_go(g_held_journals, path_);
    throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(path_));
  }
}

void HeldDeployJournal::rewrite(std::string_view text) {
  if (auto ec = try_atomic_write_file(path_, text))
    throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(path_));
}

// The file is removed before the name is released, so recovery cannot see it unheld in between.
// This also runs while an exception unwinds: a deploy that failed must be undone by then, or
// keep_for_recovery called, or its record is lost.
HeldDeployJournal::~HeldDeployJournal() {
  std::error_code ec;
  if (!keep_) fs::remove(path_, ec);
  let_go(g_held_journals, path_);
}

// Only registers the name; creating and deleting the folder is left to the caller.
HeldStageFolder::HeldStageFolder(fs::path dir) : dir_(std::move(dir)) { hold(g_held_stages, dir_); }

HeldStageFolder::~HeldStageFolder() { let_go(g_held_stages, dir_); }

void recover_unfinished_deploys(const fs::path& data_dir) {
  try {
    const fs::path backups = data_dir / "backups";
    // A journal's roll-back deletes and replaces files: never read from a folder elsewhere.
    refuse_link_on_the_way(data_dir, backups);
    // Used twice: first without the terminals lock, so that the usual case of no journals costs
    // only a listing, then again under it, because the first list may be out of date by then.
    // Sorting gives a fixed order, which directory iteration does not.
    const auto journals_left = [&] {
      std::error_code ec;
      std::vector<fs::path> journals;
      std::lock_guard lk(g_held_mu);
      for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        const fs::path name = it->path().filename();
        if (it->symlink_status(tec).type() == fs::file_type::regular &&
            (is_journal_name(name) || is_change_journal_name(name)) && !is_held(g_held_journals, it->path()))
          journals.push_back(it->path());
      }
      std::sort(journals.begin(), journals.end());
      return journals;
    };
    if (journals_left().empty()) return;
    // What an ended process left is finished or undone while no terminal changes (a change of this
    // process that already holds a lock recovers in its own stead).
    std::optional<AllTerminalsLock> all;
    if (!this_thread_changes_terminals()) all.emplace("recovery of unfinished changes");
    for (const auto& journal : journals_left()) {
      if (is_change_journal_name(journal.filename())) {
        recover_change_journal(data_dir, journal);
        continue;
      }
      // A job may have taken this journal since the listing, so it is checked again, and the mutex
      // is kept until recover_one returns. It is released between journals.
      std::lock_guard lk(g_held_mu);
      if (is_held(g_held_journals, journal)) continue;
      recover_one(data_dir, journal);
    }
  } catch (const std::exception& e) {
    log_warn(kLogTarget, std::string("[ZRV] unfinished installs could not be rolled back: ") + e.what());
  }
}

void recover_unfinished_deploys() {
  fs::path root;
  try {
    root = data_root_dir();
  } catch (const AppError&) {
    return;  // the command that follows reports it
  }
  recover_unfinished_deploys(root);
}

namespace {

// "<name>.tmp-<random>": an atomic write of `name` that its process did not live to finish.
bool is_temporary_of(const fs::path& file, const std::function<bool(std::string_view)>& name_ok) {
  const std::string name = text::path_text(file.filename());
  // The last ".tmp-" counts: "library.json.tmp-3f" is tested as "library.json". A name that begins
  // with its only ".tmp-" has nothing before it and is refused.
  const auto at = name.rfind(".tmp-");
  return at != std::string::npos && at > 0 && name_ok(std::string_view(name).substr(0, at));
}

// `name_ok` alone decides which files are deleted, so it should accept exact names or narrow
// patterns. Subfolders are not entered.
void remove_temporaries_in(const fs::path& folder, const std::function<bool(std::string_view)>& name_ok) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::regular || !is_temporary_of(it->path(), name_ok)) continue;
    remove_owned_file(it->path(), tec);
    if (tec) log_warn(kLogTarget, "[ZRV] temporary file not removed: " + os_error_text(tec));
  }
}

}  // namespace

// Meant for start-up, before this process writes: temporary files are not checked against the held
// sets, so one still being written could be removed. Each later stage has its own try block, so a
// failure in one does not stop the next.
void clean_up_after_ended_process(const fs::path& data_dir) {
  recover_unfinished_deploys(data_dir);
  // Half-written replacements of library.json, of journals and of backups' metadata.
  try {
    const fs::path backups = data_dir / "backups";
    refuse_link_on_the_way(data_dir, backups);
    remove_temporaries_in(data_dir, [](std::string_view n) { return n == "library.json"; });
    remove_temporaries_in(backups, [](std::string_view n) {
      return n.ends_with(kJournalSuffix) || is_change_journal_name(fs::path(std::string(n)));
    });
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->symlink_status(tec).type() == fs::file_type::directory)
        remove_temporaries_in(it->path(), [](std::string_view n) { return n == kBackupMetaName; });
    }
  } catch (const std::exception& e) {
    log_warn(kLogTarget, std::string("[ZRV] temporary files not removed: ") + e.what());
  }
  try {
    const fs::path packages = data_dir / "cache" / "packages";
    refuse_link_on_the_way(data_dir, packages);
    std::error_code ec;
    // Kept for the whole pass: a job that registers a stage folder meanwhile waits until the pass
    // ends, so no folder becomes held between the check and its removal.
    std::lock_guard lk(g_held_mu);
    for (fs::directory_iterator it(packages, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
      // A starts-with test: "stage-ab" matches at 0, while "old-stage-ab" is left alone.
      if (it->path().filename().native().rfind(fs::path("stage-").native(), 0) != 0) continue;
      if (is_held(g_held_stages, it->path())) continue;
      std::error_code rec;
      remove_owned_tree(it->path(), rec);
      if (rec) log_warn(kLogTarget, "[ZRV] stale stage folder not removed: " + os_error_text(rec));
    }
  } catch (const std::exception& e) {
    log_warn(kLogTarget, std::string("[ZRV] stale stage folders not removed: ") + e.what());
  }
}

}  // namespace zrv
