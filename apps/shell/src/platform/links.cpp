#include "platform/links.hpp"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "error/app_error.hpp"
#include "platform/file_presence.hpp"
#include "util/nt_files.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

bool is_link_or_junction(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::symlink) return true;
#ifdef _WIN32
  // Junctions are not symbolic links to the standard library; the reparse tag tells. Placeholders of
  // cloud storage are reparse points too, but not name surrogates: they are ordinary files.
  const DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(p.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return IsReparseTagNameSurrogate(found.dwReserved0);
#else
  return false;
#endif
}

namespace {

[[noreturn]] void refuse_link(const fs::path& link) {
  throw AppError::path_refused("link", text::path_text(link),
                               "'" + text::path_text(link) +
                                   "' is a link or junction; a file that is a link is never replaced, written or "
                                   "deleted through");
}

}  // namespace

bool refuse_link_at(const fs::path& path) {
  if (!file_is_there(path)) return false;
  if (is_link_or_junction(path)) refuse_link(path);
  return true;
}

namespace {

std::mutex g_tree_hook_mu;
OwnedTreeHook g_tree_hook;

void run_tree_hook(const fs::path& rel) {
  OwnedTreeHook hook;
  {
    std::lock_guard lk(g_tree_hook_mu);
    hook = g_tree_hook;
  }
  if (hook) hook(rel);
}

bool is_single_name(const fs::path& leaf) {
  return !leaf.empty() && !leaf.has_parent_path() && !leaf.has_root_path() && leaf != "." && leaf != "..";
}

std::uintmax_t remove_children(OpenFolder folder, const fs::path& rel, std::error_code& ec);

#ifdef _WIN32

using nt::is_not_found;

struct Listed {
  std::wstring name;
  bool kind;  // listed as a folder to enter
};

// The entries of the open folder `h` ("." and ".." left out).
std::error_code list_open_folder(HANDLE h, std::vector<Listed>& out) {
  std::vector<nt::Entry> entries;
  const std::error_code ec = nt::list_folder(h, entries);
  for (auto& e : entries) out.push_back({std::move(e.name), e.is_folder()});
  return ec;
}

// One pass over the entry: opened, its folder emptied, marked deleted and closed. `folder` tells whether
// it was a folder.
std::uintmax_t remove_entry_once(HANDLE parent, const std::wstring& name, bool listed_folder, const fs::path& rel,
                                 bool& folder, std::error_code& ec) {
  folder = false;
  if (listed_folder) run_tree_hook(rel);
  ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  if (listed_folder) access |= FILE_LIST_DIRECTORY;
  nt::Handle h;
  ec = retry_while_held(kHeldFileWait, [&] { return nt::open_at(parent, name, {.access = access}, h); });
  if (is_not_found(ec)) {
    ec.clear();
    return 0;
  }
  if (ec) return 0;
  nt::Kind kind;
  if ((ec = nt::kind_of(h.get(), kind))) return 0;
  folder = kind.folder;
  if (folder && !listed_folder) {
    // A file when listed, a folder now: opened again to be listed.
    h.reset();
    return remove_entry_once(parent, name, true, rel, folder, ec);
  }
  std::uintmax_t removed = 0;
  if (folder) {
    removed += remove_children(h.get(), rel, ec);
    if (ec) return removed;
  }
  // A file deleted while another program has it open (sharing deletes) lingers in its folder until that
  // program lets go; the folder is then "not empty" for as long.
  bool lingering = false;
  ec = retry_while_held(kHeldFileWait, [&]() -> std::error_code {
    std::error_code e = nt::mark_deleted(h.get());
    lingering = folder && e.value() == ERROR_DIR_NOT_EMPTY;
    return lingering ? std::error_code(ERROR_SHARING_VIOLATION, std::system_category()) : e;
  });
  if (lingering) ec = {ERROR_DIR_NOT_EMPTY, std::system_category()};
  if (ec) return removed;
  return removed + 1;
}

std::uintmax_t remove_entry(HANDLE parent, const std::wstring& name, bool listed_folder, const fs::path& rel,
                            std::error_code& ec) {
  std::uintmax_t removed = 0;
  const auto give_up = std::chrono::steady_clock::now() + kHeldFileWait;
  for (bool first = true;; first = false) {
    bool folder = false;
    const std::uintmax_t now = remove_entry_once(parent, name, listed_folder, rel, folder, ec);
    if (ec || !folder || now == 0) return removed + (first ? now : (ec ? 0 : 1));
    // A folder marked deleted goes when its handle closes, unless a file in it still lingers then (Wine
    // lets the mark be set on a folder that is not empty, and keeps the folder): it is gone when it can no
    // longer be opened. Counted once it is; what lingered was counted when first deleted.
    nt::Handle again;
    if (nt::open_at(parent, name, {.access = FILE_READ_ATTRIBUTES}, again)) return removed + (first ? now : 1);
    again.reset();
    if (first) removed += now - 1;
    if (std::chrono::steady_clock::now() >= give_up) {
      ec = {ERROR_DIR_NOT_EMPTY, std::system_category()};
      return removed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listed_folder = true;
  }
}

#else

std::error_code errno_error() { return {errno, std::system_category()}; }

struct Listed {
  std::string name;
  unsigned char kind;  // the listing's type (DT_DIR, DT_UNKNOWN, ...)
};

// The entries of the open folder `fd`, listed through a copy of its descriptor ("." and ".." left out).
std::error_code list_open_folder(int fd, std::vector<Listed>& out) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno_error();
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const std::error_code ec = errno_error();
    ::close(copy);
    return ec;
  }
  ::rewinddir(d);
  std::error_code ec;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) ec = errno_error();
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  ::closedir(d);
  return ec;
}

