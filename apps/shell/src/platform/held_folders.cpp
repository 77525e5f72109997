#include "platform/held_folders.hpp"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "error/app_error.hpp"
#include "platform/real_path.hpp"
#include "util/file_copy.hpp"
#include "util/file_identity.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

struct HeldFolders::Folder {
  fs::path planned;
  FolderIdentity identity;
#ifdef _WIN32
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE link = INVALID_HANDLE_VALUE;  // the junction or link object the folder was reached through
#else
  int fd = -1;
  fs::path held;  // the descriptor's name: "/proc/self/fd/<n>"
#endif
  bool root = false;

  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
#ifdef _WIN32
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (link != INVALID_HANDLE_VALUE) CloseHandle(link);
#else
    if (fd >= 0) ::close(fd);
#endif
  }
};

namespace {

bool has_dot_parts(const fs::path& p) {
  for (const auto& part : p.relative_path()) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

bool same_name(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  // The resolved roots carry the letter case stored on disk; a path's part that does not exist yet is
  // compared as Windows compares names.
  return text::ascii_iequals(text::path_text(a), text::path_text(b));
#else
  return a == b;
#endif
}

// Whether `p` lies below `root` (or is `root` itself when `or_equal`), part by part; `rel` gets the rest.
bool lies_in(const fs::path& p, const fs::path& root, bool or_equal, fs::path* rel = nullptr) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || !same_name(*pi, *ri)) return false;
    ++pi;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) rest /= *pi;
  }
  if (rel) *rel = rest;
  return or_equal || !rest.empty();
}

std::string key_of(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
#ifdef _WIN32
  return text::ascii_lower(text::path_text(n));
#else
  return n.native();
#endif
}

bool is_below_key(const std::string& key, const std::string& dir) {
  if (key == dir) return true;
  if (key.size() <= dir.size() || key.compare(0, dir.size(), dir) != 0) return false;
  const char c = key[dir.size()];
  return c == '/' || c == '\\' || dir.ends_with('/') || dir.ends_with('\\');
}

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = absolute_path(p, ec);
  return ec ? p : abs;
}

[[noreturn]] void outside(const fs::path& p, GateRoot root) {
  throw AppError::path_refused("outside", text::path_text(p),
                               "'" + text::path_text(p) + "' lies outside the " +
                                   (root == GateRoot::Terminal ? "terminal's data folder" : "program's folders") +
                                   "; nothing is changed there");
}

AppError no_such_folder(const fs::path& dir) {
  return AppError(ErrorKind::SystemIo, "no such folder: " + text::path_text(dir));
}

#ifdef _WIN32
// Opened for listing (an access that delete sharing is checked against), shared for reading and
// writing only: while the handle is open no one renames or deletes the folder.
HANDLE open_held(const fs::path& p, bool reparse_object) {
  return CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (reparse_object ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                     nullptr);
}

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

bool identity_of(HANDLE h, FolderIdentity& id, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (attributes) *attributes = info.dwFileAttributes;
  return true;
}

bool is_surrogate(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof(tag))) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
}

bool not_found(const std::error_code& ec) {
  return ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND;
}
#else
FolderIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Why `name` in the folder `dir` could not be opened as a folder without following a link: a link there
// (open says ENOTDIR or ELOOP for one) is too_many_symbolic_link_levels.
std::error_code open_failure(int dir, const char* name) {
  std::error_code ec = last_error();
  struct stat st {};
  if ((ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) &&
      ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return ec;
}

bool not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }
#endif

}  // namespace

