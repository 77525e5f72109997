#pragma once
// Deploys that their process did not live to finish. Before a deploy writes its first file it records,
// in a small file beside its backup folder, what it is about to change; the record goes once
// library.json holds the new item or the deploy has been undone. A record that an ended process left
// behind is rolled back from the backup: the earlier files back, the new ones removed, library.json as
// it was. Stage folders of ended processes are removed at start-up.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/library.hpp"
#include "record/record.hpp"

namespace zrv {

struct DeployJournalRecord {
  std::string indicator_id;
  std::string terminal_id;
  std::string backup_id;
  std::string data_dir;                     // the terminal's data folder: no link below it is followed
  std::string deploy_path;                  // the folder the package goes into
  std::vector<std::string> replaced_files;  // relative paths ("/") whose earlier version the backup keeps
  std::vector<std::string> created_files;   // relative paths that did not exist before
  std::vector<std::string> created_dirs;    // relative folders that did not exist before, parents first
  std::optional<LibraryItem> previous;      // the pair's library item before the deploy
  bool operator==(const DeployJournalRecord&) const = default;
};

const record::Schema& record_schema(record::Tag<DeployJournalRecord>);

// A backup copy is made under its name followed by this and renamed once whole, so that a roll-back
// after a kill never puts half a file back.
inline constexpr std::string_view kPartialCopySuffix = ".zrv-partial-copy";

// The most a journal is read of (one that is larger, or no regular file, is unreadable): far above what
// a package of thousands of files writes.
inline constexpr std::uintmax_t kJournalMaxBytes = 64u << 20;

// "<backup folder>.deploying", beside the backup folder.
std::filesystem::path deploy_journal_path(const std::filesystem::path& backup_dir);

// Puts the data folder back as it was before the recorded deploy: every replaced file whose copy the
// backup folder holds is copied back, created files and then emptied created folders are removed. A
// path with a link or junction on its way from the data folder is passed over; an empty `backup_dir`
// restores nothing. Returns the relative paths that could not be put back or removed. Never throws.
std::vector<std::string> roll_back_deploy(const DeployJournalRecord& record, const std::filesystem::path& backup_dir);

// The journal of a deploy that runs in this process. Recovery never touches it while it is held.
class HeldDeployJournal {
 public:
  // Writes the record atomically. Throws AppError when it cannot be written (nothing is held then).
  HeldDeployJournal(std::filesystem::path path, const DeployJournalRecord& record);
  // Any journal's text (an uninstall's, a roll-back's).
  HeldDeployJournal(std::filesystem::path path, std::string_view text);
  // Replaces the journal's text atomically. Throws AppError (the earlier text then stays).
  void rewrite(std::string_view text);
  // Leaves the file in place when let go: recovery finishes what it records.
  void keep_for_recovery() { keep_ = true; }
  ~HeldDeployJournal();  // removes the file, then lets it go
  HeldDeployJournal(const HeldDeployJournal&) = delete;
  HeldDeployJournal& operator=(const HeldDeployJournal&) = delete;

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// A stage folder in use by a job of this process: start-up clean-up leaves it alone.
class HeldStageFolder {
 public:
  explicit HeldStageFolder(std::filesystem::path dir);
  ~HeldStageFolder();
  HeldStageFolder(const HeldStageFolder&) = delete;
  HeldStageFolder& operator=(const HeldStageFolder&) = delete;

 private:
  std::filesystem::path dir_;
};

// Rolls back every deploy whose journal lies in `data_dir`'s backups folder and is not held by this
// process, unless library.json already holds its new item (then only the journal goes); logs a warning
// for each. The backup folder stays, without metadata. A journal whose files could not all be put back
// stays for the next call. Never throws.
void recover_unfinished_deploys(const std::filesystem::path& data_dir);
// The same for data_root_dir(); nothing when it cannot be named.
void recover_unfinished_deploys();

// Start-up: recover_unfinished_deploys, then removes the temporary files of interrupted atomic writes
// (of library.json, journals and backups' metadata) and the "stage-*" folders under cache/packages
// that no job of this process holds. Never throws.
void clean_up_after_ended_process(const std::filesystem::path& data_dir);

}  // namespace zrv
