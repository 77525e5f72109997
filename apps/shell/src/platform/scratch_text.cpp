#include "platform/scratch_text.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "error/app_error.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

// The name of a file that is made with one (it is anonymous all the same: gone when closed, or at once).
fs::path random_name_in(const fs::path& folder) { return folder / (".scratch-" + random_hex(8)); }

// What of `window` goes out as one chunk: all of it at the end of the text, else up to its last whole
// character (the bytes after follow at the start of the next chunk). A text that is no UTF-8 may end
// in what looks like a character's start for longer than a character: it is cut where it must be.
std::string_view whole_characters(std::string_view window, bool at_end) {
  const std::size_t n = at_end ? window.size() : text::utf8_complete_length(window);
  return n == 0 ? window : window.substr(0, n);
}

[[noreturn]] void unreadable(const std::error_code& ec) {
  throw AppError(ErrorKind::SystemIo, "a scratch text could not be read back: " + os_error_text(ec));
}

}  // namespace

// The anonymous file: written at its end while the text is made, read at offsets after, by any thread.
class ScratchText::File {
 public:
  ~File() {
#ifdef _WIN32
    CloseHandle(handle_);
#else
    ::close(fd_);
#endif
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The file, or nothing with `ec` set.
  static std::unique_ptr<File> open(const fs::path& folder, std::error_code& ec);

  std::error_code write_at(std::uint64_t offset, std::string_view bytes) noexcept;
  // Exactly `size` bytes, or the error (std::errc::io_error for a file that ends before them).
  std::error_code read_at(std::uint64_t offset, char* out, std::size_t size) const noexcept;

 private:
#ifdef _WIN32
  explicit File(HANDLE handle) : handle_(handle) {}
  HANDLE handle_;
#else
  explicit File(int fd) : fd_(fd) {}
  int fd_;
#endif
};

#ifdef _WIN32

std::unique_ptr<ScratchText::File> ScratchText::File::open(const fs::path& folder, std::error_code& ec) {
  // Nobody else writes it; the system deletes it once the handle is closed, and keeps a temporary
  // file's pages in its cache rather than writing them out while memory allows.
  HANDLE h =
      CreateFileW(random_name_in(folder).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_system_error();
    return nullptr;
  }
  // Where the volume allows (NTFS since Windows 10), the name goes at once, as on Linux: the folder then
  // shows nothing of the file while it is open, and can be removed. Elsewhere it stays until closed.
  FILE_DISPOSITION_INFO_EX gone{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  // FileDispositionInfoEx, which the headers name only for a later Windows than the build targets.
  constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  (void)SetFileInformationByHandle(h, kDispositionEx, &gone, sizeof gone);
  return std::unique_ptr<File>(new File(h));
}

std::error_code ScratchText::File::write_at(std::uint64_t offset, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), n, &written, &at)) return last_system_error();
    if (written == 0) return make_error_code(IoErrc::write_zero);
    offset += written;
    bytes.remove_prefix(written);
  }
  return {};
}

std::error_code ScratchText::File::read_at(std::uint64_t offset, char* out, std::size_t size) const noexcept {
  while (size > 0) {
    const auto n = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    // A read at an offset of its own: reads on several threads do not share a file position.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handle_, out, n, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return std::make_error_code(std::errc::io_error);
      return last_system_error();
    }
    if (got == 0) return std::make_error_code(std::errc::io_error);
    offset += got;
    out += got;
    size -= got;
  }
  return {};
}

#else

std::unique_ptr<ScratchText::File> ScratchText::File::open(const fs::path& folder, std::error_code& ec) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::unique_ptr<File>(new File(fd));
  // A file system without nameless files: a named one, its name removed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    ec = last_system_error();
    return nullptr;
  }
  const fs::path path = random_name_in(folder);
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec = last_system_error();
    return nullptr;
  }
  if (::unlink(path.c_str()) != 0) {
    ec = last_system_error();
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<File>(new File(fd));
}

std::error_code ScratchText::File::write_at(std::uint64_t offset, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (n == 0) return make_error_code(IoErrc::write_zero);
    offset += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code ScratchText::File::read_at(std::uint64_t offset, char* out, std::size_t size) const noexcept {
  while (size > 0) {
    const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    offset += static_cast<std::uint64_t>(n);
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

#endif

ScratchText::ScratchText(const fs::path& folder, std::function<void(std::string_view)> warn) : warn_(std::move(warn)) {
  std::error_code ec;
  file_ = folder.empty() ? nullptr : File::open(folder, ec);
  if (!file_) {
    const std::string why = folder.empty()
                                ? std::string("no folder for it")
                                : "cannot make a file in " + text::path_text(folder) + ": " + os_error_text(ec);
    if (warn_) warn_("a scratch text is kept in memory: " + why);
  }
}

ScratchText::~ScratchText() = default;

void ScratchText::fall_back(const std::string& why) {
  std::string whole(static_cast<std::size_t>(size_), '\0');
  if (const std::error_code ec = file_->read_at(0, whole.data(), whole.size())) unreadable(ec);
  file_.reset();
  memory_ = std::move(whole);
  if (warn_) warn_("a scratch text is kept in memory from now on: " + why);
}

void ScratchText::append(std::string_view bytes) {
  if (finished_) throw std::logic_error("a scratch text is appended to after it was finished");
  if (file_) {
    if (const std::error_code ec = file_->write_at(size_, bytes))
      fall_back("cannot write its file: " + os_error_text(ec));
  }
  if (!file_) memory_.append(bytes);
  size_ += bytes.size();
}

void ScratchText::for_each_chunk(const std::function<void(std::string_view)>& visit) const {
  if (!file_) {
    for (std::string_view rest = memory_; !rest.empty();) {
      const std::string_view chunk = whole_characters(rest.substr(0, kChunkBytes), rest.size() <= kChunkBytes);
      visit(chunk);
      rest.remove_prefix(chunk.size());
    }
    return;
  }
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size_, kChunkBytes)), '\0');
  for (std::uint64_t at = 0; at < size_;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at, kChunkBytes));
    if (const std::error_code ec = file_->read_at(at, buffer.data(), want)) unreadable(ec);
    const std::string_view chunk = whole_characters({buffer.data(), want}, at + want == size_);
    visit(chunk);
    at += chunk.size();
  }
}

std::string ScratchText::read_all() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  for_each_chunk([&out](std::string_view chunk) { out += chunk; });
  return out;
}

}  // namespace zrv
