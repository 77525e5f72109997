#include "deploy/terminal_journal.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/data_root.hpp"
#include "core/log.hpp"
#include "deploy/backup.hpp"
#include "deploy/terminal_lock.hpp"
#include "error/app_error.hpp"
#include "platform/file_presence.hpp"
#include "platform/links.hpp"
#include "platform/held_folders.hpp"
#include "util/atomic_file.hpp"
#include "util/c_file.hpp"
#include "util/file_copy.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {
constexpr std::array<std::string_view, 4> kChangeKindTexts = {"install", "update", "uninstall", "rollback"};
constexpr std::array<std::string_view, 3> kPreviousContentTexts = {"none", "backup", "undo"};
}  // namespace

std::span<const std::string_view> enum_texts(record::Tag<ChangeKind>) { return kChangeKindTexts; }
std::span<const std::string_view> enum_texts(record::Tag<PreviousContent>) { return kPreviousContentTexts; }

const record::Schema& record_schema(record::Tag<FileChange>) {
  using T = FileChange;
  static const record::Schema s{"FileChange",
                                {
                                    record::required<&T::path>("dest"),
                                    record::required<&T::source>("source"),
                                    record::required<&T::existed>("existed"),
                                    record::defaulted<&T::previous>("previous"),
                                    record::defaulted<&T::previous_copy>("previousCopy"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<JournalFolder>) {
  using T = JournalFolder;
  static const record::Schema s{"JournalFolder",
                                {
                                    record::required<&T::path>("path"),
                                    record::required<&T::volume>("volume"),
                                    record::required<&T::index>("index"),
                                }};
  return s;
}

// The keys are those an uninstall's or roll-back's journal had before installs and updates shared it, so
// such a journal reads as it stands.
const record::Schema& record_schema(record::Tag<ChangeJournalRecord>) {
  using T = ChangeJournalRecord;
  static const record::Schema s{"ChangeJournalRecord",
                                {
                                    record::required<&T::kind>("kind"),
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::data_dir>("dataDir"),
                                    record::defaulted<&T::deploy_path>("deployPath"),
                                    record::defaulted<&T::backup_id>("backupId"),
                                    record::defaulted<&T::restored_version>("previousVersion"),
                                    record::defaulted<&T::restored_version_code>("previousVersionCode"),
                                    record::defaulted<&T::undo_dir>("undoDir"),
                                    record::required<&T::files>("changes"),
                                    record::defaulted<&T::created_dirs>("createdDirs"),
                                    record::optional<&T::item_before>("item"),
                                    record::optional_default<&T::restored_item>("restoredItem"),
                                    record::defaulted<&T::committed>("committed"),
                                    record::defaulted<&T::held_folders>("heldFolders"),
                                }};
  return s;
}

namespace {

constexpr std::string_view kLogTarget = "zarvio_shell_lib::deploy";

// ---- Journals as older programs wrote them: read once, then finished as the journal above ----

// "<backup id>.deploying": an install or update.
constexpr std::string_view kOldDeploySuffix = ".deploying";
struct DeployJournalRecord {
  std::string indicator_id;
  std::string terminal_id;
  std::string backup_id;
  std::string data_dir;
  std::string deploy_path;
  std::vector<std::string> replaced_files;  // relative to deploy_path; the backup keeps their earlier version
  std::vector<std::string> created_files;
  std::vector<std::string> created_dirs;
  std::optional<LibraryItem> previous;
};

const record::Schema& record_schema(record::Tag<DeployJournalRecord>) {
  using T = DeployJournalRecord;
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

// "<name>.uninstalling" and "<backup id>.rolling-back": the record above, without where each file's
// previous content lies.
constexpr std::string_view kOldUninstallSuffix = ".uninstalling";
constexpr std::string_view kOldRollbackSuffix = ".rolling-back";

bool ends_with(const fs::path& name, std::string_view suffix) {
  const std::string s = text::path_text(name);
  return s.size() > suffix.size() && s.ends_with(suffix);
}

// The files of an older install's journal were relative to its folder, their backup copies to the backup's.
ChangeJournalRecord from_old(const DeployJournalRecord& old, const fs::path& backups) {
  ChangeJournalRecord j;
  j.kind = old.previous ? ChangeKind::Update : ChangeKind::Install;
  j.indicator_id = old.indicator_id;
  j.terminal_id = old.terminal_id;
  j.data_dir = old.data_dir;
  j.deploy_path = old.deploy_path;
  j.backup_id = old.backup_id;
  j.item_before = old.previous;
  const fs::path target = text::path_from_text(old.deploy_path);
  const fs::path backup = is_plain_name(old.backup_id) ? backups / text::path_from_text(old.backup_id) : fs::path();
  for (const auto& rel : old.replaced_files) {
    if (!is_contained_relative_path(rel)) continue;
    j.files.push_back({path_record_text(join_deployed(target, rel)),
                       {},
                       true,
                       PreviousContent::Backup,
                       backup.empty() ? std::string() : path_record_text(join_deployed(backup, rel))});
  }
  for (const auto& rel : old.created_files) {
    if (is_contained_relative_path(rel))
      j.files.push_back({path_record_text(join_deployed(target, rel)), {}, false, PreviousContent::None, {}});
  }
  for (const auto& rel : old.created_dirs) {
    if (is_contained_relative_path(rel)) j.created_dirs.push_back(path_record_text(join_deployed(target, rel)));
  }
  return j;
}

// A roll-back kept the terminal's version of change i as "<i>" in its undo folder.
ChangeJournalRecord with_undo_copies(ChangeJournalRecord j) {
  if (j.item_before && j.deploy_path.empty()) j.deploy_path = j.item_before->deploy_path;
  if (j.kind != ChangeKind::Rollback || j.undo_dir.empty()) return j;
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    FileChange& f = j.files[i];
    if (!f.existed) continue;
    f.previous = PreviousContent::Undo;
    f.previous_copy = path_record_text(text::path_from_text(j.undo_dir) / std::to_string(i));
  }
  return j;
}

// The journal keeps each path below its data folder relative to it, and the others (the program's backups
// and undo folders) whole; read_journal makes them whole again. A path is made relative only where it
// reads back as the same path, a relative one read only where it stays below the data folder: anything
// else is kept as it stands, and the recovery's checks judge it.
template <class Fn>
void each_path(ChangeJournalRecord& j, Fn&& fn) {
  fn(j.deploy_path);
  fn(j.undo_dir);
  for (auto& f : j.files) {
    fn(f.path);
    fn(f.source);
    fn(f.previous_copy);
  }
  for (auto& d : j.created_dirs) fn(d);
  for (auto& f : j.held_folders) fn(f.path);
}

std::string relative_to(const std::string& p, const fs::path& dir) {
  const fs::path path = text::path_from_text(p);
  auto pi = path.begin();
  for (const auto& part : dir) {
    if (part.empty()) continue;
    if (pi == path.end() || *pi != part) return p;
    ++pi;
  }
  fs::path rel;
  for (; pi != path.end(); ++pi) {
    if (!pi->empty()) rel /= *pi;
  }
  const std::string out = path_record_text(rel);
  return is_contained_relative_path(out) ? out : p;
}

std::string journal_text(ChangeJournalRecord j) {
  const fs::path data_dir = text::path_from_text(j.data_dir);
  if (data_dir.is_absolute()) {
    each_path(j, [&](std::string& p) {
      if (!p.empty()) p = relative_to(p, data_dir);
    });
  }
  std::string text = record::write_compact(j);
  if (!text::is_valid_utf8(text)) throw app_error_from_json("path contains invalid UTF-8 characters");
  return text;
}

std::string change_text(ChangeKind k) { return std::string(kChangeKindTexts[static_cast<std::size_t>(k)]); }

// "an install", "an update", "an uninstall", "a roll-back": the article the change's name takes in a line.
std::string with_article(std::string_view change) {
  return (change.find_first_of("aeiou") == 0 ? "an " : "a ") + std::string(change);
}

bool same_pair(const LibraryItem& a, std::string_view indicator_id, std::string_view terminal_id) {
  return a.indicator_id == indicator_id && a.terminal_id == terminal_id;
}

std::optional<LibraryItem> pair_item(const LibraryIndex& index, const ChangeJournalRecord& j) {
  for (const auto& item : index.items) {
    if (same_pair(item, j.indicator_id, j.terminal_id)) return item;
  }
  return std::nullopt;
}

// `file` as a path relative to the data folder, "/"-separated (the whole path when it lies elsewhere).
std::string data_relative(const ChangeJournalRecord& j, const std::string& file) {
  const fs::path rel = text::path_from_text(file).lexically_relative(text::path_from_text(j.data_dir));
  if (rel.empty() || *rel.begin() == "..") return file;
  return text::path_text(fs::path(rel.generic_string<fs::path::value_type>()));
}

// The deployed relative paths of `item` among `files`.
std::vector<std::string> rel_paths_of(const LibraryItem& item, const std::vector<std::string>& files, NameCase names) {
  std::set<std::string> keys;
  for (const auto& d : files) keys.insert(deployed_file_key(text::path_from_text(d), names));
  std::vector<std::string> out;
  const fs::path deploy_path = text::path_from_text(item.deploy_path);
  for (const auto& rel : item.deployed_files) {
    if (is_contained_relative_path(rel) && keys.count(deployed_file_key(join_deployed(deploy_path, rel), names)))
      out.push_back(rel);
  }
  return out;
}

// library.json after an item left the terminal: the item goes, and an item that had replaced its version
// of a file takes over what this one had replaced there. With `remaining` files (they could not be
// deleted) the item stays, holding just those.
void release_item(LibraryIndex& index, const LibraryItem& item, const std::vector<std::string>& remaining,
                  NameCase names) {
  LibraryItem* current = find_library_item_mut(index.items, item.indicator_id, item.terminal_id);
  if (!current) return;
  if (!remaining.empty()) {
    const std::set<std::string> keep(remaining.begin(), remaining.end());
    std::erase_if(current->deployed_files, [&](const std::string& f) { return !keep.count(f); });
    std::erase_if(current->kept_files, [&](const std::string& f) { return !keep.count(f); });
    std::erase_if(current->replaced_files, [&](const ReplacedFile& f) { return !keep.count(f.path); });
    if (current->file_sums)
      std::erase_if(*current->file_sums, [&](const DeployedFileSum& f) { return !keep.count(f.path); });
    return;
  }
  const LibraryItem gone = *current;
  std::erase_if(index.items, [&](const LibraryItem& i) { return same_pair(i, gone.indicator_id, gone.terminal_id); });
  hand_over_replaced_notes(index, gone, names);
}

// The files of `item` whose size or digest is not the one its record keeps (missing ones too). The size
// alone cannot tell: a copy whose data a power cut took before it reached the disk can have its size and
// hold zeros.
std::vector<std::string> files_not_as_recorded(const LibraryItem& item) {
  std::vector<std::string> out;
  if (!item.file_sums) return out;
  const fs::path deploy_path = text::path_from_text(item.deploy_path);
  for (const auto& sum : *item.file_sums) {
    if (!is_contained_relative_path(sum.path)) continue;
    const fs::path file = join_deployed(deploy_path, sum.path);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A file that cannot be read now is not a lost one: the recovery waits rather than undo the deploy.
    if (ec) (void)file_is_there(file);
    if (ec || size != sum.size_bytes || !content_matches(file, sum)) out.push_back(sum.path);
  }
  return out;
}

// Half-made copies that a kill left beside any file the journal names or any backup copy it makes.
void remove_half_made_copies(const ChangeJournalRecord& j, HeldFolders& held) {
  std::vector<fs::path> written;
  const auto add = [&](const fs::path& p) { written.push_back(p); };
  for (const auto& f : j.files) {
    add(text::path_from_text(f.path));
    if (f.previous == PreviousContent::Backup && !f.previous_copy.empty()) {
      // A backup copy cut short by a kill, under either of the names it is made under.
      fs::path copy = text::path_from_text(f.previous_copy);
      add(copy);
      copy += std::string(kPartialCopySuffix);
      add(copy);
      std::error_code ec;
      try {
        held.remove_file(copy, ec);
      } catch (const AppError& e) {
        // Its folder cannot be reached now: the copy stays for a later look.
        log_warn(kLogTarget, "[ZRV] half-made copy not removed: " + e.text());
      }
    }
  }
  held.remove_copy_leftovers(written);
}

fs::path backup_folder_of(const fs::path& data_root, const ChangeJournalRecord& j) {
  return is_plain_name(j.backup_id) ? data_root / "backups" / text::path_from_text(j.backup_id) : fs::path();
}

// The terminals known now, asked for once for a recovery and only when a journal needs them.
class TerminalsKnownNow {
 public:
  explicit TerminalsKnownNow(const ChangeRecovery& recovery) : recovery_(recovery) {}
  // None when no source is set. Throws AppError when discovery fails.
  const std::vector<KnownTerminal>* get() {
    if (!asked_) {
      if (const KnownTerminals source = recovery_.known_terminals()) terminals_ = source();  // may be none
      asked_ = true;
    }
    return terminals_ ? &*terminals_ : nullptr;
  }

 private:
  const ChangeRecovery& recovery_;
  bool asked_ = false;
  std::optional<std::vector<KnownTerminal>> terminals_;
};

// One recovery, passed along to each of its steps: the program's folder, the recovery's object and the
// terminals known now.
struct RecoveryRun {
  fs::path data_root;
  ChangeRecovery& recovery;
  TerminalsKnownNow known;
};

// A journal as the recovery reads it, once: its record, every path of which was checked whole (whole
// text, inside the terminal's data folder or the program's folders, reached through the folders the
// change held), and those folders, held from then on. Each step acts through them.
struct CheckedJournal {
  fs::path file;
  ChangeJournalRecord record;
  std::unique_ptr<HeldFolders> held;
  std::string name() const { return text::path_text(file.filename()); }
};

// An install or update that an ended process left: undone unless library.json holds its new record and
// the files that record names have their sizes and digests (a power cut can leave the record while files lost their
// bytes: such a deploy is undone, its record with it).
void recover_deploy(RecoveryRun& run, const CheckedJournal& cj, const std::optional<LibraryItem>& current) {
  const ChangeJournalRecord& j = cj.record;
  HeldFolders& held = *cj.held;
  std::error_code ec;
  bool undo_record = false;
  if (current && current != j.item_before) {
    const auto lost = files_not_as_recorded(*current);
    if (lost.empty()) {
      fs::remove(cj.file, ec);
      return;
    }
    log_warn(kLogTarget, "[ZRV] " + with_article(change_text(j.kind)) + " of '" + j.indicator_id +
                             "' left files that are not as recorded (" + lost.front() +
                             (lost.size() > 1 ? ", ..." : "") + "): it is undone");
    undo_record = true;
  }
  const auto failed = undo_change(j, held, run.recovery);
  if (!failed.empty()) {
    // The journal stays until every file is back: the next start tries again.
    std::string text = "[ZRV] " + with_article(change_text(j.kind)) + " of '" + j.indicator_id +
                       "' that was cut short is not undone yet; not put back:";
    for (const auto& f : failed) text += " " + f;
    log_warn(kLogTarget, text);
    return;
  }
  if (undo_record) {
    try {
      update_library_index([&](LibraryIndex& index) {
        if (j.item_before) put_library_item(index, *j.item_before);
        else
          std::erase_if(index.items, [&](const LibraryItem& i) { return same_pair(i, j.indicator_id, j.terminal_id); });
      });
    } catch (const AppError& e) {
      log_warn(kLogTarget, "[ZRV] unfinished " + change_text(j.kind) + " of '" + j.indicator_id +
                               "' left for later: " + app_error_message(e));
      return;
    }
  }
  remove_journal_leftovers(j, held);
  if (const fs::path backup = backup_folder_of(run.data_root, j); !backup.empty()) {
    // The backup describes no deployment any more.
    held.remove_file(backup / kBackupMetaName, ec);
    held.let_go(backup);
    remove_backup_if_no_files(backup);
  }
  fs::remove(cj.file, ec);
  log_warn(kLogTarget, "[ZRV] " + with_article(change_text(j.kind)) + " of '" + j.indicator_id + "' into " +
                           j.deploy_path + " was cut short; rolled back from backup '" + j.backup_id + "'");
}

// An uninstall is finished; a roll-back is undone unless committed, else finished.
void recover_change(RecoveryRun& run, const CheckedJournal& cj, const std::optional<LibraryItem>& current) {
  const ChangeJournalRecord& j = cj.record;
  HeldFolders& held = *cj.held;
  const bool library_done = current != j.item_before;
  const std::string what = j.kind == ChangeKind::Uninstall ? "uninstall" : "roll-back";
  std::string outcome;
  remove_half_made_copies(j, held);  // before the folders the change empties are pruned
  try {
    if (j.kind == ChangeKind::Rollback && !j.committed) {
      if (const auto unrestored = undo_change(j, held, run.recovery); !unrestored.empty()) {
        log_warn(kLogTarget, "[ZRV] unfinished roll-back of '" + j.indicator_id +
                                 "' left for later: not put back yet: " + unrestored.front());
        return;
      }
      outcome = "undone";
    } else if (!library_done) {
      const auto failed =
          j.kind == ChangeKind::Uninstall ? finish_files(j, held, run.recovery) : std::vector<JournalFailure>();
      prune_folders_of(j, held);
      finish_library_change(j, failed);
      outcome = failed.empty() ? "finished" : "finished; files that could not be deleted stay in the library";
    } else {
      outcome = "finished";
    }
  } catch (const AppError& e) {
    log_warn(kLogTarget,
             "[ZRV] unfinished " + what + " of '" + j.indicator_id + "' left for later: " + app_error_message(e));
    return;
  }
  remove_journal_leftovers(j, held);
  std::error_code ec;
  fs::remove(cj.file, ec);
  log_warn(kLogTarget, "[ZRV] " + with_article(what) + " of '" + j.indicator_id + "' was cut short; " + outcome);
}

// ---- Journals the recovery does not carry out ----

// The line the log gets for a notice.
std::string notice_line(const RecoveryNotice& n) {
  std::string text = "[ZRV] ";
  const std::string change = n.change.empty() ? std::string("change") : n.change;
  const std::string what =
      "an unfinished " + change + " of '" + n.indicator_id + "' in terminal '" + n.terminal_id + "'";
  if (n.outcome == "set_aside")
    text += what + " was not carried out: its journal names '" + n.detail + "', outside the terminal's data folder; " +
            "the journal was set aside as " + n.kept_as;
  else if (n.outcome == "set_aside_broken_path")
    text += what + " was not carried out: its journal names a path that is not whole text (" + n.detail +
            "); the journal was set aside as " + n.kept_as;
  else if (n.outcome == "set_aside_other_terminal")
    text += what + " was not carried out: its journal's data folder '" + n.detail +
            "' is not that terminal's as discovered now; the journal was set aside as " + n.kept_as;
  else if (n.outcome == "damaged")
    text +=
        what + " was left as it was: its journal " + n.journal + " is damaged (" + n.detail + "); kept as " + n.kept_as;
  else
    text += what + " waits: the terminal's data folder cannot be read (" + n.detail + "); the journal " + n.journal +
            " stays";
  return text;
}

// Moves the journal out of the recovery's way, under its own name followed by `suffix` (and the time,
// when that name is taken). The name it got; empty when it could not move (it then stays a journal).
std::string set_aside(const fs::path& journal, std::string_view suffix) {
  fs::path kept = journal;
  kept += std::string(suffix);
  std::error_code ec;
  if (file_presence(kept, ec) != Presence::Absent) {
    std::string stamp = rfc3339_utc(std::chrono::system_clock::now());
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    kept += "-" + stamp;
  }
  rename_owned_file(journal, kept, ec);
  if (ec) {
    log_warn(kLogTarget,
             "[ZRV] journal " + text::path_text(journal.filename()) + " not set aside: " + os_error_text(ec));
    return {};
  }
  return text::path_text(kept.filename());
}

// What can be read of a damaged journal: the top level's texts before the damage.
struct JournalFragment {
  std::string kind;
  std::string indicator_id;
  std::string terminal_id;
};

struct FragmentReader : nlohmann::json_sax<nlohmann::json> {
  JournalFragment out;
  int depth = 0;
  std::string last_key;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool string(string_t& val) override {
    if (depth != 1) return true;
    if (last_key == "kind") out.kind = val;
    else if (last_key == "indicatorId") out.indicator_id = val;
    else if (last_key == "terminalId") out.terminal_id = val;
    return true;
  }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t& val) override {
    if (depth == 1) last_key = val;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

JournalFragment read_fragment(const fs::path& journal, std::string_view bytes) {
  FragmentReader reader;
  nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json, false);
  JournalFragment f = reader.out;
  if (f.kind.empty()) {
    if (ends_with(journal.filename(), kOldDeploySuffix)) f.kind = "install";
    else if (ends_with(journal.filename(), kOldUninstallSuffix)) f.kind = "uninstall";
    else if (ends_with(journal.filename(), kOldRollbackSuffix)) f.kind = "rollback";
  }
  return f;
}

// Whether `a` and `b` name one path as written, in the letter case of the data folder's volume.
bool same_path_text(const fs::path& a, const fs::path& b, NameCase names) {
  return deployed_file_key(a, names) == deployed_file_key(b, names);
}

// The data folder's MQL4 and MQL5 as they are now.
struct MqlFolders {
  bool plain = false;            // one is a folder
  std::vector<fs::path> linked;  // those that are a link or junction leading to a folder (the trader's)
};
// Throws AppError when that cannot be told.
MqlFolders mql_folders_in(const fs::path& dir) {
  MqlFolders out;
  for (const char* mql : {"MQL4", "MQL5"}) {
    const fs::path p = dir / mql;
    if (!file_is_there(p)) continue;
    std::error_code ec;
    if (is_link_or_junction(p)) {
      if (fs::is_directory(p, ec)) out.linked.push_back(p);
    } else if (fs::symlink_status(p, ec).type() == fs::file_type::directory) {
      out.plain = true;
    }
  }
  return out;
}

// Whether the journal's data folder `dir` looks like a terminal's: MetaTrader keeps its MQL4 or MQL5
// folder there, which the trader may have moved elsewhere, leaving a link or junction in its place. Such
// a link counts where the change followed it (`recorded`, the folders it held: whether it still leads to
// the same folder is asked of each of them later) or, for a journal of an earlier version (none
// recorded), where it leads to a folder now.
bool is_terminal_data_folder(const fs::path& dir, const MqlFolders& mql,
                             const std::vector<HeldFolderRecord>& recorded) {
  if (mql.plain) return true;
  if (recorded.empty()) return !mql.linked.empty();
  const NameCase names = name_case_of(dir);
  return std::any_of(mql.linked.begin(), mql.linked.end(), [&](const fs::path& link) {
    return std::any_of(recorded.begin(), recorded.end(),
                       [&](const HeldFolderRecord& r) { return same_path_text(r.path, link, names); });
  });
}

// The paths of the journal that lie in the terminal's data folder.
std::vector<std::string> terminal_paths(const ChangeJournalRecord& j) {
  std::vector<std::string> out;
  if (!j.deploy_path.empty()) out.push_back(j.deploy_path);
  for (const auto& f : j.files) out.push_back(f.path);
  out.insert(out.end(), j.created_dirs.begin(), j.created_dirs.end());
  if (j.item_before) out.push_back(j.item_before->deploy_path);
  if (j.restored_item) out.push_back(j.restored_item->deploy_path);
  return out;
}

// For a journal of an earlier version, whose change followed no link: the first path it names whose way
// below the data folder `dir` meets a link or junction other than the data folder's MQL4 or MQL5
// (`followed`); none when there is none. Throws AppError when the way cannot be read.
std::optional<std::string> link_below(const ChangeJournalRecord& j, const fs::path& dir,
                                      const std::vector<fs::path>& followed) {
  const NameCase names = name_case_of(dir);
  std::set<std::string> seen;
  for (const auto& text : terminal_paths(j)) {
    const fs::path p = text::path_from_text(text);
    const fs::path rel = p.lexically_relative(dir);
    // Paths that do not lie below it as written are judged by where they resolve (path_outside).
    if (rel.empty() || *rel.begin() == ".." || rel.lexically_normal() != rel) continue;
    fs::path way = dir;
    for (const auto& part : rel) {
      way /= part;
      if (!seen.insert(deployed_file_key(way, names)).second) continue;
      if (std::any_of(followed.begin(), followed.end(),
                      [&](const fs::path& f) { return same_path_text(f, way, names); }))
        continue;
      if (!file_is_there(way)) break;
      if (is_link_or_junction(way)) return text;
    }
  }
  return std::nullopt;
}

// The first path the journal names that the gate does not admit; none when all lie inside. Throws
// AppError when one cannot be told.
std::optional<std::string> path_outside(const ChangeJournalRecord& j, const HeldFolders& gate,
                                        const fs::path& data_root) {
  std::optional<std::string> outside;
  const auto need = [&](const std::string& path, GateRoot root) {
    if (outside || path.empty()) return;
    switch (gate.judge(text::path_from_text(path), root)) {
      case GateVerdict::Inside: return;
      case GateVerdict::Outside: outside = path; return;
      case GateVerdict::CannotTell:
        throw AppError(ErrorKind::SystemIo, "cannot tell where '" + path + "' leads: it cannot be read");
    }
  };
  need(j.deploy_path, GateRoot::Terminal);
  for (const auto& f : j.files) {
    need(f.path, GateRoot::Terminal);
    need(f.source, GateRoot::Program);
    need(f.previous_copy, GateRoot::Program);
  }
  for (const auto& d : j.created_dirs) need(d, GateRoot::Terminal);
  if (j.item_before) need(j.item_before->deploy_path, GateRoot::Terminal);
  if (j.restored_item) need(j.restored_item->deploy_path, GateRoot::Terminal);
  if (!outside && !j.undo_dir.empty()) {
    // An undo folder is removed whole once the change ends: only one of the program's own.
    const fs::path undo = text::path_from_text(j.undo_dir);
    const std::string name = text::path_text(undo.filename());
    if (!name.starts_with("undo-") || !is_plain_name(name) ||
        deployed_file_key(undo.parent_path(), name_case_of(data_root)) !=
            deployed_file_key(data_root / "cache", name_case_of(data_root)))
      return j.undo_dir;
    need(j.undo_dir, GateRoot::Program);
  }
  return outside;
}

// The first path the journal names that is not whole text (broken_path_text); none when all are.
std::optional<std::string> broken_path_in(const ChangeJournalRecord& j) {
  std::optional<std::string> broken;
  const auto need = [&](std::string_view field, const std::string& path) {
    if (!broken) broken = broken_path_text(field, path);
  };
  const auto need_item = [&](std::string_view field, const std::optional<LibraryItem>& item) {
    if (broken || !item) return;
    broken = broken_path_in(*item);
    if (broken) *broken = std::string(field) + "." + *broken;
  };
  need("dataDir", j.data_dir);
  need("deployPath", j.deploy_path);
  need("backupId", j.backup_id);
  need("undoDir", j.undo_dir);
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    const std::string at = "changes[" + std::to_string(i) + "].";
    need(at + "path", j.files[i].path);
    need(at + "source", j.files[i].source);
    need(at + "previousCopy", j.files[i].previous_copy);
  }
  for (std::size_t i = 0; i < j.created_dirs.size(); ++i)
    need("createdDirs[" + std::to_string(i) + "]", j.created_dirs[i]);
  need_item("item", j.item_before);
  need_item("restoredItem", j.restored_item);
  return broken;
}

// The folders through which the recovery acts on the journal's paths: none when the journal is set aside
// or waits.
std::unique_ptr<HeldFolders> gate_for(RecoveryRun& run, const fs::path& journal, const ChangeJournalRecord& j) {
  RecoveryNotice n{"", change_text(j.kind), j.indicator_id, j.terminal_id, text::path_text(journal.filename()), "", ""};
  const auto set_aside_as = [&](std::string outcome, std::string detail) {
    n.outcome = std::move(outcome);
    n.detail = std::move(detail);
    n.kept_as = set_aside(journal, kSetAsideSuffix);
    if (!n.kept_as.empty()) run.recovery.tell(std::move(n));
    return nullptr;
  };
  // A path holding a NUL is one file to the checks below and another to the system: none is looked at.
  if (auto broken = broken_path_in(j)) return set_aside_as("set_aside_broken_path", std::move(*broken));
  const fs::path data_dir = text::path_from_text(j.data_dir);
  std::error_code ec;
  const Presence there = data_dir.is_absolute() ? file_presence(data_dir, ec) : Presence::Present;
  if (there != Presence::Present) {
    // A stick pulled, a drive not there: the terminal's files are not touched until it can be read.
    n.outcome = "waiting";
    n.detail = (ec ? os_error_text(ec) : "no such folder") + ": " + j.data_dir;
    run.recovery.tell(std::move(n));
    return nullptr;
  }
  try {
    std::vector<HeldFolderRecord> recorded;
    for (const auto& f : j.held_folders)
      recorded.push_back({text::path_from_text(f.path), FolderIdentity{f.volume, f.index}});
    const std::vector<fs::path> program_folders{run.data_root / "backups", run.data_root / "cache"};
    std::unique_ptr<HeldFolders> gate;
    MqlFolders mql;
    if (data_dir.is_absolute()) mql = mql_folders_in(data_dir);
    // A journal of an earlier version names no held folders: that change followed no link, and its
    // recovery follows none either, but for the data folder's MQL4 or MQL5 the trader has moved since.
    const bool older = recorded.empty();
    const bool follow = !older || !mql.linked.empty();
    if (data_dir.is_absolute() && is_terminal_data_folder(data_dir, mql, recorded)) {
      gate = std::make_unique<HeldFolders>(data_dir, program_folders,
                                           follow ? LinksOnTheWay::Followed : LinksOnTheWay::Refused);
      // A folder that holds the program's own is no terminal's.
      if (gate->judge(run.data_root, GateRoot::Terminal) == GateVerdict::Inside) gate.reset();
    }
    // A copy of a terminal's folder that the user keeps is no terminal's, whatever it holds.
    if (gate) {
      const auto* terminals = run.known.get();
      if (terminals &&
          !is_data_dir_of_terminal(data_dir, j.terminal_id, *terminals, load_library_index_in(run.data_root)))
        return set_aside_as("set_aside_other_terminal", j.data_dir);
    }
    auto outside = gate ? path_outside(j, *gate, run.data_root) : std::optional<std::string>(j.data_dir);
    if (!outside && gate && older && follow) {
      // Through the trader's MQL4 or MQL5 link, and no other.
      outside = link_below(j, data_dir, mql.linked);
      for (const auto& link : mql.linked)
        if (!outside) gate->hold(link);
    }
    if (!outside && gate) {
      // Each folder the change held is still the one it planned in, reached through the links it
      // followed: otherwise one was swapped since.
      if (const auto changed = gate->first_changed(recorded))
        outside = text::path_text(*changed) + " (no longer the folder the change planned in)";
    }
    if (!outside) return gate;
    return set_aside_as("set_aside", *outside);
  } catch (const AppError& e) {
    n.outcome = "waiting";
    n.detail = app_error_message(e);
    run.recovery.tell(std::move(n));
    return nullptr;
  }
}

// Reads the journal `file` once and checks it whole; none when it is set aside, damaged, waits or was
// finished meanwhile.
std::optional<CheckedJournal> read_checked(RecoveryRun& run, const fs::path& file) {
  std::error_code read_ec;
  const std::string bytes = read_regular_file(file, kJournalMaxBytes, read_ec);
  if (read_ec == std::errc::no_such_file_or_directory) return std::nullopt;  // finished meanwhile
  CheckedJournal cj{file, {}, nullptr};
  try {
    if (read_ec == std::errc::file_too_large) throw record::RecordError(os_error_text(read_ec));
    if (read_ec) {
      run.recovery.tell({"waiting", "", "", "", cj.name(), "", os_error_text(read_ec)});
      return std::nullopt;
    }
    cj.record = read_journal(file, bytes);
  } catch (const record::RecordError& e) {
    // Nothing of it is carried out: what a damaged journal names cannot be trusted. It is kept for the
    // user, with the item and terminal it names, as far as they can be read.
    const JournalFragment f = read_fragment(file, bytes);
    RecoveryNotice n{"damaged", f.kind, f.indicator_id, f.terminal_id, cj.name(), "", e.what()};
    n.kept_as = set_aside(file, kDamagedSuffix);
    if (!n.kept_as.empty()) run.recovery.tell(std::move(n));
    return std::nullopt;
  }
  cj.held = gate_for(run, file, cj.record);
  if (!cj.held) return std::nullopt;
  return cj;
}

void recover_one(RecoveryRun& run, const fs::path& file) {
  const auto cj = read_checked(run, file);
  if (!cj) return;
  const ChangeJournalRecord& j = cj->record;
  // The change may have lived long enough to store its record.
  try {
    const std::optional<LibraryItem> current = pair_item(load_library_index_in(run.data_root), j);
    if (j.kind == ChangeKind::Install || j.kind == ChangeKind::Update) recover_deploy(run, *cj, current);
    else recover_change(run, *cj, current);
  } catch (const AppError& e) {
    run.recovery.tell(
        {"waiting", change_text(j.kind), j.indicator_id, j.terminal_id, cj->name(), "", app_error_message(e)});
  }
}

}  // namespace

std::string path_record_text(const fs::path& p) {
#ifdef _WIN32
  return text::path_text(p);
#else
  return p.native();
#endif
}

std::vector<JournalFolder> journal_folders(const HeldFolders& held) {
  std::vector<JournalFolder> out;
  for (const auto& r : held.records()) out.push_back({path_record_text(r.path), r.identity.volume, r.identity.index});
  return out;
}

std::unique_ptr<HeldFolders> folders_of_change(const fs::path& data_dir, const fs::path& data_root) {
  // The program's folders are there before they are held, a change makes its backup and undo folders in
  // them, and its journal names them: one made now is on the disk before.
  bool made = false;
  for (const char* name : {"backups", "cache"}) {
    std::error_code ec;
    made = fs::create_directories(data_root / name, ec) || made;
  }
  if (made) (void)flush_folder(data_root);
  return std::make_unique<HeldFolders>(data_dir, std::vector<fs::path>{data_root / "backups", data_root / "cache"});
}

fs::path journal_path(std::string_view stem) {
  fs::path p = backups_dir() / text::path_from_text(std::string(stem));
  p += std::string(kJournalSuffix);
  return p;
}

bool is_journal_name(const fs::path& name) {
  return ends_with(name, kJournalSuffix) || ends_with(name, kOldDeploySuffix) || ends_with(name, kOldUninstallSuffix) ||
         ends_with(name, kOldRollbackSuffix);
}

ChangeJournalRecord read_journal(const fs::path& journal, std::string_view text) {
  const fs::path name = journal.filename();
  if (ends_with(name, kOldDeploySuffix))
    return from_old(record::read_text<DeployJournalRecord>(text), journal.parent_path());
  if (ends_with(name, kOldUninstallSuffix) || ends_with(name, kOldRollbackSuffix))
    return with_undo_copies(record::read_text<ChangeJournalRecord>(text));
  ChangeJournalRecord j = record::read_text<ChangeJournalRecord>(text);
  // Paths below the data folder are kept relative to it (older versions kept every path whole).
  const fs::path data_dir = text::path_from_text(j.data_dir);
  if (data_dir.is_absolute()) {
    each_path(j, [&](std::string& p) {
      if (is_contained_relative_path(p)) p = path_record_text(data_dir / text::path_from_text(p));
    });
  }
  return j;
}

void ChangeRecovery::mark(std::set<fs::path>& names, const fs::path& p, bool held) {
  std::lock_guard lk(held_mu_);
  if (held) names.insert(p.filename());
  else names.erase(p.filename());
}

void ChangeRecovery::hold_journal(const fs::path& p) { mark(holdings_.journals, p, true); }
void ChangeRecovery::let_go_journal(const fs::path& p) { mark(holdings_.journals, p, false); }
void ChangeRecovery::hold_stage(const fs::path& p) { mark(holdings_.stages, p, true); }
void ChangeRecovery::let_go_stage(const fs::path& p) { mark(holdings_.stages, p, false); }

void ChangeRecovery::tell(RecoveryNotice n) {
  log_warn(kLogTarget, notice_line(n));
  std::lock_guard lk(mu_);
  if (std::find(notices_.begin(), notices_.end(), n) == notices_.end()) notices_.push_back(std::move(n));
}

std::vector<RecoveryNotice> ChangeRecovery::notices() const {
  std::lock_guard lk(mu_);
  return notices_;
}

void ChangeRecovery::clear_notices() {
  std::lock_guard lk(mu_);
  notices_.clear();
}

// The recovery's settings are swapped and copied under its lock, and a hook is called outside it.
template <class T>
T ChangeRecovery::swap_in(T& slot, T value) {
  std::lock_guard lk(mu_);
  std::swap(slot, value);
  return value;
}

template <class T>
T ChangeRecovery::copy_of(const T& slot) const {
  std::lock_guard lk(mu_);
  return slot;
}

KnownTerminals ChangeRecovery::set_known_terminals(KnownTerminals fn) { return swap_in(known_, std::move(fn)); }

KnownTerminals ChangeRecovery::known_terminals() const { return copy_of(known_); }

FileChangeHook ChangeRecovery::set_file_change_hook(FileChangeHook fn) {
  return swap_in(file_change_hook_, std::move(fn));
}

std::error_code ChangeRecovery::before_file_change(const fs::path& dest) const {
  const FileChangeHook hook = copy_of(file_change_hook_);
  return hook ? hook(dest) : std::error_code();
}

FileChangeHook ChangeRecovery::set_put_back_hook(FileChangeHook fn) { return swap_in(put_back_hook_, std::move(fn)); }

std::error_code ChangeRecovery::before_put_back(const fs::path& dest) const {
  const FileChangeHook hook = copy_of(put_back_hook_);
  return hook ? hook(dest) : std::error_code();
}

ChangeRecovery& change_recovery(const AppState& state) {
  const auto recovery = state.modules.get<ChangeRecovery>();
  if (!recovery) throw AppError(ErrorKind::Internal, "the program's change recovery is not set up");
  return *recovery;
}

HeldJournal::HeldJournal(fs::path path, const ChangeJournalRecord& journal, ChangeRecovery& recovery)
    : path_(std::move(path)), recovery_(recovery), errors_at_start_(std::uncaught_exceptions()) {
  const std::string text = journal_text(journal);
  recovery_.hold_journal(path_);
  if (auto ec = try_atomic_write_file(path_, text)) {
    recovery_.let_go_journal(path_);
    throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(path_));
  }
}

void HeldJournal::save(const ChangeJournalRecord& journal) {
  if (auto ec = try_atomic_write_file(path_, journal_text(journal)))
    throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(path_));
}

