#pragma once
// Putting what the program wrote on the disk before a record relies on it. A rename or a new file
// reaches the disk on its own schedule: after a power cut a file renamed into place can be there with
// no bytes, and a file whose folder was not flushed can be missing, while library.json (which is
// flushed) already names it. So a file's data is flushed before it takes its final name, and its folder
// after, before the journal or record step that counts on it.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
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

// Puts a file that is still being written on its way to the disk from a thread of its own, so that the
// writer neither waits for the disk now nor finds all of it left to write at its flush. On Linux the
// writeback of what was written is started; on Windows the thread flushes the file through a handle of
// its own (a flush through the writer's handle would hold up its writes meanwhile). For large files.
class Writeback {
 public:
  // `file`, open for writing at `path`, stays open until this is destroyed or `stop` returns.
  Writeback(std::FILE* file, const std::filesystem::path& path);
  ~Writeback() { stop(); }
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // Hands what was written so far to the system (on this thread) and asks the thread to send it on.
  void poke() noexcept;
  // Waits for the thread to finish what it does and ends it.
  void stop() noexcept;

 private:
  void run();

  std::FILE* file_;
  std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Files and folders flushed together, so that many files cost about one flush: on Linux the data of
// many small files on one file system goes with a single syncfs, larger ones are flushed side by side.
// Each folder is flushed once, after the files.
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
