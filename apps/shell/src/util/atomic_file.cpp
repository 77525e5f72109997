#include "util/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "error/app_error.hpp"
#include "util/crypto.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"

namespace zrv {
namespace {

// While a large file is written, what was written so far is sent on to the disk every this many bytes
// (Linux), so that the flush before the rename finds little left to write.
constexpr std::uint64_t kWritebackEvery = 8u << 20;

constexpr std::string_view kTemporaryMark = ".tmp-";
// The random part of a temporary file's name, in bytes (twice as many hex digits).
constexpr std::size_t kTemporaryRandomBytes = 8;

// Whether `file` is the name of a temporary file of a write of `name` ("<name>.tmp-<hex digits>").
bool is_temporary_of(const std::filesystem::path& file, const std::filesystem::path& name) {
  const auto file_name = file.filename().native();
  auto prefix = name.native();
  for (char c : kTemporaryMark) prefix += static_cast<std::filesystem::path::value_type>(c);
  if (file_name.size() != prefix.size() + 2 * kTemporaryRandomBytes || file_name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < file_name.size(); ++i) {
    const auto c = file_name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

#ifdef _WIN32
// Replaces the target with the flushed file; the rename itself reaches the disk before it returns.
// A program holding the target open for a moment (a virus scanner, the search indexer, a reader on
// another thread) makes the replace fail with "access denied" or a sharing violation. Such a hold
// passes, so the replace is tried again for about a second before it counts as failed.
std::error_code replace_with(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  return retry_while_held(std::chrono::milliseconds(1000), [&]() -> std::error_code {
    if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return last_system_error();
  });
}
#else
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path, FileAccess access) noexcept {
  try {
    path_ = std::move(path);
    tmp_ = path_;
    tmp_ += std::string(kTemporaryMark) + random_hex(kTemporaryRandomBytes);
  } catch (const std::bad_alloc&) {
    ec_ = std::make_error_code(std::errc::not_enough_memory);
    return;
  }
#ifdef _WIN32
  (void)access;  // the folder's access list applies
  HANDLE h = CreateFileW(tmp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec_ = last_system_error();
    return;
  }
  handle_ = h;
#else
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd_ < 0) {
    ec_ = last_system_error();
    return;
  }
#endif
  open_ = true;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() noexcept {
  if (!open_) return;
  open_ = false;
#ifdef _WIN32
  CloseHandle(static_cast<HANDLE>(handle_));
#else
  ::close(fd_);
#endif
  std::error_code ignored;
  std::filesystem::remove(tmp_, ignored);
}

void AtomicFileWriter::write(std::string_view bytes) noexcept {
  if (ec_ || !open_) return;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
#ifdef _WIN32
    const DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD n = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), p, chunk, &n, nullptr)) {
      ec_ = last_system_error();
      return;
    }
#else
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec_ = last_system_error();
      return;
    }
#endif
    if (n == 0) {
      ec_ = std::make_error_code(std::errc::no_space_on_device);
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  written_ += bytes.size();
#ifdef __linux__
  if (written_ - written_back_ >= kWritebackEvery) {
    ::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                      SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
  }
#endif
}

std::error_code AtomicFileWriter::commit(std::optional<FileIdentity>* written) noexcept {
  if (!open_) return ec_ ? ec_ : std::make_error_code(std::errc::bad_file_descriptor);
  if (ec_) {
    discard();
    return ec_;
  }
  open_ = false;
  try {
    finish(written);
  } catch (const std::bad_alloc&) {
    if (!ec_) ec_ = std::make_error_code(std::errc::not_enough_memory);
  }
  return ec_;
}

void AtomicFileWriter::finish(std::optional<FileIdentity>* written) {
  // The data reaches the disk before the file takes its name.
#ifdef _WIN32
  const HANDLE h = static_cast<HANDLE>(handle_);
  if (!FlushFileBuffers(h)) ec_ = last_system_error();
  if (written) *written = open_file_identity(h);
  if (!CloseHandle(h) && !ec_) ec_ = last_system_error();
  if (!ec_) ec_ = replace_with(tmp_, path_);
#else
  if (::fsync(fd_) != 0) ec_ = last_system_error();
  if (written) *written = open_file_identity(fd_);
  if (::close(fd_) != 0 && !ec_) ec_ = last_system_error();
  if (!ec_) std::filesystem::rename(tmp_, path_, ec_);
#endif
  if (ec_) {
    std::error_code ignored;
    std::filesystem::remove(tmp_, ignored);
    return;
  }
  note_flushed(Flushed::FileData, path_);
#ifndef _WIN32
  sync_folder(path_.parent_path());
#endif
  note_flushed(Flushed::Folder, path_.parent_path());
}

std::error_code try_atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                                      FileAccess access) noexcept {
  AtomicFileWriter file(path, access);
  file.write(bytes);
  return file.commit();
}

std::vector<std::pair<std::filesystem::path, std::error_code>> remove_unfinished_writes(
    const std::filesystem::path& folder, std::initializer_list<std::filesystem::path> names) {
  std::vector<std::pair<std::filesystem::path, std::error_code>> failed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != std::filesystem::file_type::regular) continue;
    const bool temporary = std::any_of(names.begin(), names.end(),
                                       [&](const std::filesystem::path& n) { return is_temporary_of(it->path(), n); });
    if (!temporary) continue;
    remove_owned_file(it->path(), tec);
    if (tec) failed.emplace_back(it->path(), tec);
  }
  return failed;
}

}  // namespace zrv