HeldJournal::~HeldJournal() {
  // An error on its way before the change ended: the recovery finishes or undoes what it records.
  const bool cut_short = std::uncaught_exceptions() > errors_at_start_ && !ended_;
  std::error_code ec;
  if (!keep_ && !cut_short) fs::remove(path_, ec);
  recovery_.let_go_journal(path_);
}

HeldStageFolder::HeldStageFolder(fs::path dir, ChangeRecovery& recovery) : dir_(std::move(dir)), recovery_(recovery) {
  recovery_.hold_stage(dir_);
}

HeldStageFolder::~HeldStageFolder() { recovery_.let_go_stage(dir_); }

std::vector<std::string> undo_change(const ChangeJournalRecord& j, HeldFolders& held, const ChangeRecovery& recovery) {
  const fs::path data_dir = text::path_from_text(j.data_dir);
  std::vector<std::string> failed;
  const auto not_undone = [&](const FileChange& f, std::string_view what, const std::error_code& ec) {
    log_warn(kLogTarget, "[ZRV] " + std::string(what) + ": " + f.path + (ec ? ": " + os_error_text(ec) : ""));
    failed.push_back(data_relative(j, f.path));
  };
  // The journal goes once this returns: what was put back and removed is on the disk by then.
  FlushBatch batch;
  for (auto it = j.files.rbegin(); it != j.files.rend(); ++it) {
    const FileChange& f = *it;
    const fs::path dest = text::path_from_text(f.path);
    std::error_code ec;
    try {
      if (f.previous != PreviousContent::None) {
        if (f.previous_copy.empty()) {
          not_undone(f, "no copy to put back", ec);
          continue;
        }
        const fs::path copy = text::path_from_text(f.previous_copy);
        const Presence copy_there = held.presence(copy, ec);
        if (copy_there == Presence::Unknown) {
          not_undone(f, "not put back (its copy cannot be read)", ec);
          continue;
        }
        if (copy_there == Presence::Absent || !held.is_regular_file(copy)) continue;  // not changed yet
        ec = recovery.before_put_back(dest);
        // A change that removed the file pruned its folder.
        if (!ec) held.make_folders(dest.parent_path(), ec);
        if (!ec) held.copy(copy, dest, ec, false);
        if (ec) not_undone(f, "not put back", ec);
        else batch.add_folders_up_to(dest, data_dir);
      } else if (!f.existed) {
        const Presence there = held.presence(dest, ec);
        if (there == Presence::Absent) continue;
        if (there == Presence::Present) ec = recovery.before_put_back(dest);
        if (!ec && there == Presence::Present && held.is_regular_file(dest)) held.remove_file(dest, ec, false);
        if (ec || held.presence(dest, ec) != Presence::Absent) not_undone(f, "not removed", ec);
        else batch.add_folder(dest.parent_path());
      }
    } catch (const AppError& e) {
      // A link met below a held folder, or a folder not there: nothing is put back through it.
      log_warn(kLogTarget, "[ZRV] not undone: " + f.path + ": " + e.text());
      failed.push_back(data_relative(j, f.path));
    }
  }
  try {
    remove_half_made_copies(j, held);  // else a created folder holding one would stay
    for (auto it = j.created_dirs.rbegin(); it != j.created_dirs.rend(); ++it) {
      const fs::path dir = text::path_from_text(*it);
      if (held.remove_empty_folder(dir)) batch.add_folder(dir.parent_path());
    }
  } catch (const AppError& e) {
    // What the files need is done; a folder left is removed with the journal's next look.
    log_warn(kLogTarget, "[ZRV] an undo left a folder: " + e.text());
  }
  if (auto ec = batch.flush()) log_warn(kLogTarget, "[ZRV] an undo not flushed to the disk: " + os_error_text(ec));
  std::reverse(failed.begin(), failed.end());
  return failed;
}