fs::path resolve_through_links(const fs::path& p, std::error_code& ec) {
  ec.clear();
  const fs::path abs = absolute_path(p, ec);
  if (ec) return {};
  if (!has_dot_parts(abs)) {
    // The usual case: the longest part that exists, resolved at once, and the rest as written.
    fs::path existing = abs;
    std::vector<fs::path> rest;
    for (;;) {
      const Presence there = file_presence(existing, ec);
      if (there == Presence::Unknown) return {};
      if (there == Presence::Present) break;
      if (!existing.has_relative_path()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
      }
      rest.push_back(existing.filename());
      existing = existing.parent_path();
    }
    fs::path out = real_path(existing, ec);
    if (ec) return {};
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
    return out;
  }
  // Step by step: ".." leaves the folder a link led to, not the link's own folder.
  fs::path cur = abs.root_path();
  bool beyond = false;  // a part that does not exist has been passed: the rest is text
  for (const auto& part : abs.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      cur = cur.parent_path();
      continue;
    }
    cur /= part;
    if (beyond) continue;
    const Presence there = file_presence(cur, ec);
    if (there == Presence::Unknown) return {};
    if (there == Presence::Absent) {
      beyond = true;
      continue;
    }
    cur = real_path(cur, ec);
    if (ec) return {};
  }
  ec.clear();
  return cur.lexically_normal();
}

bool path_lies_within(const fs::path& p, const fs::path& root) {
  const fs::path ap = absolute_of(p), ar = absolute_of(root);
  if (!has_dot_parts(ap) && !has_dot_parts(ar) && lies_in(ap, ar, true)) return true;
  std::error_code ec;
  const fs::path rp = resolve_through_links(ap, ec);
  if (ec) return false;
  const fs::path rr = resolve_through_links(ar, ec);
  return !ec && lies_in(rp, rr, true);
}

HeldFolders::HeldFolders(const fs::path& data_dir, const std::vector<fs::path>& program_folders, LinksOnTheWay links)
    : data_dir_(absolute_of(data_dir)), links_(links) {
  std::error_code ec;
  data_dir_real_ = real_path(data_dir_, ec);
  const auto hold_root = [&](const fs::path& given, const fs::path& real) {
    auto f = std::make_unique<Folder>();
    f->planned = given;
    f->root = true;
#ifdef _WIN32
    f->handle = open_held(real, false);
    if (f->handle == INVALID_HANDLE_VALUE || !identity_of(f->handle, f->identity, nullptr)) {
      ec = last_error();
      return false;
    }
#else
    f->fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (f->fd < 0 || ::fstat(f->fd, &st) != 0) {
      ec = last_error();
      return false;
    }
    f->identity = identity_of(st);
    f->held = fs::path("/proc/self/fd") / std::to_string(f->fd);
#endif
    folders_[key_of(given)] = std::move(f);
    // The resolved spelling names the same held folder.
    if (key_of(real) != key_of(given)) {
      auto alias = std::make_unique<Folder>();
      alias->planned = real;
      alias->root = true;
      alias->identity = folders_[key_of(given)]->identity;
#ifdef _WIN32
      alias->handle = open_held(real, false);
#else
      alias->fd = ::fcntl(folders_[key_of(given)]->fd, F_DUPFD_CLOEXEC, 0);
      alias->held = fs::path("/proc/self/fd") / std::to_string(alias->fd);
#endif
      folders_[key_of(real)] = std::move(alias);
    }
    return true;
  };
  if (ec || !hold_root(data_dir_, data_dir_real_))
    throw AppError(ErrorKind::DeployDataDirUnresolved, "the terminal's data folder cannot be read: " +
                                                           os_error_text(ec) + ": " + text::path_text(data_dir));
  for (const auto& folder : program_folders) {
    const fs::path given = absolute_of(folder);
    fs::path real = real_path(given, ec);
    if (ec || !hold_root(given, real)) continue;
    program_folders_.push_back(given);
    program_folders_real_.push_back(std::move(real));
  }
}

HeldFolders::~HeldFolders() = default;

