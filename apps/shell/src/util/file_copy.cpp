#include "util/file_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "error/app_error.hpp"
#include "util/crypto.hpp"
#include "util/flush.hpp"
#include "util/nt_files.hpp"
#include "util/owned_file.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

fs::path part_path_for(const fs::path& to) {
  fs::path part = to;
  part += std::string(kCopyPartSuffix) + random_hex(4);
  return part;
}

#ifdef _WIN32
// The refusal for what is open at `h` when it is not a plain file: is_a_directory for a folder,
// operation_not_supported for anything else (the errors a move of such a thing gives).
std::error_code not_a_file(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return std::make_error_code(std::errc::operation_not_supported);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return last_system_error();
  // Cloud placeholders are reparse points too, but not name surrogates: ordinary files.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag))
    return std::make_error_code(std::errc::operation_not_supported);
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::make_error_code(std::errc::is_a_directory);
  return {};
}

// Only a file's bytes are copied: a folder, a link or junction, or a device in its place is refused
// before anything is read. The file stays open meanwhile without sharing deletes, so its name cannot be
// given to something else while the copy runs. CopyFileW reports a full disk as ERROR_DISK_FULL; the
// part it leaves is deleted below. The copy's bytes may still be in the cache when it returns: they
// reach the disk before the part takes the target's name.
std::error_code copy_to_part(const fs::path& from, const fs::path& part, bool flush = true) {
  HANDLE h = CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_system_error();
  std::error_code ec = not_a_file(h);
  if (!ec && !CopyFileW(from.c_str(), part.c_str(), TRUE)) ec = last_system_error();
  CloseHandle(h);
  if (ec) return ec;
  return flush ? flush_file_data(part) : std::error_code();
}

std::error_code move_over(const fs::path& part, const fs::path& to) {
  if (!MoveFileExW(part.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_system_error();
  return {};
}

// CopyFileW gives the part the source's attributes, read-only among them.
void remove_part(const fs::path& part) {
  clear_read_only(part);
  DeleteFileW(part.c_str());
}

// The attributes a copy takes from its source, as CopyFileW gives them.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::error_code copy_handle_bytes(HANDLE in, HANDLE out, std::uint64_t size) {
  std::vector<char> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(size + 1, 4096, 1 << 20)));
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return last_system_error();
    if (got == 0) return {};
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!WriteFile(out, buf.data() + done, got - done, &put, nullptr)) return last_system_error();
      if (put == 0) return {ERROR_DISK_FULL, std::system_category()};
      done += put;
    }
  }
}

