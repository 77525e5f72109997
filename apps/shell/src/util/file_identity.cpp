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

#include <atomic>
#include <cstring>
#include <mutex>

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

bool file_system_keeps_file_ids(std::string_view file_system) noexcept {
  for (const std::string_view moving : {"FAT", "FAT12", "FAT16", "FAT32", "vfat", "msdos", "exFAT", "fuse", "fuseblk"})
    if (text::ascii_iequals(file_system, moving)) return false;
  return true;
}

VolumeFileId volume_file_id_of(std::uint64_t volume, std::uint64_t high, std::uint64_t low,
                               std::string_view file_system) noexcept {
  return VolumeFileId{volume, low, high, (high != 0 || low != 0) && file_system_keeps_file_ids(file_system)};
}

namespace {

#ifndef _WIN32
constexpr unsigned long kFatMagic = 0x4d44;        // MSDOS_SUPER_MAGIC
constexpr unsigned long kExfatMagic = 0x2011BAB0;  // EXFAT_SUPER_MAGIC
constexpr unsigned long kFuseMagic = 0x65735546;   // FUSE_SUPER_MAGIC
#endif

std::mutex simulated_mu;
std::string simulated_file_system;  // empty: none
std::atomic<bool> simulating{false};
std::atomic<std::uint64_t> moving_number{1};

std::optional<std::string> simulated() {
  if (!simulating.load()) return std::nullopt;
  const std::lock_guard lock(simulated_mu);
  return simulated_file_system;
}

// What the simulated volume gives for a file the real one numbers `real`.
VolumeFileId as_simulated(const VolumeFileId& real, const std::string& file_system) {
  if (file_system_keeps_file_ids(file_system))
    return volume_file_id_of(real.volume, real.index_high, real.index, file_system);
  return volume_file_id_of(real.volume, 0, moving_number.fetch_add(1), file_system);
}

#ifdef _WIN32
std::string file_system_of(HANDLE h) {
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) return {};
  return text::path_text(std::filesystem::path(name));
}

HANDLE open_for_attributes(const std::filesystem::path& path, bool follow_last) {
  // A folder opens only with the backup-semantics flag; a reparse point opened as itself names the link.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_last ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}
#else
std::string file_system_of(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case kFatMagic: return "vfat";
    case kExfatMagic: return "exfat";
    case kFuseMagic: return "fuse";
    default: return {};
  }
}
#endif

}  // namespace

void simulate_volume_file_system_for_test(std::string file_system) {
  const std::lock_guard lock(simulated_mu);
  simulating.store(!file_system.empty());
  simulated_file_system = std::move(file_system);
}

#ifdef _WIN32
std::optional<VolumeFileId> open_volume_file_id(void* handle) noexcept {
  try {
    const HANDLE h = static_cast<HANDLE>(handle);
    const std::string file_system = file_system_of(h);
    // The whole 128-bit id where the volume gives it (ReFS numbers files beyond 64 bits), else the index.
    FILE_ID_INFO full{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &full, sizeof(full))) {
      std::uint64_t low = 0, high = 0;
      std::memcpy(&low, full.FileId.Identifier, sizeof(low));
      std::memcpy(&high, full.FileId.Identifier + sizeof(low), sizeof(high));
      return volume_file_id_of(full.VolumeSerialNumber, high, low, file_system);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
    return volume_file_id_of(info.dwVolumeSerialNumber, 0,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, file_system);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The path the system resolves an open handle to now (links resolved, long names); empty when it cannot.
std::wstring final_path(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.assign(n + 1, L'\0');
  }
  return {};
}

}  // namespace

bool same_open_file(void* a, void* b) noexcept {
  try {
    const auto id_a = open_volume_file_id(a), id_b = open_volume_file_id(b);
    if (!id_a || !id_b) return false;
    if (id_a->known || id_b->known) return *id_a == *id_b;
    const std::wstring path_a = final_path(static_cast<HANDLE>(a));
    return !path_a.empty() && path_a == final_path(static_cast<HANDLE>(b));
  } catch (...) {
    return false;
  }
}
#endif

std::optional<VolumeFileId> volume_file_id(const std::filesystem::path& path, bool follow_last) noexcept {
  try {
#ifdef _WIN32
    HANDLE h = open_for_attributes(path, follow_last);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<VolumeFileId> id = open_volume_file_id(h);
    CloseHandle(h);
#else
    struct stat st {};
    if ((follow_last ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    struct statfs fs {};
    const std::string file_system = ::statfs(path.c_str(), &fs) == 0 ? file_system_of(fs) : std::string();
    std::optional<VolumeFileId> id =
        volume_file_id_of(static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino), file_system);
#endif
    if (const auto file_system = simulated(); id && file_system) id = as_simulated(*id, *file_system);
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

std::string volume_file_system(const std::filesystem::path& path) noexcept {
  try {
    if (auto file_system = simulated()) return *file_system;
#ifdef _WIN32
    HANDLE h = open_for_attributes(path, true);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string file_system = file_system_of(h);
    CloseHandle(h);
    return file_system;
#else
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 ? file_system_of(fs) : std::string();
#endif
  } catch (...) {
    return {};
  }
}

#ifndef _WIN32
namespace {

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
  if (const auto file_system = simulated())
    return text::ascii_iequals(*file_system, "exfat") || text::ascii_iequals(*file_system, "vfat");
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
