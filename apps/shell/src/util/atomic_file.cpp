#include "util/atomic_file.hpp"

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "util/crypto.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"

namespace zrv {
namespace {

#ifdef _WIN32
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Writes a new file and flushes it to the disk before it is closed.
std::error_code write_temp(const std::filesystem::path& tmp, std::string_view bytes, FileAccess) {
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) {
      ec = last_error();
      break;
    }
    if (written == 0) {
      ec = std::make_error_code(std::errc::no_space_on_device);
      break;
    }
    p += written;
    left -= written;
  }
  if (!ec && !FlushFileBuffers(h)) ec = last_error();
  if (!CloseHandle(h) && !ec) ec = last_error();
  return ec;
}

// Replaces the target with the flushed file; the rename itself reaches the disk before it returns.
// A program holding the target open for a moment (a virus scanner, the search indexer, a reader on
// another thread) makes the replace fail with "access denied" or a sharing violation. Such a hold
// passes, so the replace is tried again for about a second before it counts as failed.
std::error_code replace_with(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  return retry_while_held(std::chrono::milliseconds(1000), [&]() -> std::error_code {
    if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return last_error();
  });
}
#else
std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_temp(const std::filesystem::path& tmp, std::string_view bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::error_code ec;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) {
      ec = std::make_error_code(std::errc::no_space_on_device);
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

}  // namespace

std::error_code try_atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                                      FileAccess access) noexcept {
  try {
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + random_hex(8);
    std::error_code ec;
    ec = write_temp(tmp, bytes, access);
#ifdef _WIN32
    if (!ec) ec = replace_with(tmp, path);
#else
    if (!ec) std::filesystem::rename(tmp, path, ec);
#endif
    if (ec) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return ec;
    }
    note_flushed(Flushed::FileData, path);
#ifndef _WIN32
    sync_folder(path.parent_path());
#endif
    note_flushed(Flushed::Folder, path.parent_path());
    return {};
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace zrv
