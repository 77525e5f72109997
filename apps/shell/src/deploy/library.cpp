/*
 * Stores the list of installed items as JSON, with a second copy beside it for recovery, and
 * answers questions about the files those records list. Loads and changes of the index run under
 * one process-wide mutex, and a load that finds unreadable text repairs the file before it
 * returns. Paths in records are checked as text, joined to their deploy folder and turned into
 * keys, so that two spellings of one file can meet; RecordsByFile builds its lookup on such keys.
 * Verifying compares files with the recorded sums. Uninstalling finds the data folder first, then
 * takes the terminal's lock and reads the record again before it acts.
 */
#include "deploy/library.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/time.hpp"
#include "error/app_error.hpp"
#include "platform/file_presence.hpp"
#include "core/data_root.hpp"
#include "core/log.hpp"
#include "deploy/change_plan.hpp"
#include "deploy/terminal_lock.hpp"
#include "platform/held_folders.hpp"
#include "platform/links.hpp"
#include "platform/real_path.hpp"
#include "util/text.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto.hpp"
#include "util/c_file.hpp"
#include "util/file_identity.hpp"

namespace zrv {
namespace fs = std::filesystem;

const record::Schema& record_schema(record::Tag<ReplacedFile>) {
  using T = ReplacedFile;
  static const record::Schema s{"ReplacedFile",
                                {
                                    record::required<&T::path>("path"),
                                    record::required<&T::backup_id>("backupId"),
                                    record::defaulted<&T::previous_owner>("previousOwner"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<LibraryItem>) {
  using T = LibraryItem;
  // One record that does not read fails the whole index: load_unlocked turns the RecordError into
  // an unparsable file, which is then replaced. A new key therefore has to be one that old records
  // may lack.
  static const record::Schema s{"LibraryItem",
                                {
                                    record::required<&T::id>("id"),
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::version>("version"),
                                    record::required<&T::version_code>("versionCode"),
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::deploy_path>("deployPath"),
                                    record::required<&T::deployed_files>("deployedFiles"),
                                    record::required<&T::installed_at>("installedAt"),
                                    record::required<&T::size_bytes>("sizeBytes"),
                                    record::required<&T::sha256_zip>("sha256Zip"),
                                    record::defaulted<&T::deploy_types>("deployTypes"),
                                    // Records written before these keys read as owning every file they list.
                                    record::defaulted<&T::kept_files>("keptFiles"),
                                    record::defaulted<&T::replaced_files>("replacedFiles"),
                                    record::optional_default<&T::file_sums>("fileSums"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<LibraryIndex>) {
  using T = LibraryIndex;
  static const record::Schema s{"LibraryIndex",
                                {record::required<&T::version>("version"), record::required<&T::items>("items")}};
  return s;
}

const record::Schema& record_schema(record::Tag<DeployedFileSum>) {
  using T = DeployedFileSum;
  static const record::Schema s{"DeployedFileSum",
                                {record::required<&T::path>("path"), record::required<&T::size_bytes>("sizeBytes"),
                                 record::required<&T::sha256>("sha256")}};
  return s;
}

const record::Schema& record_schema(record::Tag<KeptEdits>) {
  using T = KeptEdits;
  static const record::Schema s{"KeptEdits",
                                {record::required<&T::backup_id>("backupId"), record::required<&T::files>("files")}};
  return s;
}

const record::Schema& record_schema(record::Tag<VerifyResult>) {
  using T = VerifyResult;
  static const record::Schema s{
      "VerifyResult",
      {record::required<&T::item_id>("itemId"), record::required<&T::total_files>("totalFiles"),
       record::required<&T::missing_files>("missingFiles"), record::required<&T::ok>("ok"),
       record::optional_default<&T::changed_files>("changedFiles")}};
  return s;
}

namespace {

constexpr std::string_view kLogTarget = "zarvio_shell_lib::library";

// One mutex for the index file of any data folder. It is not recursive, so code that runs while it
// is held must not call the public load or update functions here.
std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

// The file's metadata can be read (links followed).
bool metadata_ok(const fs::path& p) {
  // An error counts as absence here: a file whose status cannot be read is treated like one that
  // does not exist.
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// Far above what thousands of installed items with thousands of files each take.
constexpr std::uintmax_t kLibraryMaxBytes = 256u << 20;

// The text is kept beside the parsed index so that an unreadable file can be copied aside and the
// good copy written back byte for byte.
struct Loaded {
  LibraryIndex index;
  bool unparsable = false;  // the file exists and its text is not an index
  std::string text;
};

// Tells three outcomes apart: no file gives an empty index, text that is no index sets unparsable,
// and a failed read throws. The caller holds library_mutex.
Loaded load_unlocked(const fs::path& path) {
  Loaded out;
  if (!metadata_ok(path)) return out;  // missing or not queryable: empty index
  std::error_code oe;
  out.text = read_regular_file(path, kLibraryMaxBytes, oe);
  // A failed read says nothing about the content, so it must not end as unparsable: that would
  // replace a file that may be intact.
  if (oe) throw app_error_from_io(oe, os_error_text(oe));
  // Bytes that are not UTF-8 are no index either, or the library would stay blocked until someone mends
  // the file by hand.
  if (!text::is_valid_utf8(out.text)) {
    out.unparsable = true;
    return out;
  }
  try {
    out.index = record::read_text<LibraryIndex>(out.text);
  } catch (const record::RecordError&) {
    out.unparsable = true;
  }
  return out;
}

// A mutex of its own, so that asking for the notice does not wait for a running load or change.
// Where both are held, library_mutex is taken first.
std::mutex g_notice_mu;
std::optional<LibraryNotice> g_notice;

// Copies an unparsable library.json aside under a name no earlier file holds; the name.
std::string keep_aside(const fs::path& path, std::string_view bytes) {
  // Gives names such as "library.json.unreadable-" and the time; a second file with the same stamp
  // gets "-1", the next "-2".
  const std::string base =
      text::path_text(path.filename()) + ".unreadable-" + compact_utc_stamp(std::chrono::system_clock::now());
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    const fs::path aside = path.parent_path() / text::path_from_text(name);
    std::error_code ec;
    // A name whose existence cannot be determined is passed over like a taken one, so nothing is
    // overwritten on a guess.
    if (fs::exists(aside, ec) || ec) continue;
    if (auto wec = try_atomic_write_file(aside, bytes))
      throw app_error_from_io(wec, os_error_text(wec) + ": " + text::path_text(aside));
    return name;
  }
  throw AppError(ErrorKind::SystemIo, "no free name to keep the unreadable library.json aside");
}

// Expects library_mutex to be held by the caller. The index goes to library.json first and to the
// good copy second, so a failed first write leaves the good copy as it was.
void save_unlocked(const fs::path& path, const LibraryIndex& index) {
  // Checked before anything is written, so a record with a broken path leaves both stored files as
  // they were.
  for (const auto& item : index.items) {
    if (!text::is_valid_utf8(item.deploy_path)) throw app_error_from_json("path contains invalid UTF-8 characters");
  }
  const std::string text = record::write_pretty(index);
  if (auto ec = try_atomic_write_file(path, text)) throw app_error_from_io(ec, os_error_text(ec));
  // The index is stored; a good copy that could not follow only lags behind it.
  const fs::path good = path.parent_path() / kLibraryGoodCopyName;
  if (auto ec = try_atomic_write_file(good, text))
    log_warn(kLogTarget, "[ZRV] good copy of library.json not written: " + os_error_text(ec));
}

// The good copy's index, when it reads.
std::optional<std::pair<LibraryIndex, std::string>> good_copy(const fs::path& path) {
  // A missing good copy loads without error as an empty index with empty text; the test on the
  // text below keeps that from passing as a restored library.
  Loaded good;
  try {
    good = load_unlocked(path.parent_path() / kLibraryGoodCopyName);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (good.unparsable || good.text.empty()) return std::nullopt;
  return std::pair{std::move(good.index), std::move(good.text)};
}

// library.json cannot be read: it is kept aside, then replaced by its good copy or, without one, by an
// empty index, so that the user is told once and the next change does not silently drop every item.
LibraryIndex replace_unreadable(const fs::path& path, const Loaded& loaded) {
  // Must come first: if the copy cannot be made this throws, and library.json still holds the only
  // version of its text.
  const std::string kept_as = keep_aside(path, loaded.text);
  LibraryNotice notice{"restored", kept_as};
  LibraryIndex index;
  if (auto good = good_copy(path)) {
    // Only library.json is written, with the good copy's own text; the good copy needs no change.
    if (auto ec = try_atomic_write_file(path, good->second)) throw app_error_from_io(ec, os_error_text(ec));
    index = std::move(good->first);
    log_warn(kLogTarget, "[ZRV] library.json could not be read; restored from " + std::string(kLibraryGoodCopyName) +
                             " with " + std::to_string(index.items.size()) + " items, the unreadable file kept as " +
                             kept_as);
  } else {
    notice.kind = "started-afresh";
    // Writes the empty index to both files, so the next load finds a readable library.json and
    // does not come here again.
    save_unlocked(path, index);
    log_warn(kLogTarget,
             "[ZRV] library.json could not be read and there is no good copy: the library starts "
             "empty, the unreadable file kept as " +
                 kept_as);
  }
  std::lock_guard lk(g_notice_mu);
  // Set only after the replacement is on disk. It stays in memory until clear_library_notice, and
  // a later replacement overwrites it.
  g_notice = std::move(notice);
  return index;
}

// A plain load can therefore write to disk. The caller holds library_mutex across the whole call,
// or two loads could both replace the same file.
LibraryIndex load_or_replace(const fs::path& path) {
  Loaded loaded = load_unlocked(path);
  if (loaded.unparsable) return replace_unreadable(path, loaded);
  return std::move(loaded.index);
}

// Records may hold either separator on any system, so both count everywhere.
bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

fs::path library_index_path() {
  fs::path dir = data_root_dir();
  std::error_code ec;
  // Creates the data folder when it is not there yet; an existing one is no error.
  fs::create_directories(dir, ec);
  if (ec) throw app_error_from_io(ec, os_error_text(ec));
  return dir / kLibraryFileName;
}

// Reads take the lock that changes take: on Windows a file open for reading cannot be replaced, and one
// being replaced cannot be opened, so a read beside a change would fail one of them.
LibraryIndex load_library_index() {
  const fs::path path = library_index_path();
  std::lock_guard lock(library_mutex());
  return load_or_replace(path);
}

// Shares the mutex and the notice with the default library, but does not create data_dir.
LibraryIndex load_library_index_in(const fs::path& data_dir) {
  std::lock_guard lock(library_mutex());
  return load_or_replace(data_dir / kLibraryFileName);
}

// The lock spans load, change and save, so two changes cannot overwrite each other's result. The
// callback runs under the lock and must not call back into the load or update functions. When it
// throws, nothing of its change is saved.
void update_library_index(const std::function<void(LibraryIndex&)>& change) {
  const fs::path path = library_index_path();
  std::lock_guard lock(library_mutex());
  LibraryIndex index = load_or_replace(path);
  change(index);
  save_unlocked(path, index);
}

std::optional<LibraryNotice> library_notice() {
  std::lock_guard lk(g_notice_mu);
  return g_notice;
}

void clear_library_notice() {
  std::lock_guard lk(g_notice_mu);
  g_notice.reset();
}

void save_library_index(const LibraryIndex& index) {
  // Goes through the load although the result is discarded: an unreadable library.json is thus
  // still kept aside before it is overwritten.
  update_library_index([&](LibraryIndex& current) { current = index; });
}

// The pointer is into the vector and is void once items are added or removed.
LibraryItem* find_library_item_mut(std::vector<LibraryItem>& items, std::string_view indicator_id,
                                   std::string_view terminal_id) {
  for (auto& item : items) {
    if (item.indicator_id == indicator_id && item.terminal_id == terminal_id) return &item;
  }
  return nullptr;
}

// Keeps one record for each pair of item and terminal. The new one takes the place of the first
// match and later matches are dropped: putting A into [A, X, A, B] gives [A, X, B].
void put_library_item(LibraryIndex& index, const LibraryItem& item) {
  const auto same = [&](const LibraryItem& i) {
    return i.indicator_id == item.indicator_id && i.terminal_id == item.terminal_id;
  };
  const auto first = std::find_if(index.items.begin(), index.items.end(), same);
  if (first == index.items.end()) {
    index.items.push_back(item);
    return;
  }
  *first = item;
  index.items.erase(std::remove_if(std::next(first), index.items.end(), same), index.items.end());
}

// Takes out the first record of the pair. The index is saved even when none matched, and a failed
// save throws, so a returned record is one whose removal is stored.
std::optional<LibraryItem> remove_library_item(std::string_view indicator_id, std::string_view terminal_id) {
  std::optional<LibraryItem> removed;
  update_library_index([&](LibraryIndex& index) {
    removed.reset();
    for (auto it = index.items.begin(); it != index.items.end(); ++it) {
      if (it->indicator_id == indicator_id && it->terminal_id == terminal_id) {
        removed = std::move(*it);
        index.items.erase(it);
        break;
      }
    }
  });
  return removed;
}

// Returns nothing for a whole path, else the field's name and a quoted excerpt. The lossy
// conversion is needed because the path's own bytes may not be valid UTF-8 and would spoil the
// message.
std::optional<std::string> broken_path_text(std::string_view field, std::string_view path) {
  if (text::is_whole_text(path)) return std::nullopt;
  return std::string(field) + " " + debug_quoted(text::utf8_lossy(excerpt(path)));
}

std::optional<std::string> broken_path_in(const LibraryItem& item) {
  std::optional<std::string> broken = broken_path_text("deployPath", item.deploy_path);
  // The test on broken sits in the loop condition, so after the first find the remaining lists are
  // passed over. The third deployed file is reported as "deployedFiles[2]".
  const auto each = [&](std::string_view field, const auto& list, const auto& text_of) {
    for (std::size_t i = 0; !broken && i < list.size(); ++i)
      broken = broken_path_text(std::string(field) + "[" + std::to_string(i) + "]", text_of(list[i]));
  };
  const auto itself = [](const std::string& s) -> const std::string& { return s; };
  each("deployedFiles", item.deployed_files, itself);
  each("keptFiles", item.kept_files, itself);
  each("replacedFiles", item.replaced_files, [](const ReplacedFile& r) -> const std::string& { return r.path; });
  each("replacedFiles.backupId", item.replaced_files,
       [](const ReplacedFile& r) -> const std::string& { return r.backup_id; });
  if (item.file_sums)
    each("fileSums", *item.file_sums, [](const DeployedFileSum& s) -> const std::string& { return s.path; });
  return broken;
}

// Runs before a record is used to check or delete files: a damaged path could name a different
// file from the one installed.
void refuse_broken_record(const LibraryItem& item) {
  if (const auto broken = broken_path_in(item))
    throw AppError(ErrorKind::DeployInvalidPath, "the library's record of '" + item.indicator_id + "' in terminal '" +
                                                     item.terminal_id + "' names a path that is not whole text (" +
                                                     *broken + "); the record is never acted on: nothing was changed");
}

// Judges the text alone and does not touch the disk or follow links. "Experts/a.ex4" and "a..b"
// pass; "/a", "a\..\b" and "C:a" do not.
bool is_contained_relative_path(std::string_view rel) {
  if (rel.empty() || is_sep(rel.front())) return false;
  // A colon would bring in a drive or, on NTFS, a named stream; a NUL would cut the path short in
  // system calls.
  if (rel.find('\0') != std::string_view::npos || rel.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is tested too: in "a/.." the ".." is
  // closed by the end, not by a separator. Empty components, as in "a//b", pass.
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || is_sep(rel[i])) {
      std::string_view c = rel.substr(start, i - start);
      if (c == "." || c == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// An absolute rel would replace deploy_path, as operator/ does with such a path;
// is_contained_relative_path tells those beforehand.
fs::path join_deployed(const fs::path& deploy_path, std::string_view rel) {
#ifdef _WIN32
  return deploy_path / text::path_from_text(rel);
#else
  std::string r(rel);
  // Outside Windows a backslash is an ordinary character of a name, so "Experts\a.ex4" would
  // otherwise be one file instead of a file in a folder.
  for (char& c : r) {
    if (c == '\\') c = '/';
  }
  return deploy_path / text::path_from_text(r);
#endif
}

bool path_is_within(const fs::path& path, const fs::path& root) { return path_lies_within(path, root); }

// Finds the data folder from the record's path alone: the path must end in a package folder, and
// the folder above it must exist and hold "MQL4" or "MQL5". Anything else, a relative path
// included, gives nothing.
std::optional<fs::path> recorded_data_dir(const fs::path& deploy_path) {
  if (!deploy_path.is_absolute()) return std::nullopt;
  fs::path path = deploy_path.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // a trailing separator
  if (!is_package_folder(text::path_text(path.filename()))) return std::nullopt;
  const fs::path data_dir = path.parent_path();
  std::error_code ec;
  if (data_dir.empty() || !fs::is_directory(data_dir, ec)) return std::nullopt;
  if (!fs::is_directory(data_dir / "MQL4", ec) && !fs::is_directory(data_dir / "MQL5", ec)) return std::nullopt;
  return data_dir;
}

// Maps the volume's file system name to the table its names are compared by. A name not listed, an
// empty one included, gets EitherTable instead of a guess at one of the two.
NameCase ignored_name_case_of(std::string_view file_system) {
  if (text::ascii_iequals(file_system, "exFAT")) return NameCase::ExfatTable;
  for (const std::string_view system : {"NTFS", "ReFS", "FAT", "FAT12", "FAT16", "FAT32", "vfat", "msdos"})
    if (text::ascii_iequals(file_system, system)) return NameCase::Ignored;
  return NameCase::EitherTable;
}

NameCase name_case_of(const fs::path& data_dir) {
  // The file system is only asked for when the folder ignores case; otherwise names are compared
  // exactly on any file system.
  return names_ignore_case(data_dir) ? ignored_name_case_of(volume_file_system(data_dir)) : NameCase::Exact;
}

// Keys can be compared only when made with the same NameCase. Exact leaves the switch and returns
// the name unchanged.
std::string name_key(std::string_view name, NameCase names) {
  switch (names) {
    case NameCase::Exact: break;
    case NameCase::Ignored: return text::name_case_fold(name, text::NameTable::System);
    case NameCase::ExfatTable: return text::name_case_fold(name, text::NameTable::Exfat);
    case NameCase::EitherTable: return text::name_case_fold(name, text::NameTable::Either);
  }
  return std::string(name);
}

// Normalizes by text only: "a/./b" and "a/b" get one key, but a path through a link keeps a key of
// its own.
std::string deployed_file_key(const fs::path& file, NameCase names) {
  return name_key(text::path_text(fs::path(file.lexically_normal().generic_string<fs::path::value_type>())), names);
}

bool is_same_deploy_folder(const fs::path& deploy_path, const fs::path& folder, NameCase names) {
  if (deployed_file_key(deploy_path, names) == deployed_file_key(folder, names)) return true;
  // Catches one folder reached by two paths, such as through a link. Without an id for both, the
  // folders count as different.
  const auto a = volume_file_id(deploy_path, true);
  return a && *a == volume_file_id(folder, true);
}

// Entries that are not contained relative paths are left out, so the set can be smaller than the
// list, as it is for duplicates.
std::unordered_set<std::string> deployed_file_keys(const std::vector<std::string>& rels, const fs::path& deploy_path,
                                                   NameCase names) {
  std::unordered_set<std::string> keys;
  keys.reserve(rels.size());
  for (const auto& rel : rels) {
    if (is_contained_relative_path(rel)) keys.insert(deployed_file_key(join_deployed(deploy_path, rel), names));
  }
  return keys;
}

// The values point into item.replaced_files, so the map must not outlive the item or a change of
// that list. When two notes name one file, emplace keeps the first.
std::unordered_map<std::string, const ReplacedFile*> replaced_files_by_key(const LibraryItem& item, NameCase names) {
  std::unordered_map<std::string, const ReplacedFile*> by_key;
  const fs::path deploy_path = text::path_from_text(item.deploy_path);
  for (const auto& r : item.replaced_files) {
    if (is_contained_relative_path(r.path))
      by_key.emplace(deployed_file_key(join_deployed(deploy_path, r.path), names), &r);
  }
  return by_key;
}

// Leaves out the records of the given pair, so a later lookup tells which others list a file. The
// object keeps pointers to the records, so the index must outlive it unchanged.
RecordsByFile::RecordsByFile(const LibraryIndex& index, std::string_view indicator_id, std::string_view terminal_id,
                             NameCase names)
    : names_(names) {
  for (const auto& other : index.items) {
    if (other.indicator_id != indicator_id || other.terminal_id != terminal_id) add(other);
  }
}

RecordsByFile::RecordsByFile(const std::vector<const LibraryItem*>& records, NameCase names) : names_(names) {
  for (const LibraryItem* record : records) add(*record);
}

void RecordsByFile::add(const LibraryItem& item) {
  const fs::path deploy_path = text::path_from_text(item.deploy_path);
  // A relative deploy path names no certain place on disk; at and any_at refuse relative files for
  // their part.
  if (!deploy_path.is_absolute()) return;
  for (const auto& rel : item.deployed_files) {
    if (!is_contained_relative_path(rel)) continue;
    auto& listed = by_file_[file_key(join_deployed(deploy_path, rel))];
    // Records are added one after the other: one that lists a file twice is its bucket's last.
    if (listed.empty() || listed.back().item != &item) listed.push_back({&item, rel});
  }
}

// The folder by what it is where its volume keeps file numbers; else (or where it does not exist) by its
// path with the links of its existing part resolved, one whose way cannot be read by its text.
const RecordsByFile::Folder& RecordsByFile::folder(const fs::path& dir) const {
  // The disk is asked once for each spelling of a folder and the answer is kept. A folder created
  // or relinked afterwards keeps its old key in this object.
  const auto [it, added] = folders_.try_emplace(dir.native());
  if (!added) return it->second;
  Folder& f = it->second;
  // Names as the table of the volume the folder lies on compares them.
  f.names = names_ == NameCase::Exact ? names_ : ignored_name_case_of(volume_file_system(dir));
  // The key starts with "#" for file numbers and "/" for a path, so a key of one kind cannot equal
  // one of the other. Two spellings of one folder meet through the numbers.
  if (const auto id = volume_file_id(dir, true); id && id->known) {
    f.key = "#" + std::to_string(id->volume) + ":" + std::to_string(id->index_high) + ":" + std::to_string(id->index);
  } else {
    std::error_code ec;
    fs::path resolved = resolve_through_links(dir, ec);
    if (ec) resolved = dir;
    f.key = "/" + deployed_file_key(resolved, names_);
  }
  return f;
}

// Only the parent folder is resolved; the file's name is compared as text, so files that do not
// exist get a key too.
std::string RecordsByFile::file_key(const fs::path& file) const {
  const Folder& f = folder(file.parent_path());
  std::string key = f.key;
  // A NUL cannot occur in a name, so folder and file name cannot run together into the key of
  // another pair.
  key += '\0';
  key += name_key(text::path_text(file.filename()), f.names);
  return key;
}

// The returned keys are built from each record's own deploy path, not from the file asked for.
// They therefore fit maps keyed by deployed_file_key for that record, even when the two paths to
// the folder differ.
std::vector<RecordListing> RecordsByFile::at(const fs::path& file) const {
  std::vector<RecordListing> out;
  // With no files listed, this return also spares the disk access that file_key may need.
  if (!file.is_absolute() || by_file_.empty()) return out;
  const auto listed = by_file_.find(file_key(file));
  if (listed == by_file_.end()) return out;
  out.reserve(listed->second.size());
  for (const Listed& l : listed->second)
    out.push_back({l.item, deployed_file_key(join_deployed(text::path_from_text(l.item->deploy_path), l.rel), names_)});
  return out;
}

bool RecordsByFile::any_at(const fs::path& file) const {
  return file.is_absolute() && !by_file_.empty() && by_file_.count(file_key(file)) != 0;
}

// Mends the notes of other records when one leaves. Say A replaced a user's file (backup b1) and B
// then replaced A's (backup b2, previous owner A): when A leaves, B's note takes over b1 and A's
// previous owner, so it leads to the user's file and not to A's. If A had replaced nothing there,
// B's note is dropped.
void hand_over_replaced_notes(LibraryIndex& index, const LibraryItem& leaving, NameCase names) {
  const RecordsByFile listed_by_leaving({&leaving}, names);
  const auto leaving_notes = replaced_files_by_key(leaving, names);
  for (auto& other : index.items) {
    if (other.indicator_id == leaving.indicator_id && other.terminal_id == leaving.terminal_id) continue;
    const fs::path other_path = text::path_from_text(other.deploy_path);
    for (auto it = other.replaced_files.begin(); it != other.replaced_files.end();) {
      // Stays empty unless the note names the leaving item as previous owner and that item's
      // record really lists the file.
      const auto listed = it->previous_owner == leaving.indicator_id && is_contained_relative_path(it->path)
                              ? listed_by_leaving.at(join_deployed(other_path, it->path))
                              : std::vector<RecordListing>();
      if (listed.empty()) {
        ++it;
      } else if (const auto before = leaving_notes.find(listed.front().key); before != leaving_notes.end()) {
        *it = ReplacedFile{it->path, before->second->backup_id, before->second->previous_owner};
        ++it;
      } else {
        // The erase already yields the next note, so the iterator is not advanced here.
        it = other.replaced_files.erase(it);
      }
    }
  }
}

void prune_empty_dirs(HeldFolders& held, const fs::path& deploy_path, const std::vector<std::string>& deployed_files) {
  const fs::path base = deploy_path.lexically_normal();
  // After a trailing separator the last component is empty, so the name is then taken from the
  // parent.
  const std::string base_name =
      text::ascii_lower(text::path_text(base.has_filename() ? base.filename() : base.parent_path().filename()));
  // The terminal's usual folders are spared only directly below an MQL4 or MQL5 folder; elsewhere
  // a folder called "experts" can go like any other.
  const bool mql_root = base_name == "mql4" || base_name == "mql5";
  static const std::vector<std::string> standard = {"files",   "experts",   "scripts",   "include",
                                                    "presets", "libraries", "indicators"};
  auto same = [](const fs::path& a, const fs::path& b) {
    return a.lexically_normal().lexically_relative(b.lexically_normal()) == fs::path(".");
  };
  for (const auto& rel : deployed_files) {
    if (!is_contained_relative_path(rel)) continue;
    fs::path d = join_deployed(deploy_path, rel).lexically_normal().parent_path();
    // Climbs from the file's folder towards the base and stops at the first folder that stays,
    // since the ones above it then still hold something. For "Experts/Foo/a.ex4" below MQL4, Foo
    // may go and Experts stays. The count only bounds the climb.
    for (int guard = 0; guard < 4096; ++guard) {
      if (d.empty() || same(d, base)) break;
      if (!path_is_within(d, base)) break;
      if (mql_root && same(d.parent_path(), base) &&
          std::find(standard.begin(), standard.end(), text::ascii_lower(text::path_text(d.filename()))) !=
              standard.end())
        break;
      // Only an empty folder, never a link, and inside the folder it lies in as the change holds it.
      if (!held.remove_empty_folder(d)) break;
      d = d.parent_path();
    }
  }
}

bool content_matches(const fs::path& file, const DeployedFileSum& sum) {
  std::error_code ec;
  // The cheap test comes first: a file of another size is not hashed at all.
  if (fs::file_size(file, ec) != sum.size_bytes || ec) return false;
  try {
    return file_sha256_hex(file) == sum.sha256;
  } catch (const std::exception&) {
    // A file that cannot be hashed counts as not matching, so the caller sees a difference and no
    // exception.
    return false;
  }
}

// The same question asked through the folders a change holds; no digest, like another size, counts
// as no match.
bool content_matches(HeldFolders& held, const fs::path& file, const DeployedFileSum& sum) {
  const auto d = held.digest(file, sum.size_bytes);
  return d && d->size == sum.size_bytes && d->sha256 == sum.sha256;
}

// Checks the first record with this id against the disk and changes none of the files. An id that
// no record has throws.
VerifyResult verify_library_item(std::string_view item_id) {
  LibraryIndex index = load_library_index();
  for (const auto& item : index.items) {
    if (item.id != item_id) continue;
    refuse_broken_record(item);
    VerifyResult r;
    r.item_id = std::string(item_id);
    const NameCase names = name_case_of(text::path_from_text(item.deploy_path));
    r.total_files = item.deployed_files.size();
    // A file two records share (two items of the terminal, or of terminals that share its folder) holds
    // the content of the one that wrote it last: either's is right.
    std::map<const LibraryItem*, std::map<std::string, std::vector<const DeployedFileSum*>>> sums;
    // Builds a record's map of file key to sums the first time it is needed. std::map keeps its
    // nodes in place, so the returned reference holds while maps for other records are added.
    const auto sums_of = [&](const LibraryItem& record) -> const auto& {
      const auto [it, added] = sums.try_emplace(&record);
      if (!added || !record.file_sums) return it->second;
      const fs::path path = text::path_from_text(record.deploy_path);
      for (const auto& sum : *record.file_sums) {
        if (is_contained_relative_path(sum.path))
          it->second[deployed_file_key(join_deployed(path, sum.path), names)].push_back(&sum);
      }
      return it->second;
    };
    const RecordsByFile others(index, item.indicator_id, item.terminal_id, names);
    // Tells two cases apart: an empty list means the files were compared and none differed, an
    // absent one that the record has no sums to compare with.
    if (item.file_sums) r.changed_files.emplace();
    for (const auto& rel : item.deployed_files) {
      const fs::path file = join_deployed(text::path_from_text(item.deploy_path), rel);
      if (!metadata_ok(file)) {
        r.missing_files.push_back(rel);
        continue;
      }
      // Without sums only presence can be checked, which has been done above.
      if (!item.file_sums) continue;
      std::vector<const DeployedFileSum*> right;
      const auto add = [&](const LibraryItem& record, const std::string& key) {
        const auto& by_key = sums_of(record);
        if (const auto it = by_key.find(key); it != by_key.end())
          right.insert(right.end(), it->second.begin(), it->second.end());
      };
      // Collects the sums from this record and from the others that list the same file; the file
      // is right when it matches any one of them.
      add(item, deployed_file_key(file, names));
      for (const auto& o : others.at(file)) add(*o.item, o.key);
      // A file for which no sum is recorded is not called changed, since there is nothing to judge
      // it by.
      if (!right.empty() &&
          std::none_of(right.begin(), right.end(), [&](const DeployedFileSum* s) { return content_matches(file, *s); }))
        r.changed_files->push_back(rel);
    }
    r.ok = r.missing_files.empty() && (!r.changed_files || r.changed_files->empty());
    return r;
  }
  throw AppError(ErrorKind::StoreIndicatorNotFound, std::string(item_id));
}

namespace {

// Loads the index afresh on each call and hands out a record of its own, so the caller sees the
// state on disk now and is not tied to the loaded index.
std::optional<LibraryItem> pair_item(std::string_view indicator_id, std::string_view terminal_id) {
  for (auto& item : load_library_index().items) {
    if (item.indicator_id == indicator_id && item.terminal_id == terminal_id) return std::move(item);
  }
  return std::nullopt;
}

}  // namespace

// Has two ways: with a known data folder around the deploy path, the files are taken out under the
// terminal's lock; without one, nothing is deleted and the record goes only if none of its files
// is left.
std::optional<KeptEdits> uninstall_library_item(std::string_view indicator_id, std::string_view terminal_id,
                                                const DataDirHolding& data_dir_for, ChangeRecovery& recovery) {
  // Read without the terminal's lock, because the record is needed to find the folder to lock.
  auto found = pair_item(indicator_id, terminal_id);
  if (!found) throw AppError(ErrorKind::StoreIndicatorNotFound, std::string(indicator_id));
  refuse_broken_record(*found);
  const fs::path deploy_path = text::path_from_text(found->deploy_path);
  const auto data_dir = deploy_path.is_absolute() ? data_dir_for(found->terminal_id, deploy_path) : std::nullopt;
  if (data_dir && path_is_within(deploy_path, *data_dir)) {
    const TerminalChangeLock lock(*data_dir, "uninstall of '" + found->indicator_id + "'");
    // Another change of the terminal may have replaced or removed the record while this one waited.
    const auto item = pair_item(indicator_id, terminal_id);
    if (!item) throw AppError(ErrorKind::StoreIndicatorNotFound, std::string(indicator_id));
    refuse_broken_record(*item);
    const fs::path path = text::path_from_text(item->deploy_path);
    // The record read under the lock may name another folder than the first one did; the lock
    // covers only data_dir, so a path outside it is refused.
    if (!path.is_absolute() || !path_is_within(path, *data_dir))
      throw AppError(ErrorKind::DeployTerminalNotFound, item->terminal_id);
    return uninstall_item_files(*item, *data_dir, recovery);
  }
  const LibraryItem& item = *found;
  // Files outside every known data folder are never deleted; the record stays while any of them is
  // there, so the page does not report an uninstall that left the item in the terminal.
  // A file that cannot be told about (a stick pulled) is not a file gone: file_is_there throws then.
  bool left = false;
  for (const auto& rel : item.deployed_files) {
    // An entry that is not a contained relative path cannot be tied to a file of this item and
    // does not hold the record back.
    if (deploy_path.is_absolute() && is_contained_relative_path(rel) &&
        file_is_there(join_deployed(deploy_path, rel))) {
      left = true;
      break;
    }
  }
  if (left) {
    log_warn(kLogTarget, "[ZRV] uninstall of '" + item.indicator_id + "' refused: '" + item.deploy_path +
                             "' is not inside the data folder of a known terminal");
    throw AppError(ErrorKind::DeployTerminalNotFound, item.terminal_id);
  }
  log_info(kLogTarget, "[ZRV] uninstall of '" + item.indicator_id + "': its files are gone, the record is removed");
  remove_library_item(indicator_id, terminal_id);
  // No file was touched on this way, so there are no kept edits to report.
  return std::nullopt;
}

}  // namespace zrv