std::vector<JournalFailure> finish_files(const ChangeJournalRecord& j, HeldFolders& held,
                                         const ChangeRecovery& recovery) {
  std::vector<JournalFailure> failed;
  const fs::path data_dir = text::path_from_text(j.data_dir);
  // The folder changed under the change, or a link appeared below it: that file is not changed.
  const auto refused = [](const FileChange& f, const AppError& e, std::error_code& ec) {
    if (!ec) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    log_warn(kLogTarget, "[ZRV] not changed: " + f.path + ": " + e.text());
  };
  // Every copy is made beside its file first and all are flushed together, so that each is whole on the
  // disk before it takes its name, for about one flush in all.
  std::vector<fs::path> copies(j.files.size());  // each one's name in its file's folder
  std::vector<std::error_code> copy_failed(j.files.size());
  FlushBatch copied;
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    const FileChange& f = j.files[i];
    if (f.source.empty()) continue;
    const fs::path dest = text::path_from_text(f.path);
    std::error_code& ec = copy_failed[i];
    try {
      held.make_folders(dest.parent_path(), ec);
      if (!ec) copies[i] = held.copy_beside(text::path_from_text(f.source), dest, ec);
    } catch (const AppError& e) {
      refused(f, e, ec);
    }
    if (!ec) copied.add_file(dest.parent_path() / copies[i]);
  }
  if (const auto ec = copied.flush()) {
    for (std::size_t i = 0; i < j.files.size(); ++i) {
      if (copies[i].empty()) continue;
      held.drop_copy(copies[i], text::path_from_text(j.files[i].path));
      copies[i].clear();
      copy_failed[i] = ec;
    }
  }
  FlushBatch batch;  // what library.json and the journal's next step count on
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    const FileChange& f = j.files[i];
    const fs::path dest = text::path_from_text(f.path);
    fs::path copy = std::move(copies[i]);  // not yet in place
    std::error_code ec = recovery.before_file_change(dest);
    try {
      if (!ec && f.source.empty()) {
        held.remove_file(dest, ec);
      } else if (!ec && copy_failed[i]) {
        ec = copy_failed[i];
      } else if (!ec) {
        held.put_copy_in_place(copy, dest, ec);
        copy.clear();
      }
    } catch (const AppError& e) {
      refused(f, e, ec);
    }
    if (!copy.empty()) held.drop_copy(copy, dest);
    if (ec) failed.push_back({f.path, ec});
    else batch.add_folders_up_to(dest, data_dir);
  }
  if (auto ec = batch.flush(); ec && failed.empty()) failed.push_back({j.data_dir, ec});
  return failed;
}