// copy_to_part with `from` a name inside the open folder `from_dir` (null: a path) and `part` a new name
// inside the open folder `part_dir`, neither followed when a link: the part gets the source's bytes,
// attributes and modification time as CopyFileW gives them, and stays open in `out`, so that it takes
// its name, or is deleted, through the same handle. On failure it is deleted.
std::error_code copy_to_part_at(void* from_dir, const fs::path& from, void* part_dir, const fs::path& part, bool flush,
                                nt::Handle& out) {
  nt::Handle in;
  std::error_code ec =
      nt::open_at(from_dir, from,
                  {.access = FILE_READ_DATA | FILE_READ_ATTRIBUTES, .share = FILE_SHARE_READ | FILE_SHARE_WRITE}, in);
  if (ec || (ec = not_a_file(in.get()))) return ec;
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  if (!GetFileInformationByHandleEx(in.get(), FileBasicInfo, &basic, sizeof basic) || !GetFileSizeEx(in.get(), &size))
    return last_system_error();
  ec = nt::open_at(part_dir, part,
                   {.access = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                    .share = FILE_SHARE_READ | FILE_SHARE_DELETE,
                    .disposition = FILE_CREATE,
                    .options = FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY,
                    .attributes = FILE_ATTRIBUTE_NORMAL},
                   out);
  if (ec) return ec;
  ec = copy_handle_bytes(in.get(), out.get(), static_cast<std::uint64_t>(size.QuadPart));
  if (!ec) {
    FILE_BASIC_INFO copied{};
    copied.LastWriteTime = basic.LastWriteTime;
    copied.FileAttributes = basic.FileAttributes & kCopiedAttributes;
    if (copied.FileAttributes == 0) copied.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(out.get(), FileBasicInfo, &copied, sizeof copied)) ec = last_system_error();
  }
  if (!ec && flush && !FlushFileBuffers(out.get())) ec = last_system_error();
  if (ec) {
    nt::mark_deleted(out.get());
    out.reset();
  }
  return ec;
}
#else
// A plain read and write loop: every failure keeps the system's own code (ENOSPC, EDQUOT, EIO).
std::error_code copy_bytes(int in, int out) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (n == 0) return {};
    const char* p = buf;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_system_error();
      }
      // Nothing written and no error: there is no room for it.
      if (w == 0) return std::make_error_code(std::errc::no_space_on_device);
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// `from` and `part` are each a name inside an open folder (AT_FDCWD: a path). Only a file's bytes are
// copied: `from` is opened without waiting (a FIFO would wait for a writer for good) and without following
// a link, then told by the open descriptor: a folder gives is_a_directory, anything else that is not a
// plain file (a link, a FIFO, a socket, a device) operation_not_supported, the errors a move of such a
// thing gives.
std::error_code copy_to_part_at(int from_dir, const char* from, int part_dir, const char* part, bool flush = true) {
  const int in = ::openat(from_dir, from, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (in < 0) {
    if (errno == ELOOP) return std::make_error_code(std::errc::operation_not_supported);
    return last_system_error();
  }
  struct stat st {};
  std::error_code ec;
  if (::fstat(in, &st) != 0) ec = last_system_error();
  else if (S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::is_a_directory);
  else if (!S_ISREG(st.st_mode)) ec = std::make_error_code(std::errc::operation_not_supported);
  else if (::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK) != 0) ec = last_system_error();
  if (ec) {
    ::close(in);
    return ec;
  }
  const int out = ::openat(part_dir, part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    const std::error_code ec = last_system_error();
    ::close(in);
    return ec;
  }
  ec = copy_bytes(in, out);
  // Some file systems report the lack of room only when the data reaches the disk (for copies flushed
  // together, at their flush).
  if (!ec && flush && ::fsync(out) != 0) ec = last_system_error();
  if (::close(out) != 0 && !ec) ec = last_system_error();
  ::close(in);
  return ec;
}

std::error_code copy_to_part(const fs::path& from, const fs::path& part, bool flush = true) {
  return copy_to_part_at(AT_FDCWD, from.c_str(), AT_FDCWD, part.c_str(), flush);
}

std::error_code move_over(const fs::path& part, const fs::path& to) {
  if (::rename(part.c_str(), to.c_str()) != 0) return last_system_error();
  return {};
}

void remove_part(const fs::path& part) { ::unlink(part.c_str()); }
#endif

}  // namespace

void copy_file_replacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec = retry_while_held(kHeldFileWait, [&] {
    const fs::path part = part_path_for(to);
    std::error_code e = copy_to_part(from, part);
    if (!e) {
      // Windows refuses to replace a read-only file; the copy takes its place all the same.
      clear_read_only(to);
      e = move_over(part, to);
    }
    if (e) remove_part(part);
    else note_flushed(Flushed::FileData, to);
    return e;
  });
}

fs::path copy_beside(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::path part;
  ec = retry_while_held(kHeldFileWait, [&] {
    part = part_path_for(to);
    const std::error_code e = copy_to_part(from, part, false);
    if (e) remove_part(part);
    return e;
  });
  if (ec) part.clear();
  return part;
}

void put_copy_in_place(const fs::path& part, const fs::path& to, std::error_code& ec) {
  ec = retry_while_held(kHeldFileWait, [&] {
    clear_read_only(to);
    return move_over(part, to);
  });
  if (ec) remove_part(part);
  else note_flushed(Flushed::FileData, to);
}

void drop_copy(const fs::path& part) noexcept { remove_part(part); }

#ifdef _WIN32
void copy_file_replacing_at(OpenFolder from_dir, const fs::path& from, OpenFolder to_dir, const fs::path& to,
                            const fs::path& shown_to, std::error_code& ec) {
  ec = retry_while_held(kHeldFileWait, [&] {
    nt::Handle part;
    std::error_code e = copy_to_part_at(from_dir, from, to_dir, part_path_for(to), true, part);
    if (!e && (e = nt::rename_open(part.get(), to_dir, to, true))) nt::mark_deleted(part.get());
    if (!e) note_flushed(Flushed::FileData, shown_to);
    return e;
  });
}

