#pragma once
// The library of installed items: library.json in the data folder, one LibraryItem per catalogue
// item installed on a terminal. Every change is a load, change and atomic save under one lock held by
// this process, so two changes at once never lose each other's items.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/held_folders.hpp"
#include "platform/links.hpp"
#include "deploy/deploy_folders.hpp"
#include "record/record.hpp"

namespace zrv {

class ChangeRecovery;

// A file an item replaced when it first wrote it, and where the version it replaced is kept: the backup
// of that install, whose copy goes back when the item goes. `previous_owner` is the catalogue id of the
// item whose version it was, empty when it was the user's own file.
struct ReplacedFile {
  std::string path;  // as in deployedFiles
  std::string backup_id;
  std::string previous_owner;
  bool operator==(const ReplacedFile&) const = default;
};

// A deployed file's content as the deploy wrote it.
struct DeployedFileSum {
  std::string path;  // as in deployedFiles
  std::uint64_t size_bytes = 0;
  std::string sha256;  // lower-case hex
  bool operator==(const DeployedFileSum&) const = default;
};

struct LibraryItem {
  std::string id;
  std::string indicator_id;
  std::string version;
  std::uint32_t version_code = 0;
  std::string terminal_id;
  std::string deploy_path;
  std::vector<std::string> deployed_files;
  std::string installed_at;
  std::uint64_t size_bytes = 0;
  std::string sha256_zip;
  std::vector<DeployType> deploy_types;
  // Deployed files that were there before the item came and that its package kept in place: they are
  // not the item's, and stay when it goes.
  std::vector<std::string> kept_files = {};
  // Deployed files whose earlier version, when the item first replaced them, lies in one of its backups.
  std::vector<ReplacedFile> replaced_files = {};
  // The content of each file the item wrote (not the kept ones); absent in records written before.
  std::optional<std::vector<DeployedFileSum>> file_sums = {};
  bool operator==(const LibraryItem&) const = default;
};

// The user's edits of an item's files that an uninstall kept: copies in a backup folder of their own.
struct KeptEdits {
  std::string backup_id;
  std::vector<std::string> files;  // as in deployedFiles
  bool operator==(const KeptEdits&) const = default;
};

struct LibraryIndex {
  std::uint32_t version = 0;
  std::vector<LibraryItem> items;
  bool operator==(const LibraryIndex&) const = default;
};

struct VerifyResult {
  std::string item_id;
  std::uint64_t total_files = 0;
  std::vector<std::string> missing_files;
  bool ok = false;
  // Files there whose content is not what was deployed (a zero-length one among them); absent when the
  // record keeps no contents.
  std::optional<std::vector<std::string>> changed_files = {};
};

const record::Schema& record_schema(record::Tag<ReplacedFile>);
const record::Schema& record_schema(record::Tag<DeployedFileSum>);
const record::Schema& record_schema(record::Tag<KeptEdits>);
const record::Schema& record_schema(record::Tag<LibraryItem>);
const record::Schema& record_schema(record::Tag<LibraryIndex>);
const record::Schema& record_schema(record::Tag<VerifyResult>);

inline constexpr std::string_view kLibraryFileName = "library.json";
// Beside library.json: the index as last saved, written after each save, atomically and flushed. When
// library.json cannot be read (emptied by a power cut or a disk error, garbled), the library comes back
// from it instead of starting empty.
inline constexpr std::string_view kLibraryGoodCopyName = "library.json.last-good";

// What the user is told once after library.json could not be read: the library was restored from its
// good copy ("restored"), or, with no good copy, started afresh ("started-afresh"). Either way the
// unreadable file was kept aside under `kept_as` (a file name beside library.json).
struct LibraryNotice {
  std::string kind;
  std::string kept_as;
  bool operator==(const LibraryNotice&) const = default;
};
// The notice of the last unreadable library.json this run met; it stays for the run, since the page may
// not be listening yet when it is first told (the page shows each notice once).
std::optional<LibraryNotice> library_notice();
// Forgets the notice (tests).
void clear_library_notice();

// The data folder (created when missing) joined with "library.json".
std::filesystem::path library_index_path();
// The current index; an empty one (version 0) when the file is missing. A file that is not UTF-8 or
// cannot be parsed is kept aside ("library.json.unreadable-<UTC time>") and replaced by the good copy
// (kLibraryGoodCopyName) when that one reads, else by an empty index; either is logged and leaves a
// LibraryNotice.
LibraryIndex load_library_index();
// The same for the library.json of a given data folder.
LibraryIndex load_library_index_in(const std::filesystem::path& data_dir);
// Replaces the whole index (under the lock, atomically), then its good copy.
void save_library_index(const LibraryIndex& index);
// Loads (as load_library_index), lets `change` edit, and saves, all under the library lock.
void update_library_index(const std::function<void(LibraryIndex&)>& change);
// Removes the first item of the pair and saves (also when nothing matched); the removed item.
std::optional<LibraryItem> remove_library_item(std::string_view indicator_id, std::string_view terminal_id);
// Puts `item` in the place of the first item of its pair (an update or reinstall keeps the item where the
// user knows it) and drops any other item of the pair; an item new to the library goes at the end.
void put_library_item(LibraryIndex& index, const LibraryItem& item);
// The first item of the pair, open to change.
LibraryItem* find_library_item_mut(std::vector<LibraryItem>& items, std::string_view indicator_id,
                                   std::string_view terminal_id);

// True when `rel` is a plain relative path (either separator) that stays below its folder: not empty,
// no root, drive or ':', no "." or ".." component, no NUL.
bool is_contained_relative_path(std::string_view rel);
// Paths read from disk are taken whole or not at all: a text holding a NUL names one file to the system
// (which stops at the NUL) and another to every check that reads on, and one that is not UTF-8 names
// none for sure. A record with such a path is listed but never acted on.
//
// `field` and the text quoted ("deployPath \"C:\\MT4\\0x\"") when `text` is not whole; none when it is.
std::optional<std::string> broken_path_text(std::string_view field, std::string_view text);
// The first of the item's paths (deployPath, the deployed, kept and replaced files, the backups named,
// the files' sums) that is not whole, described as broken_path_text does; none when all are.
std::optional<std::string> broken_path_in(const LibraryItem& item);
// Throws DeployInvalidPath naming the item, its terminal and the broken path when `item` has one: an
// uninstall, an update and a roll-back of the pair refuse the record before anything changes.
void refuse_broken_record(const LibraryItem& item);

// deployPath joined with a deployed relative path as recorded.
std::filesystem::path join_deployed(const std::filesystem::path& deploy_path, std::string_view rel);
// True when `path` lies inside `root` or is `root` itself: as written (no ".." part; the folder links
// on the way are the trader's), or both resolved through their links (path_lies_within).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// How the volume that holds a terminal's data folder tells file names apart: one that ignores letter case
// (every volume on Windows; FAT, exFAT or a folder that folds case elsewhere) takes "Indicators/Trend.ex4"
// and "indicators/TREND.ex4", or "Тренд" and "тренд", for one file, by its own table: the system's
// (Ignored), exFAT's, or, where the volume's is not known, whichever joins two names (text::NameTable).
enum class NameCase { Exact, Ignored, ExfatTable, EitherTable };
// Asks the volume of `data_dir` (names_ignore_case, and its file system for the table).
NameCase name_case_of(const std::filesystem::path& data_dir);
// The table of a volume that ignores case, by its file system (volume_file_system): exFAT's own on
// exFAT, the system's on NTFS, ReFS and FAT, and either's on any other or where it cannot be told.
NameCase ignored_name_case_of(std::string_view file_system);
// A name, or a path's text, as `names` compares it.
std::string name_key(std::string_view name, NameCase names);

// One deployed file (deployPath joined with its relative path) however records spell it: deploy paths
// are written by this program, so their normal forms compare; letter case counts as the volume counts it.
std::string deployed_file_key(const std::filesystem::path& file, NameCase names);
// Whether a record's deploy path and `folder` name one folder: their keys alike, or (a record that spells
// the data folder otherwise, by its short 8.3 name) both reaching the one folder the volume keeps a number
// for.
bool is_same_deploy_folder(const std::filesystem::path& deploy_path, const std::filesystem::path& folder,
                           NameCase names);
// The keys of the files `rels` names (relative to `deploy_path`, as records list them; unsafe ones left
// out). A change asks whether a record lists each of its files: the keys are worked out once, and each
// question is a look-up, so that ten times the files take ten times as long.
std::unordered_set<std::string> deployed_file_keys(const std::vector<std::string>& rels,
                                                   const std::filesystem::path& deploy_path, NameCase names);
// The entries of `item`'s replacedFiles by the key of the file each names; where two name one file, the
// first.
std::unordered_map<std::string, const ReplacedFile*> replaced_files_by_key(const LibraryItem& item, NameCase names);
// A record's name for a file: the record, and the file's deployed_file_key as that record spells it
// (its deployPath joined with its own entry), for replaced_file_at and the like on that record.
struct RecordListing {
  const LibraryItem* item = nullptr;
  std::string key;
  bool operator==(const RecordListing&) const = default;
};

// Which records list a file, known by what the file is rather than by how a path spells it: records of
// two terminals whose MQL4, Indicators or Presets is one folder (a link or junction the trader made) list
// one file under two paths, and so may two records of one terminal. Two listings name one file when their
// folders are one folder and their names are one name as the volume compares them: `names`, by the table
// of the volume the folder lies on. A folder is one folder by its VolumeFileId where the volume keeps
// its numbers; else (an unknown identity: FAT, exFAT, a volume in user space, a folder that does not
// exist) by its path with every existing link resolved. So a link joins two paths, and names the volume
// takes for one are one file whatever numbers it gives them.
//
// Built once for a change: each folder that a record lists a file in is looked up once, and every entry
// goes into one hash index by (folder, name). A lookup is one probe there (its folder looked up once for
// the change too), so a change of many files stays linear whatever the names and the records. The
// records must outlive it.
class RecordsByFile {
 public:
  // Every record of `index` but the pair's, of every terminal (a relative deployPath, naming no folder,
  // and entries that leave their deployPath are left out).
  RecordsByFile(const LibraryIndex& index, std::string_view indicator_id, std::string_view terminal_id, NameCase names);
  // The given records only.
  RecordsByFile(const std::vector<const LibraryItem*>& records, NameCase names);

