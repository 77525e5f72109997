/*
 * Lists, checks, prunes, deletes and restores backups, each a folder of its own under the
 * program's backups folder. The metadata file in a folder describes it; a folder whose metadata
 * cannot be read is still listed, from its name, but a roll-back refuses it. The copies are
 * compared with what the metadata recorded, both for the listing and before a roll-back. Prune and
 * delete lock all terminals, finish interrupted changes and then ask which backups are still
 * needed, in that order. A roll-back locks its one terminal and looks at the backup again under
 * that lock.
 */
#include "deploy/backup.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "util/time.hpp"
#include "deploy/change_plan.hpp"
#include "deploy/terminal_journal.hpp"
#include "deploy/library.hpp"
#include "deploy/terminal_lock.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "util/text.hpp"
#include "util/file_copy.hpp"
#include "util/c_file.hpp"
#include "util/owned_file.hpp"
#include "platform/links.hpp"
#include "platform/held_folders.hpp"

namespace zrv {
namespace fs = std::filesystem;

const record::Schema& record_schema(record::Tag<BackupCopy>) {
  using T = BackupCopy;
  // Built on the first call, once even when threads race for it, and kept until the program ends,
  // so the returned reference stays valid.
  static const record::Schema s{"BackupCopy",
                                {record::required<&T::path>("path"), record::required<&T::size_bytes>("sizeBytes")}};
  return s;
}

const record::Schema& record_schema(record::Tag<BackupEntry>) {
  using T = BackupEntry;
  static const record::Schema s{"BackupEntry",
                                {
                                    record::required<&T::id>("id"),
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::defaulted<&T::previous_version>("previousVersion"),
                                    record::defaulted<&T::previous_version_code>("previousVersionCode"),
                                    record::defaulted<&T::deployed_version>("deployedVersion"),
                                    record::defaulted<&T::deployed_version_code>("deployedVersionCode"),
                                    record::required<&T::created_at>("createdAt"),
                                    record::required<&T::size_bytes>("sizeBytes"),
                                    record::defaulted<&T::deploy_path>("deployPath"),
                                    record::defaulted<&T::files>("files"),
                                    record::defaulted<&T::has_metadata>("hasMetadata"),
                                    record::optional_default<&T::copies>("copies"),
                                    record::optional_default<&T::damaged>("damaged"),
                                    record::optional_default<&T::previous_item>("previousItem"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<KeptBackup>) {
  using T = KeptBackup;
  static const record::Schema s{
      "KeptBackup",
      {record::required<&T::id>("id"), record::required<&T::reason>("reason"),
       record::required<&T::indicator_id>("indicatorId"), record::required<&T::terminal_id>("terminalId")}};
  return s;
}

const record::Schema& record_schema(record::Tag<PruneResult>) {
  using T = PruneResult;
  static const record::Schema s{"PruneResult",
                                {record::required<&T::deleted>("deleted"), record::required<&T::kept>("kept")}};
  return s;
}

const record::Schema& record_schema(record::Tag<BackupsSummary>) {
  using T = BackupsSummary;
  static const record::Schema s{
      "BackupsSummary",
      {record::required<&T::total_count>("totalCount"), record::required<&T::total_size_bytes>("totalSizeBytes")}};
  return s;
}

BackupEntry read_backup_entry(std::string_view text) { return record::read_text<BackupEntry>(text); }
std::string write_backup_entry(const BackupEntry& e) { return record::write_compact(e); }
std::string write_backup_meta(const BackupEntry& e) { return record::write_pretty(e); }

bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 4 makes the NUL one of the refused characters; without it the literal would end
  // before the NUL. Ids become folder names, so a separator or a drive colon must not get into a
  // path.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

fs::path backups_dir() {
  fs::path dir = program_folder("backups");
  // A folder that is already there is no error, so callers need not check first, and the first use
  // creates it.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw app_error_from_io_or(ErrorKind::SettingsIo, ec, os_error_text(ec));
  return dir;
}

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // max - a cannot wrap, whereas a + b could: the sum stops at the largest value instead of
  // starting again near zero, where a huge folder would look small.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Throws at the first entry that cannot be read rather than returning part of a total. The callers
// decide what stands in for the size then: derived_entry takes 0, stored_entry keeps the recorded
// size.
std::uint64_t dir_size_walk(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto st = e.symlink_status();
    // MinGW's symlink_status reports a junction as a folder.
    if (st.type() == fs::file_type::directory && !is_link_or_junction(e.path())) {
      total = sat_add(total, dir_size_walk(e.path()));
    } else if (st.type() == fs::file_type::regular) {
      total = sat_add(total, e.file_size());
    }
    // Links are not followed, so a link back into the tree cannot make the walk endless.
  }
  return total;
}

bool all_digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string read_whole(const fs::path& p, std::error_code& ec) { return read_regular_file(p, 64u << 20, ec); }

std::string modified_time_text(const fs::path& p) {
  std::error_code ec;
  auto ft = fs::last_write_time(p, ec);
  if (ec) return {};
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is written as text.
  auto sys = std::chrono::file_clock::to_sys(ft);
  return rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

// Reads what it can from the folder name, from the right: "rsi-t1-20240131-093000" gives the item
// "rsi", the terminal "t1" and the time 2024-01-31T09:30:00Z. What stands before the date is split
// at its first dash, so further dashes fall to the terminal id. A name with fewer than two dashes
// becomes the item id as a whole.
BackupEntry derived_entry(const fs::path& folder, const std::string& name) {
  BackupEntry e;
  e.id = name;
  const auto last = name.rfind('-');
  // With the last dash at 0, last - 1 would wrap to the largest index and rfind would find the
  // same dash again.
  const auto prev = (last == std::string::npos || last == 0) ? std::string::npos : name.rfind('-', last - 1);
  if (prev == std::string::npos) {
    e.indicator_id = name;
  } else {
    const std::string rest = name.substr(0, prev);
    const auto dash = rest.find('-');
    if (dash == std::string::npos) {
      e.indicator_id = rest;
    } else {
      e.indicator_id = rest.substr(0, dash);
      e.terminal_id = rest.substr(dash + 1);
    }
    // In "rsi-t1-20240131-093000" prev is 6 and last is 15, so the date is the 15 - 6 - 1 = 8
    // characters from 7 on.
    const std::string_view date = std::string_view(name).substr(prev + 1, last - prev - 1);
    const std::string_view time = std::string_view(name).substr(last + 1);
    if (all_digits(date, 8) && all_digits(time, 6)) {
      e.created_at = std::string(date.substr(0, 4)) + "-" + std::string(date.substr(4, 2)) + "-" +
                     std::string(date.substr(6, 2)) + "T" + std::string(time.substr(0, 2)) + ":" +
                     std::string(time.substr(2, 2)) + ":" + std::string(time.substr(4, 2)) + "Z";
    }
  }
  // A name without a usable stamp takes the folder's modification time, which gives the prune an
  // age to judge. This stays empty when that time cannot be read either.
  if (e.created_at.empty()) e.created_at = modified_time_text(folder);
  try {
    e.size_bytes = dir_size(folder);
  } catch (const fs::filesystem_error&) {
    e.size_bytes = 0;
  }
  return e;
}

// A copy that a kill left half made beside its final name: never part of what a backup holds.
bool is_half_made_copy(const fs::path& name) {
  // The first suffix counts wherever it stands in the name, the second only at the end.
  return name.native().find(fs::path(std::string(kCopyPartSuffix)).native()) != fs::path::string_type::npos ||
         text::path_text(name).ends_with(kPartialCopySuffix);
}

std::string copy_path_text(const fs::path& rel) {
  // The generic form has forward slashes, so on Windows sub\a.bin is recorded as sub/a.bin.
  return text::path_text(fs::path(rel.generic_string<fs::path::value_type>()));
}

std::mutex g_delete_hook_mu;
BackupDeleteHook g_delete_hook;

// Metadata first: a delete cut short leaves a folder that lists without it, which no roll-back takes,
// and which the next prune deletes.
// Removes a backup inside the backups folder `held` holds: a backups folder swapped for a link meanwhile
// is not followed.
void remove_backup_folder(HeldFolders& held, const fs::path& folder, std::error_code& ec) {
  held.remove_file(folder / kBackupMetaName, ec);
  // While the metadata is still there the copies must stay too, or the folder would be listed as a
  // damaged backup.
  if (ec) return;
  BackupDeleteHook hook;
  {
    // The lock covers only the copying of the hook. The hook then runs without it and may itself
    // call set_backup_delete_hook without a deadlock.
    std::lock_guard lk(g_delete_hook_mu);
    hook = g_delete_hook;
  }
  if (hook) hook(folder);
  held.remove_tree(folder, ec);
}

// Metadata that is missing, unreadable, not UTF-8 or malformed gives no entry instead of an error,
// so one bad folder does not end the whole listing; list_backup_entries then falls back on
// derived_entry.
std::optional<BackupEntry> stored_entry(const fs::path& folder) {
  const fs::path meta = folder / kBackupMetaName;
  std::error_code ec;
  if (!fs::is_regular_file(meta, ec)) return std::nullopt;
  std::string text = read_whole(meta, ec);
  if (ec || !text::is_valid_utf8(text)) return std::nullopt;
  try {
    BackupEntry e = read_backup_entry(text);
    e.has_metadata = true;
    // This must come before size_bytes is measured anew. Without a list of copies, backup_damage
    // compares them with the recorded size, and the measured one includes the metadata file:
    // copies of 100 bytes beside 20 bytes of metadata would be judged against 120 and called
    // damaged.
    e.damaged = !backup_damage(folder, e).empty();
    try {
      // When the folder cannot be measured, the size from the metadata stays.
      e.size_bytes = dir_size(folder);
    } catch (const fs::filesystem_error&) {
    }
    return e;
  } catch (const record::RecordError&) {
    return std::nullopt;
  }
}

}  // namespace

// Gives nothing at all when the walk fails or a file's size cannot be read, so that a partial list
// is not taken for the whole. Links are neither listed nor followed.
std::optional<std::vector<BackupCopy>> backup_copies(const fs::path& folder) {
  std::vector<BackupCopy> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->symlink_status(fec).type() != fs::file_type::regular) continue;
    const fs::path rel = it->path().lexically_relative(folder);
    // The whole relative path is compared, so only the metadata file at the top is left out; a
    // file of that name in a subfolder counts as a copy.
    if (rel == fs::path(kBackupMetaName) || is_half_made_copy(rel.filename())) continue;
    const std::uint64_t size = it->file_size(fec);
    if (fec) return std::nullopt;
    out.push_back({copy_path_text(rel), size});
  }
  if (ec) return std::nullopt;
  // Folders are walked in no fixed order; sorting by path makes the list the same for the same
  // files.
  std::sort(out.begin(), out.end(), [](const BackupCopy& a, const BackupCopy& b) { return a.path < b.path; });
  return out;
}

std::optional<std::string> broken_path_in(const BackupEntry& stored) {
  // The first broken path ends the search: each later step runs only while none has been found, so
  // it cannot overwrite the result.
  std::optional<std::string> broken = broken_path_text("deployPath", stored.deploy_path);
  for (std::size_t i = 0; !broken && i < stored.files.size(); ++i)
    broken = broken_path_text("files[" + std::to_string(i) + "]", stored.files[i]);
  if (stored.copies)
    for (std::size_t i = 0; !broken && i < stored.copies->size(); ++i)
      broken = broken_path_text("copies[" + std::to_string(i) + "]", (*stored.copies)[i].path);
  if (!broken && stored.previous_item) {
    broken = broken_path_in(*stored.previous_item);
    // The prefix tells a path of the earlier record from one of the backup's own, as both may have
    // fields of the same name.
    if (broken) *broken = "previousItem." + *broken;
  }
  return broken;
}

// Returns one text for each problem, and an empty list when none was found. Broken paths are
// looked for first, before one of them is joined to the folder and looked up on disk.
std::vector<std::string> backup_damage(const fs::path& folder, const BackupEntry& stored) {
  if (const auto broken = broken_path_in(stored)) return {*broken + " (not whole text)"};
  std::vector<std::string> damage;
  if (stored.copies) {
    for (const auto& c : *stored.copies) {
      // The path comes from the metadata file, so it is judged before it is joined; otherwise the
      // lookups below could reach outside the backup.
      if (!is_contained_relative_path(c.path)) {
        damage.push_back(c.path + " (not inside the backup)");
        continue;
      }
      const fs::path copy = join_deployed(folder, c.path);
      std::error_code ec;
      // The link itself is looked at, not its target, so a link in the place of a copy is reported
      // as missing.
      if (fs::symlink_status(copy, ec).type() != fs::file_type::regular) {
        damage.push_back(c.path + " (missing)");
        continue;
      }
      const std::uint64_t size = fs::file_size(copy, ec);
      // A copy that grew is damage as well as one cut short. With 40 of 100 bytes left the text
      // reads "a.bin (40 of 100 bytes)".
      if (ec || size != c.size_bytes)
        damage.push_back(c.path + " (" + (ec ? std::string("unreadable") : std::to_string(size)) + " of " +
                         std::to_string(c.size_bytes) + " bytes)");
    }
    return damage;
  }
  // Metadata from before the list of copies: its sizeBytes is the folder's size just before it was
  // written, that is the copies' total. A copy that went or was cut short leaves less; which one cannot be
  // told.
  const auto held = backup_copies(folder);
  // This differs from an empty list, which means the folder was read and holds no copies.
  if (!held) return {"its copies cannot be read"};
  std::uint64_t total = 0;
  for (const auto& c : *held) total = sat_add(total, c.size_bytes);
  // Only a shortfall counts: copies of 100 and 150 bytes against a recorded 300 give "its copies
  // hold 250 of 300 bytes", while a larger total passes.
  if (total < stored.size_bytes)
    damage.push_back("its copies hold " + std::to_string(total) + " of " + std::to_string(stored.size_bytes) +
                     " bytes");
  return damage;
}

// A path that is missing or is no folder has size 0, but a failure further inside is thrown as
// filesystem_error, so callers need a catch for it.
std::uint64_t dir_size(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return 0;
  if (!fs::is_directory(st)) return 0;
  return dir_size_walk(dir);
}

std::string backup_folder_name(std::string_view indicator_id, std::string_view terminal_id,
                               std::chrono::system_clock::time_point t) {
  // derived_entry takes the name apart again, so the order of the parts and the dashes between
  // them must stay in step with it.
  return std::string(indicator_id) + "-" + std::string(terminal_id) + "-" + compact_utc_stamp(t);
}

fs::path create_backup_folder(std::string_view indicator_id, std::string_view terminal_id,
                              std::chrono::system_clock::time_point now) {
  if (!is_plain_name(indicator_id))
    throw AppError(ErrorKind::DeployInvalidPath, "item id '" + std::string(indicator_id) + "' is not a plain name");
  if (!is_plain_name(terminal_id))
    throw AppError(ErrorKind::DeployInvalidPath, "terminal id '" + std::string(terminal_id) + "' is not a plain name");
  const fs::path dir = backups_dir();
  // Each try moves the stamp on by one second, so a second backup of the same item and terminal
  // within one second gets the next name. The last try lies 3599 seconds after now.
  for (int n = 0; n < 3600; ++n) {
    const std::string name = backup_folder_name(indicator_id, terminal_id, now + std::chrono::seconds(n));
    fs::path folder = dir / text::path_from_text(name);
    // Creating the folder is also the test for a free name: of two callers trying the same name
    // only one gets true, which a separate check beforehand could not ensure.
    std::error_code ec;
    // create_directory reports false without an error when the name is taken: the next second is tried.
    if (fs::create_directory(folder, ec)) return folder;
    if (ec) throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(folder));
  }
  throw AppError(ErrorKind::DeployBackupFailed, "no free backup folder name");
}

