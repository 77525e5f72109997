#include "util/file_identity.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <memory>

#include "util/crypto.hpp"
#endif
#include "util/text.hpp"

namespace zrv {

#ifdef _WIN32
std::optional<FileIdentity> open_file_identity(void* handle) noexcept {
  const HANDLE h = static_cast<HANDLE>(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok =
      GetFileInformationByHandle(h, &info) && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic));
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  FileIdentity id;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // 100 ns ticks. The change time moves with every write, also when the modification time is set back.
  id.modified_ns = basic.LastWriteTime.QuadPart * 100;
  id.changed_ns = basic.ChangeTime.QuadPart * 100;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
  // Opened for its attributes only and shared every way, so that no writer or renamer is held up.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileIdentity> id = open_file_identity(h);
  CloseHandle(h);
  return id;
}
#else
namespace {

std::optional<FileIdentity> identity_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

}  // namespace

std::optional<FileIdentity> open_file_identity(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}
#endif

bool same_file_version(const FileIdentity& a, const FileIdentity& b) noexcept {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns;
}

std::optional<VolumeFileId> volume_file_id(const std::filesystem::path& path, bool follow_last) noexcept {
#ifdef _WIN32
  // A folder opens only with the backup-semantics flag; a reparse point opened as itself names the link.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_last ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return VolumeFileId{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat st {};
  if ((follow_last ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return VolumeFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

#ifndef _WIN32
namespace {

constexpr unsigned long kFatMagic = 0x4d44;        // MSDOS_SUPER_MAGIC
constexpr unsigned long kExfatMagic = 0x2011BAB0;  // EXFAT_SUPER_MAGIC

// Whether an entry of `dir` answers to `name`. The name in other case is found although the folder does
// not list it: one file under both names (a file system in user space may give each name a number of
// its own, so the numbers cannot tell).
bool found_in(const std::filesystem::path& dir, const std::string& name) {
  struct stat st {};
  return ::lstat((dir / name).c_str(), &st) == 0;
}

// A probe file of a name no one else uses, created in `dir` in lower case and looked up in upper case;
// nothing when it cannot be created.
std::optional<bool> probe_file_found_in_other_case(const std::filesystem::path& dir) {
  const std::string lower = ".zarvio-case-probe-" + random_uuid_hex() + "a";
  const std::filesystem::path probe = dir / lower;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::string upper = lower;
  upper.back() = 'A';
  const bool found = found_in(dir, upper);
  ::unlink(probe.c_str());
  return found;
}

}  // namespace
#endif

std::optional<bool> names_ignore_case_by(const std::set<std::string>& listed,
                                         const std::function<bool(const std::string&)>& found) {
  for (const auto& name : listed) {
    // The name with its ASCII letters in other case; every other character as it is.
    std::string other = text::ascii_lower(name);
    if (other == name) other = text::ascii_upper(name);
    if (other == name) continue;
    // Both spellings side by side: the volume keeps them apart.
    if (listed.count(other)) return false;
    return found(other);
  }
  return std::nullopt;
}

bool names_ignore_case(const std::filesystem::path& dir) noexcept {
#ifdef _WIN32
  (void)dir;
  return true;
#else
  try {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) == 0) {
      const auto type = static_cast<unsigned long>(fs.f_type);
      if (type == kFatMagic || type == kExfatMagic) return true;
    }
    // A data folder holds a few named folders (MQL4, config, logs): the first with an ASCII letter tells.
    std::set<std::string> listed;
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    for (const dirent* e = d ? ::readdir(d.get()) : nullptr; e != nullptr && listed.size() < 4096;
         e = ::readdir(d.get()))
      listed.insert(e->d_name);
    if (auto told = names_ignore_case_by(listed, [&](const std::string& name) { return found_in(dir, name); }))
      return *told;
    return probe_file_found_in_other_case(dir).value_or(false);
  } catch (...) {
  }
  return false;
#endif
}

}  // namespace zrv