fs::path copy_beside_at(OpenFolder from_dir, const fs::path& from, OpenFolder to_dir, const fs::path& to,
                        std::error_code& ec) {
  fs::path part;
  ec = retry_while_held(kHeldFileWait, [&] {
    part = part_path_for(to);
    nt::Handle made;
    return copy_to_part_at(from_dir, from, to_dir, part, false, made);
  });
  if (ec) part.clear();
  return part;
}

void put_copy_in_place_at(OpenFolder dir, const fs::path& part, const fs::path& to, const fs::path& shown_to,
                          std::error_code& ec) {
  ec = retry_while_held(kHeldFileWait, [&] {
    nt::Handle h;
    const std::error_code e =
        nt::open_at(dir, part, {.access = DELETE | FILE_READ_ATTRIBUTES, .options = FILE_NON_DIRECTORY_FILE}, h);
    return e ? e : nt::rename_open(h.get(), dir, to, true);
  });
  if (ec) drop_copy_at(dir, part);
  else note_flushed(Flushed::FileData, shown_to);
}

void drop_copy_at(OpenFolder dir, const fs::path& part) noexcept {
  bool removed = false;
  nt::remove_at(dir, part, removed);
}

void remove_copy_leftovers_at(OpenFolder dir, const std::set<fs::path::string_type>& names) {
  std::vector<nt::Entry> entries;
  nt::list_folder(dir, entries);
  const fs::path::string_type marker = fs::path(std::string(kCopyPartSuffix)).native();
  for (const auto& e : entries) {
    const auto at = e.name.rfind(marker);
    if (at == std::wstring::npos || !names.count(e.name.substr(0, at)) || e.is_link() || e.is_folder()) continue;
    drop_copy_at(dir, e.name);
  }
}
#else
void copy_file_replacing_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to,
                            const fs::path& shown_to, std::error_code& ec) {
  ec = retry_while_held(kHeldFileWait, [&] {
    const fs::path part = part_path_for(to);
    std::error_code e = copy_to_part_at(from_dir, from.c_str(), to_dir, part.c_str());
    if (!e && ::renameat(to_dir, part.c_str(), to_dir, to.c_str()) != 0) e = last_system_error();
    if (e) ::unlinkat(to_dir, part.c_str(), 0);
    else note_flushed(Flushed::FileData, shown_to);
    return e;
  });
}

fs::path copy_beside_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to, std::error_code& ec) {
  fs::path part;
  ec = retry_while_held(kHeldFileWait, [&] {
    part = part_path_for(to);
    const std::error_code e = copy_to_part_at(from_dir, from.c_str(), to_dir, part.c_str(), false);
    if (e) ::unlinkat(to_dir, part.c_str(), 0);
    return e;
  });
  if (ec) part.clear();
  return part;
}

void put_copy_in_place_at(int dir, const fs::path& part, const fs::path& to, const fs::path& shown_to,
                          std::error_code& ec) {
  ec.clear();
  if (::renameat(dir, part.c_str(), dir, to.c_str()) != 0) ec = last_system_error();
  if (ec) ::unlinkat(dir, part.c_str(), 0);
  else note_flushed(Flushed::FileData, shown_to);
}

void drop_copy_at(int dir, const fs::path& part) noexcept { ::unlinkat(dir, part.c_str(), 0); }

void remove_copy_leftovers_at(int dir, const std::set<fs::path::string_type>& names) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return;
  }
  const fs::path::string_type marker(kCopyPartSuffix);
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const auto at = name.rfind(marker);
    if (at == std::string::npos || !names.count(name.substr(0, at))) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) doomed.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : doomed) ::unlinkat(dir, name.c_str(), 0);
}
#endif

void remove_copy_leftovers(const std::vector<fs::path>& targets) {
  std::map<fs::path, std::set<fs::path::string_type>> by_folder;
  for (const auto& t : targets) by_folder[t.parent_path()].insert(t.filename().native());
  const fs::path::string_type marker = fs::path(std::string(kCopyPartSuffix)).native();
  for (const auto& [folder, names] : by_folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path::string_type name = it->path().filename().native();
      const auto at = name.rfind(marker);
      if (at == fs::path::string_type::npos || !names.count(name.substr(0, at))) continue;
      std::error_code rec;
      if (it->symlink_status(rec).type() == fs::file_type::regular) fs::remove(it->path(), rec);
    }
  }
}

}  // namespace zrv