void remove_backup_if_no_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A link, or an entry whose type cannot be read, counts as a file here: in doubt the folder
    // stays.
    if (it->symlink_status(ec).type() != fs::file_type::directory) return;
  }
  if (!ec) remove_owned_tree(dir, ec);
}

std::vector<BackupEntry> list_backup_entries() {
  const fs::path dir = backups_dir();
  std::vector<BackupEntry> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  try {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.symlink_status().type() != fs::file_type::directory) continue;
      // The name becomes the entry's id, and later calls turn the id back into a path, so a name
      // that text cannot hold whole is passed over.
      if (!text::path_is_unicode(e.path().filename())) continue;
      const std::string name = text::path_text(e.path().filename());
      if (auto stored = stored_entry(e.path())) {
        out.push_back(std::move(*stored));
      } else {
        out.push_back(derived_entry(e.path(), name));
      }
    }
  } catch (const fs::filesystem_error& e) {
    throw app_error_from_io(e);
  }
  // Newest first. The times are compared as text, which matches their order in time while they
  // share one form with the year in front. Equal times keep the order in which the folder was
  // read.
  std::stable_sort(out.begin(), out.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.created_at > b.created_at; });
  return out;
}

BackupsSummary backups_summary() {
  BackupsSummary s;
  s.total_count = list_backup_entries().size();
  // The size covers all that lies in the backups folder, entries or not. When it cannot be
  // measured the count is still returned.
  try {
    s.total_size_bytes = dir_size(backups_dir());
  } catch (const AppError&) {
  } catch (const fs::filesystem_error&) {
  }
  return s;
}