// Deletes the name (AT_REMOVEDIR: an empty folder) in the open folder `dir`. False when it was gone.
bool remove_name(int dir, const std::string& name, int flags, std::error_code& ec) {
  bool gone = false;
  ec = retry_while_held(kHeldFileWait, [&]() -> std::error_code {
    if (::unlinkat(dir, name.c_str(), flags) == 0) return {};
    if (errno == ENOENT) {
      gone = true;
      return {};
    }
    return errno_error();
  });
  return !ec && !gone;
}

std::uintmax_t remove_entry(int parent, const std::string& name, unsigned char type, const fs::path& rel,
                            std::error_code& ec) {
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ec = errno_error();
      return 0;
    }
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_DIR) {
    run_tree_hook(rel);
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::uintmax_t removed = remove_children(fd, rel, ec);
      ::close(fd);
      if (!ec && remove_name(parent, name, AT_REMOVEDIR, ec)) ++removed;
      return removed;
    }
    if (errno == ENOENT) return 0;
    // No longer a folder (a link or a file in its place): deleted as what it is now.
    if (errno != ELOOP && errno != ENOTDIR) {
      ec = errno_error();
      return 0;
    }
  }
  if (remove_name(parent, name, 0, ec)) return 1;
  // A file when listed, a folder now.
  if (ec == std::errc::is_a_directory) return remove_entry(parent, name, DT_DIR, rel, ec);
  return 0;
}

#endif

// Deletes every entry of the open folder `folder`, whose path from where the removal started is `rel`.
std::uintmax_t remove_children(OpenFolder folder, const fs::path& rel, std::error_code& ec) {
  std::vector<Listed> entries;
  if ((ec = list_open_folder(folder, entries))) return 0;
  std::uintmax_t removed = 0;
  for (const auto& e : entries) {
    removed += remove_entry(folder, e.name, e.kind, rel / e.name, ec);
    if (ec) break;
  }
  return removed;
}

}  // namespace

std::uintmax_t remove_owned_tree_in(OpenFolder parent, const fs::path& leaf, std::error_code& ec) {
  ec.clear();
  if (!is_single_name(leaf)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return 0;
  }
#ifdef _WIN32
  return remove_entry(static_cast<HANDLE>(parent), leaf.native(), false, leaf, ec);
#else
  return remove_entry(parent, leaf.native(), DT_UNKNOWN, leaf, ec);
#endif
}

std::uintmax_t remove_owned_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const fs::path p = path.has_filename() ? path : path.parent_path();
  const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  // The folders above the tree are followed as the caller named them; from the tree on, nothing is.
#ifdef _WIN32
  nt::Handle parent;
  ec = nt::open_at(nullptr, dir, {.access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, .follow = true},
                   parent);
  if (ec) {
    if (is_not_found(ec)) ec.clear();
    return 0;
  }
  return remove_owned_tree_in(parent.get(), p.filename(), ec);
#else
  const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno != ENOENT) ec = errno_error();
    return 0;
  }
  const std::uintmax_t removed = remove_owned_tree_in(parent, p.filename(), ec);
  ::close(parent);
  return removed;
#endif
}

OwnedTreeHook set_owned_tree_hook(OwnedTreeHook fn) {
  std::lock_guard lk(g_tree_hook_mu);
  std::swap(g_tree_hook, fn);
  return fn;
}

namespace {

// The removals running on threads of their own. Never destroyed: a thread may still be leaving it when
// the program's statics go.
struct LaterRemovals {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

LaterRemovals& later_removals() {
  static LaterRemovals* removals = [] {
    auto* made = new LaterRemovals;
    std::atexit(wait_for_later_removals);
    return made;
  }();
  return *removals;
}

}  // namespace

void remove_owned_tree_later(const fs::path& path) {
  LaterRemovals& r = later_removals();
  {
    std::lock_guard lk(r.mu);
    ++r.running;
  }
  const auto done = [&r] {
    std::lock_guard lk(r.mu);
    --r.running;
    r.cv.notify_all();
  };
  try {
    std::thread([path, done] {
      std::error_code ec;
      try {
        remove_owned_tree(path, ec);
      } catch (...) {
        // left for the next start's sweep
      }
      done();
    }).detach();
  } catch (const std::system_error&) {
    done();
    std::error_code ec;
    remove_owned_tree(path, ec);
  }
}

void wait_for_later_removals() noexcept {
  LaterRemovals& r = later_removals();
  std::unique_lock lk(r.mu);
  r.cv.wait(lk, [&] { return r.running == 0; });
}

}  // namespace zrv