GateVerdict HeldFolders::judge(const fs::path& p, GateRoot root) const {
  if (p.empty()) return GateVerdict::Outside;
  const fs::path abs = absolute_of(p);
  // As written: the folder links on the way are the trader's, and followed (a change planned without
  // links is judged by where its paths resolve, as it was).
  if (links_ == LinksOnTheWay::Followed && !has_dot_parts(abs)) {
    if (root == GateRoot::Terminal && (lies_in(abs, data_dir_, true) || lies_in(abs, data_dir_real_, true)))
      return GateVerdict::Inside;
    if (root == GateRoot::Program) {
      for (std::size_t i = 0; i < program_folders_.size(); ++i) {
        if (lies_in(abs, program_folders_[i], false) || lies_in(abs, program_folders_real_[i], false))
          return GateVerdict::Inside;
      }
    }
  }
  std::error_code ec;
  const fs::path resolved = resolve_through_links(abs, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? GateVerdict::Outside : GateVerdict::CannotTell;
  if (root == GateRoot::Terminal)
    return lies_in(resolved, data_dir_real_, true) ? GateVerdict::Inside : GateVerdict::Outside;
  for (const auto& folder : program_folders_real_) {
    if (lies_in(resolved, folder, false)) return GateVerdict::Inside;
  }
  return GateVerdict::Outside;
}

const fs::path& HeldFolders::check(const fs::path& p, GateRoot root) const {
  switch (judge(p, root)) {
    case GateVerdict::Inside: return p;
    case GateVerdict::CannotTell:
      throw AppError(ErrorKind::SystemIo, "cannot tell where '" + text::path_text(p) + "' leads: it cannot be read");
    case GateVerdict::Outside: break;
  }
  outside(p, root);
}

HeldFolders::Folder* HeldFolders::find(const fs::path& dir) {
  const auto it = folders_.find(key_of(absolute_of(dir)));
  return it == folders_.end() ? nullptr : it->second.get();
}

// The held root `dir` lies in, with the rest of the way in `rel`; null when it lies in none.
HeldFolders::Folder* HeldFolders::root_of(const fs::path& dir, fs::path& rel) {
  const fs::path abs = absolute_of(dir);
  std::vector<fs::path> roots = {data_dir_, data_dir_real_};
  roots.insert(roots.end(), program_folders_.begin(), program_folders_.end());
  roots.insert(roots.end(), program_folders_real_.begin(), program_folders_real_.end());
  if (!has_dot_parts(abs)) {
    for (const auto& r : roots) {
      if (lies_in(abs, r, true, &rel)) return find(r);
    }
  }
  std::error_code ec;
  const fs::path resolved = resolve_through_links(abs, ec);
  if (ec) return nullptr;
  for (const auto& r : roots) {
    if (lies_in(resolved, r, true, &rel)) return find(r);
  }
  return nullptr;
}

namespace {

struct Opened {
  HeldFolders::Folder* folder = nullptr;
  std::error_code ec;
};

}  // namespace

// Opens `leaf` inside the held folder `parent` as a folder: a link there followed when `follow` (the
// trader's, met when the change plans), else refused (too_many_symbolic_link_levels). A file, or
// nothing, there is no_such_file_or_directory.
std::unique_ptr<HeldFolders::Folder> HeldFolders::open_in(const Folder& parent, const fs::path& leaf, bool follow,
                                                          std::error_code& ec) {
  ec.clear();
  auto f = std::make_unique<Folder>();
  f->planned = parent.planned / leaf;
#ifdef _WIN32
  // The object itself first: a junction's or link's own object is held too, so that it cannot be
  // swapped; then, through it, the folder it leads to.
  f->handle = open_held(f->planned, true);
  if (f->handle == INVALID_HANDLE_VALUE) ec = last_error();
  if (!ec && is_surrogate(f->handle)) {
    if (!follow) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return nullptr;
    }
    f->link = f->handle;
    f->handle = open_held(f->planned, false);
    if (f->handle == INVALID_HANDLE_VALUE) ec = last_error();
  }
  DWORD attrs = 0;
  if (!ec && !identity_of(f->handle, f->identity, &attrs)) ec = last_error();
  if (!ec && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) ec = std::make_error_code(std::errc::not_a_directory);
#else
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  f->fd = ::openat(parent.fd, leaf.c_str(), flags);
  struct stat st {};
  if (f->fd < 0) ec = open_failure(parent.fd, leaf.c_str());
  else if (::fstat(f->fd, &st) != 0) ec = last_error();
  if (!ec) {
    f->identity = identity_of(st);
    f->held = fs::path("/proc/self/fd") / std::to_string(f->fd);
  }
#endif
  if (ec && (not_found(ec) || ec == std::errc::not_a_directory))
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec ? nullptr : std::move(f);
}

