#pragma once
// The journal of a change of a terminal's files: an install, an update, an uninstall or a roll-back.
// Before a change touches its first file it writes, in the backups folder, every file it is going to
// change and where each one's previous content lies (a backup copy, an undo copy, or none: the file did
// not exist), the folders it creates and the pair's library record as it was. The journal goes once
// library.json holds the change's outcome or the change has been undone.
//
// A journal that an ended process left is finished or undone by the change's kind: an install or
// update is undone from its backup unless library.json holds its new record and its files have the sizes
// that record keeps; an uninstall is finished; a roll-back is undone from its undo copies unless every
// file was already in place (committed). A file that cannot be put back keeps the journal for the next
// start, or the next command that changes a terminal.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "deploy/library.hpp"
#include "platform/held_folders.hpp"
#include "record/record.hpp"

namespace zrv {

struct AppState;

enum class ChangeKind { Install, Update, Uninstall, Rollback };
// Where the content a file had before the change lies.
enum class PreviousContent {
  None,    // nowhere: it did not exist (an undo removes the file), or the change is never undone
  Backup,  // in a backup folder, the change's own (install, update) or an earlier one's
  Undo,    // in the change's undo folder (a roll-back)
};

std::span<const std::string_view> enum_texts(record::Tag<ChangeKind>);
std::span<const std::string_view> enum_texts(record::Tag<PreviousContent>);

// One file of the terminal that the change writes, replaces or deletes (paths as records keep them).
struct FileChange {
  std::string path;
  // What finishing the change puts there (a copy); empty: the file goes. Only changes that are finished
  // rather than undone (uninstall, roll-back once committed) use it.
  std::string source;
  bool existed = false;  // the terminal held the file when the change was planned
  PreviousContent previous = PreviousContent::None;
  std::string previous_copy;  // the copy of the earlier content (Backup, Undo)
  bool operator==(const FileChange&) const = default;
};

// A folder the change held when it planned, and what it was (held_folders.hpp): the recovery acts only
// where each is still the same folder.
struct JournalFolder {
  std::string path;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const JournalFolder&) const = default;
};

// The journal of one change of a terminal: "<name>.journal" in the backups folder.
struct ChangeJournalRecord {
  ChangeKind kind = ChangeKind::Install;
  std::string indicator_id;
  std::string terminal_id;
  std::string data_dir;     // the terminal's data folder
  std::string deploy_path;  // the folder the change's files lie in (an install's target)
  // An install's or update's own backup; the backup a roll-back goes back to.
  std::string backup_id;
  std::vector<FileChange> files;
  std::vector<std::string> created_dirs;   // folders the change creates, parents first
  std::optional<LibraryItem> item_before;  // the pair's record when the change was planned
  // A roll-back's record of the version it goes back to (absent for a backup written before such records
  // were kept: then only the version below changes).
  std::optional<LibraryItem> restored_item = {};
  std::string restored_version;
  std::uint32_t restored_version_code = 0;
  std::string undo_dir;  // a roll-back's folder of undo copies
  // Every file is in place: only library.json is left to change (a roll-back).
  bool committed = false;
  // The folders the change held when it planned (absent from the journals of earlier versions, which
  // followed no link: their recovery follows none either).
  std::vector<JournalFolder> held_folders = {};
  bool operator==(const ChangeJournalRecord&) const = default;
};

const record::Schema& record_schema(record::Tag<FileChange>);
const record::Schema& record_schema(record::Tag<JournalFolder>);
const record::Schema& record_schema(record::Tag<ChangeJournalRecord>);

inline constexpr std::string_view kJournalSuffix = ".journal";

// A backup copy is made under its name followed by this and renamed once whole, so that a roll-back
// after a kill never puts half a file back.
inline constexpr std::string_view kPartialCopySuffix = ".zrv-partial-copy";

// The most a journal is read of (one that is larger, or no regular file, is unreadable): far above what
// a package of thousands of files writes.
inline constexpr std::uintmax_t kJournalMaxBytes = 64u << 20;