void prune_folders_of(const ChangeJournalRecord& j, HeldFolders& held) {
  if (!j.item_before) return;
  std::vector<std::string> gone;
  for (const auto& f : j.files) {
    if (f.source.empty()) gone.push_back(f.path);
  }
  const fs::path deploy_path = text::path_from_text(j.item_before->deploy_path);
  std::vector<std::string> rels = rel_paths_of(*j.item_before, gone, name_case_of(text::path_from_text(j.data_dir)));
  if (j.kind == ChangeKind::Uninstall) {
    // The item leaves: a folder that its files deleted by hand left empty goes too.
    for (const auto& rel : j.item_before->deployed_files) {
      std::error_code ec;
      if (is_contained_relative_path(rel) && held.presence(join_deployed(deploy_path, rel), ec) == Presence::Absent)
        rels.push_back(rel);
    }
  }
  prune_empty_dirs(held, deploy_path, rels);
}

void finish_library_change(const ChangeJournalRecord& j, const std::vector<JournalFailure>& failed) {
  update_library_index([&](LibraryIndex& index) {
    if (j.kind == ChangeKind::Rollback && j.restored_item) {
      // The record of the version the terminal holds again, also where the item was uninstalled since.
      LibraryItem restored = *j.restored_item;
      restored.installed_at = rfc3339_utc(std::chrono::system_clock::now());
      if (LibraryItem* item = find_library_item_mut(index.items, j.indicator_id, j.terminal_id)) *item = restored;
      else index.items.push_back(restored);
      return;
    }
    if (j.kind == ChangeKind::Rollback && !j.restored_version.empty()) {
      if (LibraryItem* item = find_library_item_mut(index.items, j.indicator_id, j.terminal_id)) {
        item->version = j.restored_version;
        item->version_code = j.restored_version_code;
        item->file_sums.reset();  // what the earlier version wrote is not known
        item->installed_at = rfc3339_utc(std::chrono::system_clock::now());
      }
      return;
    }
    if (j.item_before) {
      // The files of an uninstall that failed (or, after a kill, that are still there).
      std::vector<std::string> remaining;
      for (const auto& f : failed) remaining.push_back(f.path);
      const NameCase names = name_case_of(text::path_from_text(j.data_dir));
      release_item(index, *j.item_before, rel_paths_of(*j.item_before, remaining, names), names);
    }
  });
}

