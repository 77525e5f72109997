#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zrv::test {
// A fresh folder under the system temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  // The same below `parent` (another volume, say).
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A folder on another volume than the temporary folder's, for moves that cannot be renames: /dev/shm (a
// file system in memory of its own on Linux; Z:\dev\shm under Wine). None where there is no such folder.
std::optional<std::filesystem::path> other_volume_folder();

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// Sets the modification time of a file or folder. MinGW's std::filesystem::last_write_time cannot set
// it on a folder.
void set_modified_time(const std::filesystem::path& p, std::filesystem::file_time_type t);

// Takes every write permission off a file: on Windows that sets its read-only attribute, which stops
// a replace or delete there.
void make_read_only(const std::filesystem::path& p);
// Windows: the read-only attribute is set; elsewhere: the owner may not write.
bool is_read_only(const std::filesystem::path& p);

// Makes `link` a symbolic link to `target` (a folder link when `folder`). False where this system
// cannot make one, so that the test skips: Windows without the right to make links (developer mode or
// an administrator), and Wine, whose CreateSymbolicLinkW reports success and makes nothing. On POSIX a
// failure throws, as it means the test itself is wrong.
bool try_make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, bool folder);
// The one-line reason a test gives when try_make_symlink fails.
inline constexpr const char* kNoSymlinks =
    "this system cannot make symbolic links (Wine, or Windows without the right)";
#ifdef _WIN32
// The short 8.3 spelling the system gives `p` (which must exist); empty when it gives none.
std::filesystem::path short_name_of(const std::filesystem::path& p);
#endif

#ifndef _WIN32
// Makes a named pipe (FIFO) at `p`; throws on failure.
void make_fifo(const std::filesystem::path& p);
// Runs `work` on another thread and tells whether it finished within `limit`. When it did not (it
// opened the pipe and waits for a writer), the pipe is opened for writing and closed, so that the
// reader sees the end of its data and the thread can end before the test goes on.
bool finishes_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& work,
                           std::chrono::seconds limit = std::chrono::seconds(10));
#endif
// The reason a test gives when it cannot make a Windows file name that is not Unicode (one with a lone
// surrogate): Wine cannot.
inline constexpr const char* kNoLoneSurrogateNames = "this system cannot make a file name with a lone surrogate";
}  // namespace zrv::test