HeldFolders::Folder* HeldFolders::keep(std::unique_ptr<Folder> f) {
  Folder* out = f.get();
  folders_[key_of(out->planned)] = std::move(f);
  return out;
}

bool HeldFolders::hold(const fs::path& dir) {
  std::lock_guard lk(mu_);
  if (find(dir)) return true;
  fs::path rel;
  Folder* cur = root_of(dir, rel);
  if (!cur) outside(dir, GateRoot::Terminal);
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..") outside(dir, GateRoot::Terminal);
    if (Folder* known = find(cur->planned / part)) {
      cur = known;
      continue;
    }
    std::error_code ec;
    auto f = open_in(*cur, part, links_ == LinksOnTheWay::Followed, ec);
    if (ec == std::errc::no_such_file_or_directory) return false;
    if (ec == std::errc::too_many_symbolic_link_levels)
      throw AppError::path_refused(
          "link", text::path_text(cur->planned / part),
          "'" + text::path_text(cur->planned / part) + "' is a link or junction; the change was planned without it");
    if (ec)
      throw app_error_from_io(
          ec, "cannot hold the folder '" + text::path_text(cur->planned / part) + "': " + os_error_text(ec));
    cur = keep(std::move(f));
  }
  return true;
}

HeldFolders::Folder* HeldFolders::hold_below(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  const fs::path abs = absolute_of(dir);
  std::vector<fs::path> below;  // the parts under the nearest held folder, innermost first
  Folder* cur = nullptr;
  for (fs::path p = abs;; p = p.parent_path()) {
    if ((cur = find(p))) break;
    if (!p.has_relative_path() || p.filename() == ".." || p.filename() == ".") {
      ec = std::make_error_code(std::errc::permission_denied);
      return nullptr;
    }
    below.push_back(p.filename());
  }
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    auto f = open_in(*cur, *it, false, ec);
    if (!f) return nullptr;
    cur = keep(std::move(f));
  }
  return cur;
}

HeldFolders::Folder* HeldFolders::folder_of(const fs::path& p) {
  const fs::path dir = absolute_of(p).parent_path();
  if (Folder* f = find(dir)) return f;
  std::error_code ec;
  Folder* f = hold_below(dir, ec);
  if (f) return f;
  if (ec == std::errc::permission_denied) outside(p, GateRoot::Terminal);
  if (ec == std::errc::no_such_file_or_directory) throw no_such_folder(dir);
  if (ec == std::errc::too_many_symbolic_link_levels)
    throw AppError::path_refused("folder_changed", text::path_text(dir),
                                 "a link or junction on the way to '" + text::path_text(p) +
                                     "' appeared while the change ran; nothing is written or deleted through it");
  throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(dir));
}

