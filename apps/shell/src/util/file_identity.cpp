#include "util/file_identity.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <memory>
#include <set>
#include <string>

#include "util/text.hpp"
#endif

namespace zrv {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
#ifdef _WIN32
  // Opened for its attributes only and shared every way, so that no writer or renamer is held up.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok =
      GetFileInformationByHandle(h, &info) && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic));
  CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  FileIdentity id;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // 100 ns ticks. The change time moves with every write, also when the modification time is set back.
  id.modified_ns = basic.LastWriteTime.QuadPart * 100;
  id.changed_ns = basic.ChangeTime.QuadPart * 100;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  return id;
#endif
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

// True or false when `name`, listed in the folder `dir` beside `listed`, tells whether the volume
// ignores case; nothing when its letters have no other case. The name in other case is found although the
// folder does not list it: one file under both names (a file system in user space may give each name a
// number of its own, so the numbers cannot tell).
std::optional<bool> found_in_other_case(const std::filesystem::path& dir, const std::string& name,
                                        const std::set<std::string>& listed) {
  std::string other = text::name_case_fold(name);
  if (other == name) other = text::unicode_lower(name);
  if (other == name) return std::nullopt;
  if (listed.count(other)) return false;
  struct stat st {};
  return ::lstat((dir / other).c_str(), &st) == 0;
}

}  // namespace
#endif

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
    // A data folder holds a few named folders (MQL4, config, logs): the first with a letter tells.
    const auto names_in = [](const std::filesystem::path& folder) {
      std::set<std::string> names;
      const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
      for (const dirent* e = d ? ::readdir(d.get()) : nullptr; e != nullptr && names.size() < 4096;
           e = ::readdir(d.get()))
        names.insert(e->d_name);
      return names;
    };
    const auto listed = names_in(dir);
    for (const auto& name : listed) {
      if (auto told = found_in_other_case(dir, name, listed)) return *told;
    }
    // An empty folder: its own name, where its parent lies on the same volume.
    const std::filesystem::path parent = dir.parent_path();
    struct stat self {
    }, up{};
    if (dir.has_filename() && ::stat(dir.c_str(), &self) == 0 && ::stat(parent.c_str(), &up) == 0 &&
        self.st_dev == up.st_dev)
      return found_in_other_case(parent, dir.filename().native(), names_in(parent)).value_or(false);
  } catch (...) {
  }
  return false;
#endif
}

}  // namespace zrv
