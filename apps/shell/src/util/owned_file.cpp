#include "util/owned_file.hpp"

#include <cerrno>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "error/app_error.hpp"
#include "util/nt_files.hpp"

namespace zrv {
namespace fs = std::filesystem;

bool is_held_file_error(const std::error_code& ec) noexcept {
  if (ec.category() != std::system_category()) return false;
#ifdef _WIN32
  switch (ec.value()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    // A program that maps the file into its memory (an indexer, a scanner reading a large file).
    case ERROR_USER_MAPPED_FILE:
    // A file deleted while another program still has it open lingers until that handle is closed.
    case ERROR_DELETE_PENDING: return true;
    default: return false;
  }
#else
  return ec.value() == EBUSY || ec.value() == ETXTBSY;
#endif
}

bool is_sharing_violation(const std::error_code& ec) noexcept {
#ifdef _WIN32
  return ec.category() == std::system_category() && ec.value() == ERROR_SHARING_VIOLATION;
#else
  (void)ec;
  return false;
#endif
}

std::error_code retry_while_held(std::chrono::milliseconds bound, const std::function<std::error_code()>& attempt,
                                 bool (*passing)(const std::error_code&) noexcept) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (int tries = 0;; ++tries) {
    std::error_code ec = attempt();
    if (!ec || !passing(ec) || std::chrono::steady_clock::now() >= give_up) return ec;
    std::this_thread::sleep_for(std::chrono::milliseconds(tries < 5 ? 2 : 50));
  }
}

void clear_read_only(const fs::path& path) noexcept {
#ifdef _WIN32
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_READONLY) == 0) return;
  // Setting attributes may reach through a link to what it leads to, which is not the program's.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return;
  SetFileAttributesW(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
#else
  (void)path;
#endif
}

namespace {

// The system's own calls and codes: the standard library reports a sharing violation on Windows as a
// generic "permission denied" or "I/O error", which tells a passing hold from nothing else.
#ifdef _WIN32
// Deletes the file, or the link itself (a link to a folder, a junction), never what it leads to.
std::error_code remove_once(const fs::path& path, bool& removed) {
  removed = false;
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return {static_cast<int>(err), std::system_category()};
  }
  const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok) return last_system_error();
  removed = true;
  return {};
}

// Never MOVEFILE_COPY_ALLOWED: across volumes this fails with ERROR_NOT_SAME_DEVICE.
std::error_code rename_once(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_system_error();
  return {};
}

std::error_code remove_once_at(void* dir, const fs::path& leaf, bool& removed) {
  return nt::remove_at(dir, leaf, removed);
}

// The name itself is renamed (a link as the link); a file at `to` is replaced, read-only or not.
std::error_code rename_once_at(void* from_dir, const fs::path& from, void* to_dir, const fs::path& to) {
  nt::Handle h;
  if (std::error_code ec = nt::open_at(from_dir, from, {.access = DELETE | FILE_READ_ATTRIBUTES}, h)) return ec;
  return nt::rename_open(h.get(), to_dir, to, true);
}
#else
std::error_code remove_once(const fs::path& path, bool& removed) {
  std::error_code e;
  removed = fs::remove(path, e);
  return e;
}

std::error_code rename_once(const fs::path& from, const fs::path& to) {
  std::error_code e;
  fs::rename(from, to, e);
  return e;
}

// A file or link, or an empty folder, named inside the open folder `dir`.
std::error_code remove_once_at(int dir, const fs::path& leaf, bool& removed) {
  removed = false;
  int r = ::unlinkat(dir, leaf.c_str(), 0);
  if (r != 0 && errno == EISDIR) r = ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR);
  if (r != 0) return errno == ENOENT ? std::error_code{} : std::error_code(errno, std::system_category());
  removed = true;
  return {};
}

std::error_code rename_once_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return {errno, std::system_category()};
  return {};
}
#endif

}  // namespace

void rename_in_volume(const fs::path& from, const fs::path& to, std::error_code& ec) { ec = rename_once(from, to); }

bool is_other_volume(const std::error_code& ec) noexcept {
#ifdef _WIN32
  if (ec.category() == std::system_category() && ec.value() == ERROR_NOT_SAME_DEVICE) return true;
#endif
  return ec == std::errc::cross_device_link;
}

bool remove_owned_file(const fs::path& path, std::error_code& ec) {
  bool removed = false;
  ec = retry_while_held(kHeldFileWait, [&] {
    clear_read_only(path);
    return remove_once(path, removed);
  });
  return removed && !ec;
}

namespace {
std::mutex g_rename_hook_mu;
OwnedRenameHook g_rename_hook;
}  // namespace

OwnedRenameHook set_owned_rename_hook(OwnedRenameHook fn) {
  std::lock_guard lk(g_rename_hook_mu);
  std::swap(g_rename_hook, fn);
  return fn;
}

void rename_owned_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  OwnedRenameHook hook;
  {
    std::lock_guard lk(g_rename_hook_mu);
    hook = g_rename_hook;
  }
  if (hook) hook(from);
  ec = retry_while_held(kHeldFileWait, [&] {
    // Windows refuses to replace a read-only file; what takes its place is the program's own.
    clear_read_only(to);
    return rename_once(from, to);
  });
}

bool remove_owned_file_at(OpenFolder dir, const fs::path& leaf, std::error_code& ec) {
  bool removed = false;
  ec = retry_while_held(kHeldFileWait, [&] { return remove_once_at(dir, leaf, removed); });
  return removed && !ec;
}

void rename_in_volume_at(OpenFolder from_dir, const fs::path& from, OpenFolder to_dir, const fs::path& to,
                         std::error_code& ec) {
  ec = rename_once_at(from_dir, from, to_dir, to);
}

void rename_owned_file_at(OpenFolder from_dir, const fs::path& from, OpenFolder to_dir, const fs::path& to,
                          const fs::path& shown_from, std::error_code& ec) {
  OwnedRenameHook hook;
  {
    std::lock_guard lk(g_rename_hook_mu);
    hook = g_rename_hook;
  }
  if (hook) hook(shown_from);
  ec = retry_while_held(kHeldFileWait, [&] { return rename_once_at(from_dir, from, to_dir, to); });
}

std::error_code rename_file_once(const fs::path& from, const fs::path& to) { return rename_once(from, to); }

}  // namespace zrv