bool HeldFolders::still_reached(const Folder& f) const {
#ifdef _WIN32
  HANDLE h =
      CreateFileW(f.planned.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FolderIdentity now;
  // Where the volume keeps no file numbers (FAT, exFAT, a redirector that gives 0), numbers alike tell
  // nothing: the path must reach the held folder itself.
  const bool ok = identity_of(h, now, nullptr) && now == f.identity && same_open_file(h, f.handle);
  CloseHandle(h);
  return ok;
#else
  struct stat st {};
  return ::stat(f.planned.c_str(), &st) == 0 && identity_of(st) == f.identity;
#endif
}

void HeldFolders::changed(const Folder& f) const {
  throw AppError::path_refused("folder_changed", text::path_text(f.planned),
                               "the folder '" + text::path_text(f.planned) +
                                   "' changed while the change ran (it now leads to another folder); nothing was "
                                   "written or deleted outside the folders it planned in");
}

fs::path HeldFolders::leaf_in(Folder& f, const fs::path& p, bool ask_path) {
  const fs::path leaf = p.filename();
  if (leaf.empty() || leaf == "." || leaf == "..") outside(p, GateRoot::Terminal);
#ifdef _WIN32
  // The folder and every one on the way cannot be renamed while held: its path reaches it.
  (void)ask_path;
  return f.planned / leaf;
#else
  if (ask_path && !still_reached(f)) changed(f);
  return f.held / leaf;
#endif
}

fs::path HeldFolders::at(const fs::path& p) {
  std::lock_guard lk(mu_);
  return leaf_in(*folder_of(p), p, true);
}

fs::path HeldFolders::at_held(const fs::path& p) {
  std::lock_guard lk(mu_);
  return leaf_in(*folder_of(p), p, false);
}

Presence HeldFolders::presence(const fs::path& p, std::error_code& ec) {
  ec.clear();
  if ((ec = presence_fault_for(p))) return Presence::Unknown;
  std::lock_guard lk(mu_);
  if (find(p)) return Presence::Present;
  const fs::path dir = absolute_of(p).parent_path();
  Folder* f = find(dir);
  if (!f) f = hold_below(dir, ec);
  if (!f) {
    if (ec == std::errc::no_such_file_or_directory) {
      ec.clear();
      return Presence::Absent;
    }
    return Presence::Unknown;
  }
  const fs::path leaf = p.filename();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    ec = std::make_error_code(std::errc::invalid_argument);
    return Presence::Unknown;
  }
#ifdef _WIN32
  const DWORD attrs = GetFileAttributesW((f->planned / leaf).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return Presence::Present;
  ec = last_error();
  if (not_found(ec)) {
    ec.clear();
    return Presence::Absent;
  }
  return Presence::Unknown;
#else
  struct stat st {};
  if (::fstatat(f->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
  ec = last_error();
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    return Presence::Absent;
  }
  return Presence::Unknown;
#endif
}

bool HeldFolders::is_there(const fs::path& p) {
  std::error_code ec;
  const Presence found = presence(p, ec);
  return known_presence(p, found, ec);
}

bool HeldFolders::is_regular_file(const fs::path& p) {
  std::error_code ec;
  if (presence(p, ec) != Presence::Present) return false;
  std::lock_guard lk(mu_);
  if (find(p)) return false;
  return fs::symlink_status(at_held(p), ec).type() == fs::file_type::regular;
}

bool HeldFolders::remove_file(const fs::path& p, std::error_code& ec) {
  ec.clear();
  std::lock_guard lk(mu_);
  fs::path held;
  try {
    held = at(p);
  } catch (const AppError& e) {
    if (e.kind() == ErrorKind::SystemIo && e.text().starts_with("no such folder")) return false;
    throw;
  }
  return remove_owned_file(held, ec);
}

void HeldFolders::rename(const fs::path& from, const fs::path& to, std::error_code& ec, bool owned) {
  std::lock_guard lk(mu_);
  const fs::path a = at(from), b = at(to);
  if (owned) rename_owned_file(a, b, ec);
  else rename_in_volume(a, b, ec);
}

void HeldFolders::copy(const fs::path& from, const fs::path& to, std::error_code& ec) {
  std::lock_guard lk(mu_);
  copy_file_replacing(at(from), at(to), ec);
}

void HeldFolders::make_folders(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  std::lock_guard lk(mu_);
  if (find(dir)) return;
  if (hold_below(dir, ec)) return;
  if (ec != std::errc::no_such_file_or_directory) return;
  const fs::path abs = absolute_of(dir);
  if (!abs.has_relative_path()) return;
  make_folders(abs.parent_path(), ec);
  if (ec) return;
  Folder* parent = find(abs.parent_path());
  if (!parent) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return;
  }
  const fs::path leaf = abs.filename();
#ifdef _WIN32
  if (!CreateDirectoryW((parent->planned / leaf).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    ec = last_error();
    return;
  }
#else
  if (::mkdirat(parent->fd, leaf.c_str(), 0777) != 0 && errno != EEXIST) {
    ec = last_error();
    return;
  }
#endif
  hold_below(abs, ec);
}

bool HeldFolders::remove_empty_folder(const fs::path& dir) {
  std::lock_guard lk(mu_);
  const fs::path abs = absolute_of(dir);
  if (!abs.has_relative_path()) return false;
  Folder* parent = find(abs.parent_path());
  std::error_code ec;
  if (!parent) parent = hold_below(abs.parent_path(), ec);
  if (!parent) return false;
  const Folder* self = find(abs);
  if (self && self->root) return false;
  let_go(abs);
  const fs::path leaf = abs.filename();
#ifdef _WIN32
  const fs::path path = parent->planned / leaf;
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  return RemoveDirectoryW(path.c_str()) != 0;
#else
  // A link is no folder to remove (ENOTDIR); a folder that is not empty stays.
  return ::unlinkat(parent->fd, leaf.c_str(), AT_REMOVEDIR) == 0;
#endif
}

void HeldFolders::let_go(const fs::path& dir) {
  std::lock_guard lk(mu_);
  const std::string key = key_of(absolute_of(dir));
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (!it->second->root && is_below_key(it->first, key)) it = folders_.erase(it);
    else ++it;
  }
}

void HeldFolders::verify() {
  std::lock_guard lk(mu_);
  for (const auto& [key, f] : folders_) {
    if (!still_reached(*f)) changed(*f);
  }
}

std::vector<HeldFolderRecord> HeldFolders::records() const {
  std::vector<HeldFolderRecord> out;
  for (const auto& [key, f] : folders_) out.push_back({f->planned, f->identity});
  return out;
}

std::optional<fs::path> HeldFolders::first_changed(const std::vector<HeldFolderRecord>& recorded) {
  std::lock_guard lk(mu_);
  // Parents before what they hold: each folder is opened inside its parent as judged already, so a link
  // met on the way now is never followed to reach the next one.
  std::vector<const HeldFolderRecord*> order;
  for (const auto& r : recorded) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](const HeldFolderRecord* a, const HeldFolderRecord* b) {
    return std::distance(a->path.begin(), a->path.end()) < std::distance(b->path.begin(), b->path.end());
  });
  for (const HeldFolderRecord* r : order) {
    const fs::path path = absolute_of(r->path);
    if (const Folder* f = find(path)) {
      if (f->root && f->identity != r->identity) return r->path;
      continue;
    }
    // A folder gone (the change emptied and removed it) leads nowhere, nor does anything below it: one
    // made in its place later is made as a plain folder.
    const Folder* parent = find(path.parent_path());
    if (!parent) {
      fs::path rel;
      if (!root_of(path, rel)) return r->path;
      continue;
    }
    std::error_code ec;
    auto f = open_in(*parent, path.filename(), true, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return r->path;
    if (f->identity != r->identity) {
      // Another folder: one the change removed and made again, or a kill's lost removal, is a plain
      // folder in its place; a link there leads elsewhere.
      f = open_in(*parent, path.filename(), false, ec);
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return r->path;
    }
    keep(std::move(f));
  }
  return std::nullopt;
}

}  // namespace zrv