// "<stem>.journal" in the backups folder (created when missing).
std::filesystem::path journal_path(std::string_view stem);

// Whether `name` is the file name of a journal, of any form this program has written.
bool is_journal_name(const std::filesystem::path& name);

// Reads the text of the journal `journal`, in its file's form (older programs wrote installs, uninstalls
// and roll-backs each in a form of its own, named by their suffix). A journal keeps the paths below its
// data folder relative to it (older ones kept every path whole): they are read whole again. Throws
// record::RecordError.
ChangeJournalRecord read_journal(const std::filesystem::path& journal, std::string_view text);

// The text a record keeps for a path (on POSIX a name's own bytes).
std::string path_record_text(const std::filesystem::path& p);

// The folders `held` holds, as the journal keeps them.
std::vector<JournalFolder> journal_folders(const HeldFolders& held);
// The folders a change of the terminal `data_dir` acts in: the data folder and the program's backups and
// cache folders below `data_root`, links followed.
std::unique_ptr<HeldFolders> folders_of_change(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& data_root);

// Called before a file of a change is changed, with the file; tests use it to stop a change half-way or
// to make a file fail (a returned error is that file's failure).
using FileChangeHook = std::function<std::error_code(const std::filesystem::path& dest)>;

// What the recovery left undone, for the page (and the log): once for each journal and outcome.
struct RecoveryNotice {
  // "set_aside": the journal names a path outside the terminal's data folder and the program's folders,
  // or a data folder that is no terminal's: never carried out, kept as `kept_as`.
  // "set_aside_broken_path": a path it names holds a NUL or is not UTF-8 (`detail` says which): the same.
  // "set_aside_other_terminal": its data folder (`detail`) is not the data folder of the terminal it
  // names (is_data_dir_of_terminal): the same.
  // "damaged": the journal cannot be read whole: kept as `kept_as`, with what could be read of it.
  // "waiting": the terminal's data folder cannot be read now: the journal stays for a later start.
  std::string outcome;
  std::string change;  // "install", "update", "uninstall", "rollback"; empty when the journal did not say
  std::string indicator_id;
  std::string terminal_id;
  std::string journal;  // the journal's file name
  std::string kept_as;  // where it was set aside (file name in the backups folder); empty when waiting
  std::string detail;   // the path outside, the reader's message or the system's text
  bool operator==(const RecoveryNotice&) const = default;
};

// A terminal as discovery finds it now: its id and its data folder.
struct KnownTerminal {
  std::string id;
  std::filesystem::path data_dir;
};
// The terminals discovered now, with the user's settings; throws AppError when discovery cannot run.
// None: there is no one to ask (no program state).
using KnownTerminals = std::function<std::optional<std::vector<KnownTerminal>>()>;

// What the recovery of unfinished changes works with, in one object: the journals and stage folders the
// changes of this process hold (never recovered or removed meanwhile), what the recovery told, where it
// learns which terminals there are, and the hooks tests stop or fail a change with. A recovery passes it
// along to each of its steps, and each change is handed it by whoever starts the change; the changes of
// this process hold their journals in it. The program has one, which its state owns (change_recovery).
class ChangeRecovery {
 public:
  // By file name: journal and stage names are unique, however the data folder is spelled.
  struct Holdings {
    std::set<std::filesystem::path> journals;
    std::set<std::filesystem::path> stages;
    bool holds_journal(const std::filesystem::path& p) const { return journals.count(p.filename()) > 0; }
    bool holds_stage(const std::filesystem::path& p) const { return stages.count(p.filename()) > 0; }
  };
  // Runs `fn` with what the changes hold; none takes hold of a journal or stage folder, or lets one go,
  // meanwhile. A recovery handles each journal so: a journal is never finished while its change runs.
  template <class Fn>
  auto with_holdings(Fn&& fn) {
    std::lock_guard lk(held_mu_);
    return fn(static_cast<const Holdings&>(holdings_));
  }
  void hold_journal(const std::filesystem::path& p);
  void let_go_journal(const std::filesystem::path& p);
  void hold_stage(const std::filesystem::path& p);
  void let_go_stage(const std::filesystem::path& p);

