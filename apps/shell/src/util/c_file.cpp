#include "util/c_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include "error/app_error.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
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

std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes, std::error_code& ec) {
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
  if (size > max_bytes) {
    ec = IoErrc::file_too_large;
    return {};
  }
  errno = 0;
  CFile f(open_native_file(path, "rb"));
  if (!f) {
    ec.assign(errno ? errno : EIO, std::generic_category());
    return {};
  }
  // The file may grow after its size was read: never more than one byte past the limit is taken.
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[64 * 1024];
  for (;;) {
    const std::uintmax_t room = max_bytes - std::min<std::uintmax_t>(max_bytes, out.size()) + 1;
    errno = 0;
    const std::size_t n =
        std::fread(buf, 1, static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buf, room)), f.get());
    out.append(buf, n);
    if (out.size() > max_bytes) {
      ec = IoErrc::file_too_large;
      return {};
    }
    if (n == 0) {
      if (std::ferror(f.get())) {
        ec.assign(errno ? errno : EIO, std::generic_category());
        return {};
      }
      return out;
    }
  }
}

std::string read_regular_file_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, std::error_code& ec) {
  std::string out = read_regular_file(path, max_bytes, ec);
  if (ec != IoErrc::file_too_large) return out;
  ec.clear();
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(size - std::min(size, max_bytes)))) {
    ec.assign(EIO, std::generic_category());
    return {};
  }
  out.resize(static_cast<std::size_t>(max_bytes));
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) {
    ec.assign(EIO, std::generic_category());
    return {};
  }
  out.resize(static_cast<std::size_t>(in.gcount()));
  const auto nl = out.find('\n');
  out.erase(0, nl == std::string::npos ? 0 : nl + 1);
  return out;
}

std::FILE* open_native_file_shared(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = {static_cast<int>(GetLastError()), std::system_category()};
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ec = {errno, std::generic_category()};
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (!f) {
    ec = {errno, std::generic_category()};
    _close(fd);
  }
  return f;
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) ec = {errno, std::generic_category()};
  return f;
#endif
}

}  // namespace zrv
