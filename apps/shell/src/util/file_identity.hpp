#pragma once
// What tells one version of a file from another without reading it: size, modification time and, where
// the system has them, the file's number on its volume and its status-change time. A file rewritten in
// place or replaced by a rename gets a different identity, even when the new modification time was set
// back to the old one.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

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
// volume does, and any other is asked: an entry of the folder (or the folder itself) is looked up under
// its name in other letter case, and a file found there that the folder does not list says so. False when
// nothing tells.
bool names_ignore_case(const std::filesystem::path& dir) noexcept;

}  // namespace zrv
