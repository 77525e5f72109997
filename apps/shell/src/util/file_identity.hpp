#pragma once
// What tells one version of a file from another without reading it: size, modification time and, where
// the system has them, the file's number on its volume and its status-change time. A file rewritten in
// place or replaced by a rename gets a different identity, even when the new modification time was set
// back to the old one.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace zrv {

struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // 0 where the system keeps no status-change time
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` (links followed); nothing when it cannot be read or is not
// a regular file. One system call on POSIX; on Windows the file is opened for its attributes.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;
// The same of a file the program holds open (a descriptor on POSIX, a HANDLE on Windows): what a writer
// takes of its own file, before anyone else can replace it under the same name.
#ifdef _WIN32
std::optional<FileIdentity> open_file_identity(void* handle) noexcept;
#else
std::optional<FileIdentity> open_file_identity(int fd) noexcept;
#endif

// Whether two identities are of one version of one file, whatever became of its name since: the same
// file number, size and modification time. A rename changes a file's status-change time, not these.
bool same_file_version(const FileIdentity& a, const FileIdentity& b) noexcept;

// What a file or folder is, whatever path reaches it: the volume it lies on and its number there (device
// and inode on POSIX; volume serial number and file index on Windows). Two paths that reach one folder,
// through a link or junction, in other letter case or by a short 8.3 name, give one VolumeFileId.
struct VolumeFileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  auto operator<=>(const VolumeFileId&) const = default;
};

// The VolumeFileId of the file or folder at `path`, links on the way followed; the last component too
// when `follow_last`, else a link there gives the link's own (two links to one file are two entries).
// Nothing when it does not exist or cannot be read. One system call on POSIX; on Windows the file is
// opened for its attributes, shared every way.
std::optional<VolumeFileId> volume_file_id(const std::filesystem::path& path, bool follow_last) noexcept;

// Whether the volume that holds the folder `dir` takes names that differ only in letter case for one
// name. Windows: always (NTFS, FAT and exFAT as the system sees them, and Wine). Elsewhere a FAT or exFAT
// volume does, and any other is asked about a name whose two spellings differ in ASCII letters only (a
// volume that ignores case folds those whatever it makes of other letters): an entry of the folder
// under that other spelling (names_ignore_case_by), or else a probe file ".zarvio-case-probe-<32 hex>a"
// created, looked up as "…A" and removed. False when nothing tells.
bool names_ignore_case(const std::filesystem::path& dir) noexcept;

// What a folder's names `listed` tell, `found` looking a name up in the folder: the first listed name
// with an ASCII letter, its ASCII letters in other case, is found although the folder does not list it
// (true) or not (false); nothing when no listed name has an ASCII letter.
std::optional<bool> names_ignore_case_by(const std::set<std::string>& listed,
                                         const std::function<bool(const std::string&)>& found);

}  // namespace zrv