void remove_journal_leftovers(const ChangeJournalRecord& j, HeldFolders& held) {
  remove_half_made_copies(j, held);
  if (!j.undo_dir.empty()) {
    const fs::path undo = text::path_from_text(j.undo_dir);
    std::error_code ec;
    try {
      held.remove_tree(undo, ec, false);
    } catch (const AppError&) {
      // Its folder is not the one held: nothing is removed there.
    }
  }
}

bool is_data_dir_of_terminal(const fs::path& data_dir, const std::string& terminal_id,
                             const std::vector<KnownTerminal>& known, const LibraryIndex& library) {
  const auto same_folder = [&](const fs::path& other) {
    return path_is_within(data_dir, other) && path_is_within(other, data_dir);
  };
  for (const auto& t : known)
    if (t.id == terminal_id) return same_folder(t.data_dir);
  for (const auto& t : known)
    if (same_folder(t.data_dir)) return true;
  return std::any_of(library.items.begin(), library.items.end(), [&](const LibraryItem& item) {
    if (item.terminal_id != terminal_id || broken_path_in(item)) return false;
    const auto recorded = recorded_data_dir(text::path_from_text(item.deploy_path));
    return recorded && same_folder(*recorded);
  });
}

void recover_unfinished_deploys(const fs::path& data_dir, ChangeRecovery& recovery) {
  try {
    const fs::path backups = data_dir / "backups";
    const auto journals_left = [&] {
      return recovery.with_holdings([&](const ChangeRecovery::Holdings& held) {
        std::error_code ec;
        std::vector<fs::path> journals;
        for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code tec;
          if (it->symlink_status(tec).type() == fs::file_type::regular && is_journal_name(it->path().filename()) &&
              !held.holds_journal(it->path()))
            journals.push_back(it->path());
        }
        std::sort(journals.begin(), journals.end());
        return journals;
      });
    };
    if (journals_left().empty()) return;
    // What an ended process left is finished or undone while no terminal changes (a change of this
    // process that already holds a lock recovers in its own stead).
    std::optional<AllTerminalsLock> all;
    if (!this_thread_changes_terminals()) all.emplace("recovery of unfinished changes");
    RecoveryRun run{data_dir, recovery, TerminalsKnownNow(recovery)};
    for (const auto& journal : journals_left()) {
      recovery.with_holdings([&](const ChangeRecovery::Holdings& held) {
        if (!held.holds_journal(journal)) recover_one(run, journal);
      });
    }
  } catch (const std::exception& e) {
    log_warn(kLogTarget, std::string("[ZRV] unfinished changes could not be finished: ") + e.what());
  }
}

