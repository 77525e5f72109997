#include "util/c_file.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "error/app_error.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zrv {

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

namespace {

// Opens a file whose type was found regular (or a folder, whose read then fails with the system's own
// error). `share_delete`: on Windows others may meanwhile rename or delete it. Elsewhere the open never
// waits: a pipe put in the file's place since its type was read is refused instead.
std::FILE* open_for_reading(const std::filesystem::path& path, bool share_delete, std::error_code& ec) {
#ifdef _WIN32
  if (share_delete) return open_native_file_shared(path, ec);
  errno = 0;
  std::FILE* f = open_native_file(path, "rb");
  if (!f) ec.assign(errno ? errno : EIO, std::generic_category());
  return f;
#else
  (void)share_delete;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ec = IoErrc::not_regular_file;
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
  }
  return f;
#endif
}

bool seek_to(std::FILE* f, std::uintmax_t offset) {
#ifdef _WIN32
  return ::_fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// At most `max_bytes` of a regular file: the whole of it, or with `tail` the end of a larger one.
std::string read_regular(const std::filesystem::path& path, std::uintmax_t max_bytes, bool tail, std::error_code& ec) {
  ec.clear();
  const auto status = std::filesystem::status(path, ec);
  if (ec) return {};
  // A folder never blocks: opening or reading it fails with the system's own error, as for any file.
  const bool folder = std::filesystem::is_directory(status);
  if (!folder && !std::filesystem::is_regular_file(status)) {
    ec = IoErrc::not_regular_file;
    return {};
  }
  const std::uintmax_t size = folder ? 0 : std::filesystem::file_size(path, ec);
  if (ec) return {};
  if (size > max_bytes && !tail) {
    ec = IoErrc::file_too_large;
    return {};
  }
  // A log is read while the program that writes it may rotate it.
  CFile f(open_for_reading(path, tail, ec));
  if (!f) return {};
  const std::uintmax_t skip = size > max_bytes ? size - max_bytes : 0;
  if (skip > 0 && !seek_to(f.get(), skip)) {
    ec.assign(EIO, std::generic_category());
    return {};
  }
  // The file may grow after its size was read: a whole read takes never more than one byte past the
  // limit (and fails), a tail stops at the limit.
  const std::uintmax_t limit = tail ? max_bytes : max_bytes + 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(size, max_bytes)));
  char buf[64 * 1024];
  for (;;) {
    const std::uintmax_t room = limit - std::min<std::uintmax_t>(limit, out.size());
    if (room == 0) break;
    errno = 0;
    const std::size_t n =
        std::fread(buf, 1, static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buf, room)), f.get());
    out.append(buf, n);
    if (n == 0) {
      if (std::ferror(f.get())) {
        ec.assign(errno ? errno : EIO, std::generic_category());
        return {};
      }
      break;
    }
  }
  if (out.size() > max_bytes) {
    ec = IoErrc::file_too_large;
    return {};
  }
  if (skip > 0) {
    // The first line was cut short.
    const auto nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? 0 : nl + 1);
  }
  return out;
}

}  // namespace

std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes, std::error_code& ec) {
  return read_regular(path, max_bytes, false, ec);
}

std::string read_regular_file_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, std::error_code& ec) {
  return read_regular(path, max_bytes, true, ec);
}

namespace {

// Opens the file with every sharing mode (others may read, write, rename and delete it meanwhile) as a
// C stdio file in `mode`.
std::FILE* open_shared(const std::filesystem::path& path, bool append, std::error_code& ec) {
  ec.clear();
  const char* mode = append ? "ab" : "rb";
#ifdef _WIN32
  HANDLE h =
      CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, append ? OPEN_ALWAYS : OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | (append ? 0 : FILE_FLAG_SEQUENTIAL_SCAN), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = {static_cast<int>(GetLastError()), std::system_category()};
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (append ? _O_APPEND : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    ec = {errno, std::generic_category()};
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, mode);
  if (!f) {
    ec = {errno, std::generic_category()};
    _close(fd);
  }
  return f;
#else
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (!f) ec = {errno, std::generic_category()};
  return f;
#endif
}

}  // namespace

std::FILE* open_native_file_shared(const std::filesystem::path& path, std::error_code& ec) {
  return open_shared(path, false, ec);
}

std::FILE* append_native_file_shared(const std::filesystem::path& path, std::error_code& ec) {
  return open_shared(path, true, ec);
}

}  // namespace zrv