PruneResult prune_backups(std::uint32_t older_than_days, std::chrono::system_clock::time_point now,
                          ChangeRecovery& recovery) {
  using namespace std::chrono;
  // No terminal changes while backups go: an install may be writing one, a roll-back reading one.
  const AllTerminalsLock all("prune of backups");
  // What an ended process left is finished first: its journal may need its backup. A backup that still
  // holds the earlier version of a file an installed item replaced stays: it is put back when the item
  // goes (often the user's own file, of which it is the only copy).
  recover_unfinished_deploys(recovery);
  std::map<std::string, BackupNeed> needed;
  // When several needs name the same backup, emplace keeps the first. The pair copies its key
  // before its second member takes over n, so the id is still there to copy.
  for (auto& n : backups_still_needed(data_root_dir())) needed.emplace(n.backup_id, std::move(n));
  // Compared as time points: the age of a time centuries back does not fit in nanoseconds.
  const auto due_before =
      time_point_cast<nanoseconds>(now) - seconds(static_cast<std::int64_t>(older_than_days) * 86400);
  PruneResult out;
  HeldFolders held(backups_dir(), {});
  for (const auto& e : list_backup_entries()) {
    // An entry whose time is empty or cannot be parsed has no age to compare and goes on to the
    // checks below like an old one.
    if (!e.created_at.empty()) {
      if (auto t = parse_rfc3339(e.created_at)) {
        // With a limit of 30 days due_before lies 2,592,000 seconds before now: a backup 29 days
        // old is later than that and stays, one of exactly 30 days is not and goes on.
        if (*t > due_before) continue;  // younger than the limit (whole seconds, truncated)
      }
    }
    const fs::path dir = backups_dir();
    // For an entry with metadata the id comes from that file, not from the folder's name, so it is
    // checked before it becomes part of a path.
    if (!is_plain_name(e.id)) continue;
    if (const auto need = needed.find(e.id); need != needed.end()) {
      const BackupNeed& n = need->second;
      out.kept.push_back(
          {e.id, n.unfinished_change ? "unfinished-change" : "installed-item", n.indicator_id, n.terminal_id});
      continue;
    }
    const fs::path folder = dir / text::path_from_text(e.id);
    std::error_code ec;
    // An id read from metadata may name no folder, or a link; neither is deleted.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
    remove_backup_folder(held, folder, ec);
    // A backup that could not be deleted appears in neither list, and the prune goes on with the
    // next.
    if (!ec) out.deleted.push_back(e.id);
  }
  return out;
}