void recover_unfinished_deploys(ChangeRecovery& recovery) {
  fs::path root;
  try {
    root = data_root_dir();
  } catch (const AppError&) {
    return;  // the command that follows reports it
  }
  recover_unfinished_deploys(root, recovery);
}

namespace {

// "<name>.tmp-<random>": an atomic write of `name` that its process did not live to finish.
bool is_temporary_of(const fs::path& file, const std::function<bool(std::string_view)>& name_ok) {
  const std::string name = text::path_text(file.filename());
  const auto at = name.rfind(".tmp-");
  return at != std::string::npos && at > 0 && name_ok(std::string_view(name).substr(0, at));
}

void remove_temporaries_in(const fs::path& folder, const std::function<bool(std::string_view)>& name_ok) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::regular || !is_temporary_of(it->path(), name_ok)) continue;
    remove_owned_file(it->path(), tec);
    if (tec) log_warn(kLogTarget, "[ZRV] temporary file not removed: " + os_error_text(tec));
  }
}

// Undo folders (`cache/undo-*`) that no journal names, a pending one or one set aside: a roll-back
// removes its own after it replied, and a kill during that removal leaves the rest. Nothing is removed
// when a journal cannot be read.
void remove_stale_undo_folders(const fs::path& data_dir) {
  std::vector<std::string> journals;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "backups", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
    journals.push_back(read_regular_file(it->path(), kJournalMaxBytes, tec));
    if (tec) return;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(data_dir / "cache", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    const std::string name = text::path_text(it->path().filename());
    if (it->symlink_status(tec).type() != fs::file_type::directory || !name.starts_with("undo-")) continue;
    if (std::none_of(journals.begin(), journals.end(),
                     [&](const std::string& j) { return j.find(name) != std::string::npos; }))
      stale.push_back(it->path());
  }
  for (const auto& folder : stale) {
    std::error_code rec;
    remove_owned_tree(folder, rec);
    if (rec) log_warn(kLogTarget, "[ZRV] stale undo folder not removed: " + os_error_text(rec));
  }
}

}  // namespace