  // Logs the notice and keeps it for the page (once).
  void tell(RecoveryNotice n);
  std::vector<RecoveryNotice> notices() const;
  void clear_notices();  // tests

  // Where the recovery learns which terminals there are (set once at start-up); returns the previous one.
  // Without one, or when it answers none, a journal's data folder is taken for its terminal's when it
  // holds an MQL4 or MQL5 folder.
  KnownTerminals set_known_terminals(KnownTerminals fn);
  KnownTerminals known_terminals() const;

  // Called before each file that finishing an uninstall or roll-back changes; returns the previous hook.
  FileChangeHook set_file_change_hook(FileChangeHook fn);
  std::error_code before_file_change(const std::filesystem::path& dest) const;
  // Called before each file an undo puts back or removes (a returned error is that file's failure: it
  // stays not put back); returns the previous hook.
  FileChangeHook set_put_back_hook(FileChangeHook fn);
  std::error_code before_put_back(const std::filesystem::path& dest) const;

 private:
  void mark(std::set<std::filesystem::path>& names, const std::filesystem::path& p, bool held);
  template <class T>
  T swap_in(T& slot, T value);
  template <class T>
  T copy_of(const T& slot) const;

  std::mutex held_mu_;
  Holdings holdings_;
  mutable std::mutex mu_;
  std::vector<RecoveryNotice> notices_;
  KnownTerminals known_;
  FileChangeHook file_change_hook_;
  FileChangeHook put_back_hook_;
};
// The program's, which its state owns (setup_app makes it). Throws AppError (Internal) for a state set
// up without one.
ChangeRecovery& change_recovery(const AppState& state);

// The journal of a change that runs in this process. Recovery never touches it while it is held.
class HeldJournal {
 public:
  // Writes the journal atomically and holds it in `recovery`. Throws AppError when it cannot be written
  // (nothing is held then).
  HeldJournal(std::filesystem::path path, const ChangeJournalRecord& journal, ChangeRecovery& recovery);
  // Replaces the journal atomically. Throws AppError (the earlier one then stays).
  void save(const ChangeJournalRecord& journal);
  // Leaves the file in place when let go: recovery finishes what it records.
  void keep_for_recovery() { keep_ = true; }
  // The change ended as far as its journal goes (undone whole, or its outcome in library.json): the file
  // goes when let go, also while the change's error is on its way.
  void ended() { ended_ = true; }
  const std::filesystem::path& path() const { return path_; }
  // Removes the file, then lets it go; but a change that ends by an error before it ended (ended()) leaves
  // its journal, whatever failed on the way out, and the recovery finishes or undoes what it records.
  ~HeldJournal();
  HeldJournal(const HeldJournal&) = delete;
  HeldJournal& operator=(const HeldJournal&) = delete;

 private:
  std::filesystem::path path_;
  ChangeRecovery& recovery_;
  int errors_at_start_;
  bool keep_ = false;
  bool ended_ = false;
};

// Puts the terminal back as the journal found it, walking its files backwards: a file whose previous
// content has a copy gets it back (one whose copy is not there was not changed yet), a file that did not
// exist goes, then the created folders that are empty. Each file is put back or removed inside the folder
// `held` holds for it (a change that found a folder swapped undoes itself there), and a link met on the
// way below a held folder is passed over. Returns the files (relative to the data folder, "/") not put
// back or removed; the change's flushes are done. Never throws.
std::vector<std::string> undo_change(const ChangeJournalRecord& journal, HeldFolders& held,
                                     const ChangeRecovery& recovery);

struct JournalFailure {
  std::string path;
  std::error_code ec;
};
// Finishes the journal's files: each gets its source, or goes. A file already as planned (a journal
// finished after a kill) is done again harmlessly. Returns the files that could not be changed, in order;
// what was changed is on the disk.
// Each through the folder `held` holds for it; a folder that changed since the plan fails that file.
std::vector<JournalFailure> finish_files(const ChangeJournalRecord& journal, HeldFolders& held,
                                         const ChangeRecovery& recovery);