void delete_backup(std::string_view backup_id, ChangeRecovery& recovery) {
  const std::string id(backup_id);
  if (!is_plain_name(backup_id)) throw AppError(ErrorKind::Internal, "backup '" + id + "' not found");
  const AllTerminalsLock all("delete of backup '" + id + "'");
  // Comes before the check for needed backups, since finishing an interrupted change may itself
  // use this backup.
  recover_unfinished_deploys(recovery);
  const fs::path folder = backups_dir() / text::path_from_text(id);
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory)
    throw AppError(ErrorKind::Internal, "backup '" + id + "' not found");
  const auto needed = backups_still_needed(data_root_dir());
  // The prune passes over such a backup and reports it as kept; a delete of this one backup fails
  // with the reason.
  if (backup_is_needed(needed, id))
    throw AppError(ErrorKind::DeployBackupFailed, "backup '" + id +
                                                      "' holds the earlier version of files an installed item "
                                                      "replaced; it goes when that item is uninstalled");
  HeldFolders held(backups_dir(), {});
  remove_backup_folder(held, folder, ec);
  // The metadata may be gone by now. The folder is then still listed, by its name, and can be
  // deleted again.
  if (ec) throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(folder));
}

BackupDeleteHook set_backup_delete_hook(BackupDeleteHook fn) {
  std::lock_guard lk(g_delete_hook_mu);
  // After the swap fn holds the earlier hook, which the caller can set again later. An empty
  // function turns the hook off.
  std::swap(g_delete_hook, fn);
  return fn;
}