void clean_up_after_ended_process(const fs::path& data_dir, ChangeRecovery& recovery) {
  recover_unfinished_deploys(data_dir, recovery);
  // Half-written replacements of library.json, of journals and of backups' metadata.
  try {
    const fs::path backups = data_dir / "backups";
    remove_temporaries_in(data_dir,
                          [](std::string_view n) { return n == "library.json" || n == kLibraryGoodCopyName; });
    remove_temporaries_in(backups, [](std::string_view n) { return is_journal_name(fs::path(std::string(n))); });
    // A deploy cut short before its journal reached the disk leaves its backup folder without a file:
    // it describes nothing, and would be listed with no version.
    const auto needed = backups_still_needed(data_dir);
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->symlink_status(tec).type() == fs::file_type::directory) folders.push_back(it->path());
    }
    for (const auto& folder : folders) {
      remove_temporaries_in(folder, [](std::string_view n) { return n == kBackupMetaName; });
      const std::string id = text::path_text(folder.filename());
      if (!backup_is_needed(needed, id)) remove_backup_if_no_files(folder);
    }
  } catch (const std::exception& e) {
    log_warn(kLogTarget, std::string("[ZRV] temporary files not removed: ") + e.what());
  }
  try {
    const fs::path packages = data_dir / "cache" / "packages";
    recovery.with_holdings([&](const ChangeRecovery::Holdings& held) {
      std::error_code ec;
      for (fs::directory_iterator it(packages, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
        if (it->path().filename().native().rfind(fs::path("stage-").native(), 0) != 0) continue;
        if (held.holds_stage(it->path())) continue;
        std::error_code rec;
        remove_owned_tree(it->path(), rec);
        if (rec) log_warn(kLogTarget, "[ZRV] stale stage folder not removed: " + os_error_text(rec));
      }
    });
  } catch (const std::exception& e) {
    log_warn(kLogTarget, std::string("[ZRV] stale stage folders not removed: ") + e.what());
  }
  try {
    remove_stale_undo_folders(data_dir);
  } catch (const std::exception& e) {
    log_warn(kLogTarget, std::string("[ZRV] stale undo folders not removed: ") + e.what());
  }
}