// Removes the folders the journal's deleted files left empty; for an uninstall also those its item's
// files deleted by hand left empty.
void prune_folders_of(const ChangeJournalRecord& journal, HeldFolders& held);
// The library change that ends an uninstall (keeping the files in `failed`), or a roll-back once its
// files are in place. Throws AppError.
void finish_library_change(const ChangeJournalRecord& journal, const std::vector<JournalFailure>& failed);
// Removes the half-made copies that a kill left beside any file the journal names, and the undo folder.
void remove_journal_leftovers(const ChangeJournalRecord& journal, HeldFolders& held);

// A stage folder in use by a job of this process: start-up clean-up leaves it alone.
class HeldStageFolder {
 public:
  HeldStageFolder(std::filesystem::path dir, ChangeRecovery& recovery);
  ~HeldStageFolder();
  HeldStageFolder(const HeldStageFolder&) = delete;
  HeldStageFolder& operator=(const HeldStageFolder&) = delete;

 private:
  std::filesystem::path dir_;
  ChangeRecovery& recovery_;
};

// The suffixes of a journal kept aside: never carried out, never removed by the program.
inline constexpr std::string_view kSetAsideSuffix = ".set-aside";
inline constexpr std::string_view kDamagedSuffix = ".damaged";

// Whether `data_dir`, a journal's, is the data folder of the terminal `terminal_id` it names: that of the
// discovered terminal with that id; when none has it (a terminal's id changes with its last login), that
// of any discovered terminal; when no discovered terminal's is that folder either (MetaTrader's own
// uninstaller leaves the data folder), the folder that a record of `library` with that terminal id names
// (recorded_data_dir). A copy of a terminal's folder that the user keeps elsewhere is none of these.
bool is_data_dir_of_terminal(const std::filesystem::path& data_dir, const std::string& terminal_id,
                             const std::vector<KnownTerminal>& known, const LibraryIndex& library);

// Finishes or undoes (see above) every journal in `data_dir`'s backups folder that no change of this
// process holds (in `recovery`), while no terminal changes; logs a warning for each. Each journal is read
// once into a record whose paths are checked whole: it is carried out only when its data folder is a
// terminal's (it holds an MQL4 or MQL5 folder, or a link to one that the change followed), every path it
// names lies inside that folder or the program's backups or undo folders (HeldFolders), and every
// folder it held when it planned is still the same folder, reached through the links the change
// followed. A journal of an earlier version names no held folders: its recovery follows a link only
// where the data folder's MQL4 or MQL5 is one (the trader's, moved elsewhere), and no link below them.
// Otherwise it is set aside. A damaged journal is set aside with what could be read of it; one whose
// data folder cannot be read now waits. Each is logged, naming the item and the terminal, and told to
// the page (recovery.notices()). Never throws.
void recover_unfinished_deploys(const std::filesystem::path& data_dir, ChangeRecovery& recovery);
// The same for data_root_dir(); nothing when it cannot be named.
void recover_unfinished_deploys(ChangeRecovery& recovery);

// Start-up: recover_unfinished_deploys, then removes the temporary files of interrupted atomic writes
// (of library.json, journals and backups' metadata) and the "stage-*" folders under cache/packages
// that no job of this process holds. Never throws.
void clean_up_after_ended_process(const std::filesystem::path& data_dir, ChangeRecovery& recovery);

// A backup that something still needs, and what: an installed item, which puts back from it at its
// uninstall the earlier versions of files it replaced, or an unfinished change (a pending journal).
struct BackupNeed {
  std::string backup_id;
  bool unfinished_change = false;
  std::string indicator_id;  // the installed item's pair, or the change's
  std::string terminal_id;
};
// The backups a record's replaced file or a pending journal still needs, by backup id (an installed
// item's need first): pruning passes them over.
std::vector<BackupNeed> backups_still_needed(const std::filesystem::path& data_root);
// Whether one of `needs` is the backup `id`'s.
bool backup_is_needed(const std::vector<BackupNeed>& needs, std::string_view id);

}  // namespace zrv