  // The records that list the file at `file`, in library order (the last wrote it last); a record that
  // lists it twice (two spellings of one name) once.
  std::vector<RecordListing> at(const std::filesystem::path& file) const;
  bool any_at(const std::filesystem::path& file) const;

 private:
  struct Listed {
    const LibraryItem* item;
    std::string_view rel;
  };
  // A folder as the index knows it: what it is, and the table its volume compares names by.
  struct Folder {
    std::string key;
    NameCase names;
  };
  void add(const LibraryItem& item);
  const Folder& folder(const std::filesystem::path& dir) const;
  std::string file_key(const std::filesystem::path& file) const;

  NameCase names_;
  std::unordered_map<std::string, std::vector<Listed>> by_file_;
  mutable std::unordered_map<std::filesystem::path::string_type, Folder> folders_;
};

// `leaving` (a record, or the part of one that its update no longer lists) gives up the files it lists:
// a note of another record that it replaced `leaving`'s version of one of them takes over what `leaving`
// had replaced there, or goes where it had replaced nothing, so that no uninstall puts back a version no
// record lists. The other records are of any terminal, the files known as RecordsByFile knows them.
void hand_over_replaced_notes(LibraryIndex& index, const LibraryItem& leaving, NameCase names);

// Removes the folders below deployPath that deleting `deployed_files` left empty; the standard
// folders right below a deploy path named MQL4 or MQL5 stay. Each is removed inside the folder `held`
// holds above it. Never fails.
void prune_empty_dirs(HeldFolders& held, const std::filesystem::path& deploy_path,
                      const std::vector<std::string>& deployed_files);

VerifyResult verify_library_item(std::string_view item_id);
// Whether the file at `file` has the size and SHA-256 of `sum`. Never throws.
bool content_matches(const std::filesystem::path& file, const DeployedFileSum& sum);
// The same of a file named through the folders a change holds.
bool content_matches(HeldFolders& held, const std::filesystem::path& file, const DeployedFileSum& sum);

// The data folder that a deployPath recorded by a deploy names: the deploy went to the data folder joined
// with a package folder (is_package_folder), so its parent, when that is an existing folder (not a link)
// holding a terminal's MQL4 or MQL5 folder. An uninstall or roll-back works there when no discovered
// terminal holds the item: MetaTrader's own uninstaller removes the program and leaves its data folder.
// None for a relative path, another last folder, or a parent that is no terminal's data folder.
std::optional<std::filesystem::path> recorded_data_dir(const std::filesystem::path& deploy_path);

// The data folder that holds an item's deployPath, given the item's recorded terminal id; none when no
// known terminal's data folder holds it.
using DataDirHolding = std::function<std::optional<std::filesystem::path>(const std::string& terminal_id,
                                                                          const std::filesystem::path& deploy_path)>;

// Uninstalls the first item of the pair: deletes its deployed files and prunes emptied folders, but only
// when its deployPath lies inside the data folder that `data_dir_for` gives; then removes the item from
// library.json. A link or junction on the way to any of its files refuses the uninstall
// (DeployInvalidPath) before anything is deleted. When no data folder holds the deployPath nothing is deleted: if none
// of the item's files is left (the terminal was removed) the record goes, else DeployTerminalNotFound (the recorded
// terminal id) is thrown and the record stays. Throws StoreIndicatorNotFound (indicatorId) when there is
// no such item.
// Returns the copies it kept of files the user edited since they were deployed, if any.
std::optional<KeptEdits> uninstall_library_item(std::string_view indicator_id, std::string_view terminal_id,
                                                const DataDirHolding& data_dir_for, ChangeRecovery& recovery);

}  // namespace zrv
