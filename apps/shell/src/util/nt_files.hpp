#pragma once
// Windows: files and folders named by an open folder's handle and one name inside it, never by a path
// text, through the system's native calls: NtCreateFile with the folder as the root of the name, a
// rename and a delete made through an open handle. They are to Windows what openat, renameat and unlinkat
// are to POSIX: a name is looked up in the very folder the handle holds, whatever its path leads to now
// (a drive letter or a junction above it pointed elsewhere, the folder itself made a junction), and a
// link or junction at the name is the link's own object, never followed unless asked for.
//
// The native calls are looked up in ntdll at run time. Errors are the system's codes (the native status
// turned into its Win32 code by the system itself), as GetLastError gives them.
#ifdef _WIN32
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zrv::nt {

// A handle the program owns, closed when this goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(void* h) noexcept { reset(h); }
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void* get() const noexcept { return h_; }
  // Hands the handle over: the caller closes it.
  void* release() noexcept { return std::exchange(h_, nullptr); }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  // Closes the one held and takes `h` (INVALID_HANDLE_VALUE counts as none).
  void reset(void* h = nullptr) noexcept;

 private:
  void* h_ = nullptr;
};

// How a name is opened: NtCreateFile's access mask, share mode, disposition (FILE_OPEN, FILE_CREATE) and
// options (FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE, ...). SYNCHRONIZE and synchronous I/O are
// always added, and FILE_OPEN_REPARSE_POINT unless `follow`.
struct OpenHow {
  std::uint32_t access = 0;
  // Read, write and delete: a scanner that has the file open is not turned away.
  std::uint32_t share = 7;
  std::uint32_t disposition = 1;  // FILE_OPEN
  std::uint32_t options = 0;
  std::uint32_t attributes = 0;  // of a file created
  bool follow = false;
};

// Opens `leaf`, one name, inside the open folder `dir`. With `dir` null, `leaf` is a whole path, opened
// as CreateFileW opens it (FILE_OPEN only): for what lies outside any held folder.
std::error_code open_at(void* dir, const std::filesystem::path& leaf, const OpenHow& how, Handle& out);

// The attributes of what is at `leaf` inside `dir` (a link's own).
std::error_code attributes_at(void* dir, const std::filesystem::path& leaf, std::uint32_t& attributes);

// What is open at `h`: a link or junction (a name surrogate: cloud placeholders are reparse points too,
// but ordinary files), a folder (not a link), or else a file.
struct Kind {
  bool link = false;
  bool folder = false;
};
std::error_code kind_of(void* h, Kind& kind);

// Renames the object open at `file` (opened with DELETE access) to `leaf` inside the open folder
// `to_dir`. With `replace`, a file there is replaced, read-only or not (the POSIX way where the volume
// has it: a file another program has open, sharing deletes, is replaced all the same). Across volumes
// it fails with ERROR_NOT_SAME_DEVICE and nothing moves.
std::error_code rename_open(void* file, void* to_dir, const std::filesystem::path& leaf, bool replace);

// Marks the object open at `file` (DELETE and FILE_WRITE_ATTRIBUTES access) deleted: its name goes when
// the handle is closed, at once where the volume deletes the POSIX way (NTFS since Windows 10), else once
// the last other handle on it is closed too. Read-only goes with it. A folder must be empty.
std::error_code mark_deleted(void* file);

// Deletes `leaf` inside `dir`: a file, a link or junction itself, or an empty folder. Nothing there is
// no error (`removed` false).
std::error_code remove_at(void* dir, const std::filesystem::path& leaf, bool& removed);

// The entries of the open folder `dir` ("." and ".." left out), listed through it from the start.
struct Entry {
  std::wstring name;
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  bool is_link() const noexcept;
  bool is_folder() const noexcept;  // a folder to enter: not a link
};
std::error_code list_folder(void* dir, std::vector<Entry>& out);

// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
bool is_not_found(const std::error_code& ec) noexcept;

}  // namespace zrv::nt
#endif