// Copies source, a folder at or below root, to the same relative place under target. A file that
// cannot be copied is added to the returned list and the rest still follow, while a folder that
// cannot be read or made throws. first_failure is shared by the whole recursion and must come in
// clear, or the first error is not recorded.
std::vector<std::string> copy_backup_tree(const fs::path& root, const fs::path& source, const fs::path& target,
                                          std::error_code& first_failure) {
  std::vector<std::string> failed;
  // The listing is complete before the first copy, so no folder is still being read while files
  // are written or the recursion goes deeper.
  std::vector<fs::directory_entry> entries;
  try {
    for (const auto& e : fs::directory_iterator(source)) entries.push_back(e);
  } catch (const fs::filesystem_error& e) {
    throw app_error_from_io(e);
  }
  for (const auto& e : entries) {
    const fs::path rel = e.path().lexically_relative(root);
    if (rel.filename() == kBackupMetaName && !rel.has_parent_path()) continue;
    std::error_code ec;
    const auto type = e.symlink_status(ec).type();
    if (ec) throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(e.path()));
    const fs::path dest = target / rel;
    if (type == fs::file_type::directory && !is_link_or_junction(e.path())) {
      fs::create_directories(dest, ec);
      if (ec) throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(dest));
      auto sub = copy_backup_tree(root, e.path(), target, first_failure);
      failed.insert(failed.end(), sub.begin(), sub.end());
    } else if (type == fs::file_type::regular) {
      fs::create_directories(dest.parent_path(), ec);
      if (ec) throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(dest.parent_path()));
      copy_file_replacing(e.path(), dest, ec);
      if (ec) {
        if (!first_failure) first_failure = ec;
        failed.push_back(text::path_text(fs::path(rel.generic_string<fs::path::value_type>())));
      }
    }
    // Links and other special files in a backup are passed over.
  }
  return failed;
}

