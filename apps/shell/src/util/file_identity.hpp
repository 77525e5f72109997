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
#include <string_view>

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
// and inode on POSIX; on Windows the volume's serial number and the file's 128-bit id where the volume
// gives one, else its 64-bit file index). Two paths that reach one folder, through a link or junction, in
// other letter case or by a short 8.3 name, give one VolumeFileId.
//
// Only where the volume keeps its numbers: FAT and exFAT may give a file another number (Windows does not
// promise FAT's to stay; a volume in user space may give one file a number for each spelling of its
// name), and some network redirectors give 0 for every file. Such an identity is unknown: it is equal to
// none, not even to itself, so that what it names is settled by its path, never taken for the same.
struct VolumeFileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;       // the file's number, or the low half of a 128-bit id
  std::uint64_t index_high = 0;  // the high half of a 128-bit id; 0 for a 64-bit number
  bool known = true;
  friend bool operator==(const VolumeFileId& a, const VolumeFileId& b) noexcept {
    return a.known && b.known && a.volume == b.volume && a.index == b.index && a.index_high == b.index_high;
  }
};

// Whether a volume whose file system is `file_system` (as Windows names it, "NTFS", "exFAT", or as
// volume_file_system gives it elsewhere) keeps a file's number while the file lives: not FAT, exFAT or a
// volume in user space ("fuse"); names compared without ASCII case.
bool file_system_keeps_file_ids(std::string_view file_system) noexcept;
// The identity of number (`high`, `low`) on volume `volume` of file system `file_system`, known unless the
// number is 0 or that file system does not keep numbers.
VolumeFileId volume_file_id_of(std::uint64_t volume, std::uint64_t high, std::uint64_t low,
                               std::string_view file_system) noexcept;

// The file system of the volume `path` lies on: on Windows its own name ("NTFS", "exFAT", "FAT32"); on
// POSIX "vfat", "exfat", "fuse" for those, else "". Empty when it cannot be told.
std::string volume_file_system(const std::filesystem::path& path) noexcept;

// The VolumeFileId of the file or folder at `path`, links on the way followed; the last component too
// when `follow_last`, else a link there gives the link's own (two links to one file are two entries).
// Nothing when it does not exist or cannot be read. Two system calls on POSIX (the file and its volume);
// on Windows the file is opened for its attributes, shared every way.
std::optional<VolumeFileId> volume_file_id(const std::filesystem::path& path, bool follow_last) noexcept;
#ifdef _WIN32
// The same of a file or folder the program holds open.
std::optional<VolumeFileId> open_volume_file_id(void* handle) noexcept;
// Whether two handles hold one file or folder: by their VolumeFileIds where known, else (unknown
// identities) by the paths the system resolves each to now. False when either cannot be read.
bool same_open_file(void* a, void* b) noexcept;
#endif

// For tests: every volume answers as one of file system `file_system` would ("exfat", "fuse"), or as
// itself again when empty. A volume whose file system keeps no numbers gives a file another number each
// time it is asked, as a volume in user space does for each spelling of a name; an "exfat" or "vfat"
// one ignores letter case.
void simulate_volume_file_system_for_test(std::string file_system);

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