bool backup_is_needed(const std::vector<BackupNeed>& needs, std::string_view id) {
  return std::any_of(needs.begin(), needs.end(), [&](const BackupNeed& n) { return n.backup_id == id; });
}

std::vector<BackupNeed> backups_still_needed(const fs::path& data_root) {
  std::vector<BackupNeed> needed;
  std::set<std::string> named;
  const auto need = [&](const std::string& id, bool unfinished, const std::string& indicator,
                        const std::string& terminal) {
    if (named.insert(id).second) needed.push_back({id, unfinished, indicator, terminal});
  };
  try {
    for (const auto& item : load_library_index_in(data_root).items) {
      for (const auto& r : item.replaced_files) need(r.backup_id, false, item.indicator_id, item.terminal_id);
    }
  } catch (const AppError&) {
  }
  const fs::path backups = data_root / "backups";
  // The backup of each pending journal, and every backup that holds a copy one of its files needs.
  std::error_code ec;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    const fs::path journal = it->path();
    if (it->symlink_status(tec).type() != fs::file_type::regular || !is_journal_name(journal.filename())) continue;
    const std::string bytes = read_regular_file(journal, kJournalMaxBytes, tec);
    if (tec) continue;
    try {
      const ChangeJournalRecord j = read_journal(journal, bytes);
      const auto backup_of = [&](const std::string& copy) {
        if (copy.empty()) return;
        const fs::path rel = text::path_from_text(copy).lexically_relative(backups);
        if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".")
          need(text::path_text(*rel.begin()), true, j.indicator_id, j.terminal_id);
      };
      if (!j.backup_id.empty()) need(j.backup_id, true, j.indicator_id, j.terminal_id);
      for (const auto& f : j.files) {
        backup_of(f.source);
        backup_of(f.previous_copy);
      }
    } catch (const record::RecordError&) {
      // Set aside by the next recovery: it names nothing a prune must keep.
    }
  }
  return needed;
}

}  // namespace zrv
