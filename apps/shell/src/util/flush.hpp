#pragma once
// Putting what the program wrote on the disk before a record relies on it. A rename or a new file
// reaches the disk on its own schedule: after a power cut a file renamed into place can be there with
// no bytes, and a file whose folder was not flushed can be missing, while library.json (which is
// flushed) already names it. So a file's data is flushed before it takes its final name, and its folder
// after, before the journal or record step that counts on it.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

namespace zrv {

enum class Flushed { FileData, Folder };

// Flushes the data of the file at `path` to the disk (fsync; FlushFileBuffers on Windows). Never throws.
std::error_code flush_file_data(const std::filesystem::path& path) noexcept;
// Flushes a folder's entries (new, renamed and deleted names) to the disk. On Windows nothing is needed:
// NTFS logs a folder's changes, and the program's renames write through. Never throws.
std::error_code flush_folder(const std::filesystem::path& folder) noexcept;

// Starts writing the file's data written so far to the disk without waiting for it (Linux; elsewhere
// nothing), so that the flush before its rename finds little left to write. For writers of large files.
void start_writeback(std::FILE* file) noexcept;

// Files and folders flushed together, so that many files cost about one flush: on Linux the data of
// many files on one file system goes with a single syncfs. Each folder is flushed once, after the files.
class FlushBatch {
 public:
  void add_file(const std::filesystem::path& file) { files_.push_back(file); }
  void add_folder(const std::filesystem::path& folder) { folders_.push_back(folder); }
  // The folder of `file` and every folder between it and `top` (inclusive): what a file placed in
  // folders that may be new needs flushed for its name to last.
  void add_folders_up_to(const std::filesystem::path& file, const std::filesystem::path& top);
  // Flushes every file's data, then every folder; the batch is empty afterwards. The first failure is
  // returned, after every flush was tried.
  std::error_code flush();

 private:
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> folders_;
  // The (folder, top) pairs already walked: the files of a package share a few folders.
  std::set<std::pair<std::filesystem::path::string_type, std::filesystem::path::string_type>> walked_;
};

// Tests watch what reaches the disk: called with each file whose data and each folder whose entries were
// flushed (an atomic write's file by its final name). Returns the previous observer.
using FlushObserver = std::function<void(Flushed, const std::filesystem::path&)>;
FlushObserver set_flush_observer(FlushObserver fn);
// Tells the observer; for the file writers of this layer.
void note_flushed(Flushed what, const std::filesystem::path& path) noexcept;

}  // namespace zrv
