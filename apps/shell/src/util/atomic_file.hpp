#pragma once
// Replacing a file whole: the bytes go to a temporary file in the same folder, are flushed to disk, and
// the temporary file is renamed over the target. Readers see the old content or the new one, never a
// mix; a failure leaves the old file as it was and removes the temporary file.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/file_identity.hpp"

namespace zrv {

// Who may read the new file. OwnerOnly: mode 0600 on POSIX systems, from the moment the temporary file
// exists (on Windows the folder's access list applies, which for the user's own data folder is the user).
enum class FileAccess { Default, OwnerOnly };

// Returns the operating system's error, or an empty code on success. Never throws.
std::error_code try_atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                                      FileAccess access = FileAccess::Default) noexcept;

// The same for a text written piece by piece, so that a large one is never held whole: each write()
// goes to the temporary file, commit() flushes it and renames it over the target. Without a commit,
// or after any failure, the temporary file is removed and the target stays as it was. Never throws.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path path, FileAccess access = FileAccess::Default) noexcept;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // After a failure, does nothing (commit() reports it).
  void write(std::string_view bytes) noexcept;
  // The first failure of the writes, or of the flush and the rename; an empty code when the target now
  // holds everything written. Once only. With `written`, the identity of the file written, taken after
  // its flush and before the rename (when it could be taken): whoever replaces the target after the
  // rename has another file, and the target's identity then tells whether it is still this one.
  std::error_code commit(std::optional<FileIdentity>* written = nullptr) noexcept;

 private:
  void discard() noexcept;
  // Flushes, closes and renames the temporary file; sets ec_.
  void finish(std::optional<FileIdentity>* written);

  std::filesystem::path path_;
  std::filesystem::path tmp_;
  std::error_code ec_;
  bool open_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t written_back_ = 0;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// A write cut short by the end of its process (a kill, a power cut) leaves its temporary file
// "<name>.tmp-<16 hex digits>" beside the target for good. Removes those of the files `names` in `folder`
// (not what the folder's subfolders hold), and nothing else; gives each one that could not be removed
// with the error. Only for a moment when no write of those files can be under way (start-up, before
// anything writes them): a write in progress loses its temporary file and fails.
std::vector<std::pair<std::filesystem::path, std::error_code>> remove_unfinished_writes(
    const std::filesystem::path& folder, std::initializer_list<std::filesystem::path> names);

}  // namespace zrv