BackupEntry rollback_to_backup(std::string_view backup_id, const DataDirForTerminal& data_dir_for,
                               ChangeRecovery& recovery) {
  const fs::path dir = backups_dir();
  const std::string id(backup_id);
  const fs::path folder = dir / text::path_from_text(id);
  std::error_code ec;
  // The name is tested first, and the || keeps a path built from a refused id from being looked up
  // on disk.
  if (!is_plain_name(backup_id) || fs::symlink_status(folder, ec).type() != fs::file_type::directory)
    throw AppError(ErrorKind::Internal, "backup '" + id + "' not found");
  const fs::path meta = folder / kBackupMetaName;
  if (!fs::exists(meta, ec))
    throw AppError(ErrorKind::DeployInvalidPath, "backup '" + id + "' has no metadata, cannot rollback");
  std::string text = read_whole(meta, ec);
  if (ec) throw app_error_from_io(ec, os_error_text(ec));
  if (!text::is_valid_utf8(text)) throw AppError(ErrorKind::SystemIo, "stream did not contain valid UTF-8");
  BackupEntry entry;
  try {
    entry = read_backup_entry(text);
  } catch (const record::RecordError& e) {
    throw app_error_from_json(e.what());
  }
  if (entry.deploy_path.empty()) throw AppError(ErrorKind::DeployInvalidPath, "backup deploy_path is empty");
  // Not one of its paths is looked at before all are known whole.
  if (const auto broken = broken_path_in(entry))
    throw AppError(ErrorKind::DeployBackupFailed,
                   "backup '" + id + "' is damaged, cannot rollback: " + *broken + " (not whole text)");

  // Restoring and deleting happen only inside the data folder of the backup's terminal.
  const fs::path deploy_path = text::path_from_text(entry.deploy_path);
  // The folder is found from the terminal id and the path in the metadata; every path check below,
  // and the lock, rest on it.
  const fs::path data_dir = data_dir_for(entry.terminal_id, deploy_path);
  // Judged as written (the trader's folder links on the way followed), or resolved.
  if (!deploy_path.is_absolute() || !path_lies_within(deploy_path, data_dir))
    throw AppError::path_refused(
        "outside", entry.deploy_path,
        "backup deploy path '" + entry.deploy_path + "' is outside the terminal's data folder");
  // The earlier record becomes the library's: it names only files inside the same data folder.
  if (const auto& before = entry.previous_item) {
    const fs::path before_path = text::path_from_text(before->deploy_path);
    const auto contained = [](const std::vector<std::string>& rels) {
      // An empty list passes, so an earlier record without deployed or kept files is not refused.
      return std::all_of(rels.begin(), rels.end(), [](const std::string& r) { return is_contained_relative_path(r); });
    };
    if (!before_path.is_absolute() || !path_lies_within(before_path, data_dir) || !contained(before->deployed_files) ||
        !contained(before->kept_files))
      throw AppError::path_refused("outside", before->deploy_path,
                                   "backup '" + id +
                                       "' holds a record of the earlier version outside the terminal's data folder "
                                       "('" +
                                       before->deploy_path + "'), cannot rollback");
  }

  // One change of the terminal at a time; the backup cannot be pruned meanwhile, but it may have been
  // while this one waited.
  const TerminalChangeLock lock(data_dir, "roll-back to backup '" + id + "'");
  // The checks from before the lock are repeated, as a prune may have taken the folder or its
  // metadata during the wait. The entry itself is not read again.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory)
    throw AppError(ErrorKind::Internal, "backup '" + id + "' not found");
  if (!fs::exists(meta, ec))
    throw AppError(ErrorKind::DeployInvalidPath, "backup '" + id + "' has no metadata, cannot rollback");
  // Copies missing or cut short would leave the terminal a mix of two versions under either record.
  if (const auto damage = backup_damage(folder, entry); !damage.empty()) {
    std::string what;
    for (const auto& d : damage) what += (what.empty() ? "" : ", ") + d;
    throw AppError(ErrorKind::DeployBackupFailed, "backup '" + id + "' is damaged, cannot rollback: " + what);
  }
  // All refusals come before this call, so a backup that fails a check has not changed the
  // terminal's files.
  roll_back_files(entry, folder, data_dir, recovery);
  return entry;
}

}  // namespace zrv
