#include "platform/held_folders.hpp"

#include <algorithm>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <map>
#include <set>

#include "error/app_error.hpp"
#include "platform/links.hpp"
#include "platform/real_path.hpp"
#include "util/file_copy.hpp"
#include "util/crypto.hpp"
#include "util/file_identity.hpp"
#include "util/nt_files.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

struct HeldFolders::Folder {
  fs::path planned;
  std::string key;  // the planned path's key in `folders_`
  FolderIdentity identity;
  Folder* parent = nullptr;  // null for a root
  fs::path leaf;             // its name in `parent`
  bool followed = false;     // a link of the trader's at `leaf` was followed to it
  bool root = false;
  std::uint64_t used = 0;  // when an act last named it: the folders unused longest are let go first
#ifdef _WIN32
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE link = INVALID_HANDLE_VALUE;  // the junction or link object the folder was reached through
#else
  int fd = -1;  // -1 while let go (found again by its identity when an act needs it)
#endif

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
  // compared as the volume compares names ("Данные" and "ДАННЫЕ" are one).
  const std::string ta = text::path_text(a), tb = text::path_text(b);
  return text::ascii_iequals(ta, tb) || text::name_case_fold(ta) == text::name_case_fold(tb);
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
  // Each name as the volume folds it: a folder is found whatever letter case a record spells it in.
  return text::name_case_fold(text::path_text(n));
#else
  return n.native();
#endif
}

#ifndef _WIN32
// Whether the absolute path text `s` needs no normalising: no empty, "." or ".." part and no separator
// at its end. The paths a change acts on are built so; this keeps each act's look-up free of path work.
bool is_plain_absolute(const std::string& s) {
  if (s.size() < 2 || s[0] != '/' || s.back() == '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '/') continue;
    const std::size_t next = s.find('/', i + 1);
    const std::string_view part =
        std::string_view(s).substr(i + 1, (next == std::string::npos ? s.size() : next) - i - 1);
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}
#endif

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

// Why the folder `dir` could not be held: another program's hold that outlasted the wait, or the system's
// error.
AppError hold_failure(const fs::path& dir, const std::error_code& ec) {
  if (is_sharing_violation(ec))
    return AppError::path_refused("in_use", text::path_text(dir),
                                  "the folder '" + text::path_text(dir) +
                                      "' is in use by another program, which holds it open to move, rename or delete "
                                      "it; try again once that program has let it go");
  return app_error_from_io(ec, "cannot hold the folder '" + text::path_text(dir) + "': " + os_error_text(ec));
}

#ifdef _WIN32
// Opened for listing (an access that delete sharing is checked against), shared for reading and
// writing only: while the handle is open no one renames or deletes the folder. Another program that
// has the folder open with delete access (Explorer during a move, a sync client applying a rename) is
// waited out as a passing hold on a file is; the last error is the system's when it fails.
HANDLE open_held(const fs::path& p, bool reparse_object) {
  HANDLE h = INVALID_HANDLE_VALUE;
  const std::error_code ec = retry_while_held(
      kHeldFileWait,
      [&] {
        h = CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | (reparse_object ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
        return h == INVALID_HANDLE_VALUE ? std::error_code(static_cast<int>(GetLastError()), std::system_category())
                                         : std::error_code();
      },
      is_sharing_violation);
  if (ec) SetLastError(static_cast<DWORD>(ec.value()));
  return h;
}

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// open_held for the entry `leaf` of the held folder `dir`, opened inside it: a link or junction there is
// opened as itself unless `follow`. Another program's hold with delete access is waited out as there.
std::error_code open_held_in(HANDLE dir, const fs::path& leaf, bool follow, HANDLE& out) {
  nt::Handle h;
  const std::error_code ec = retry_while_held(
      kHeldFileWait,
      [&] {
        return nt::open_at(dir, leaf,
                           {.access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                            .share = FILE_SHARE_READ | FILE_SHARE_WRITE,
                            .follow = follow},
                           h);
      },
      is_sharing_violation);
  out = ec ? INVALID_HANDLE_VALUE : h.release();
  return ec;
}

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

namespace {

#ifndef _WIN32
// How many folders below its roots one change keeps open at once: a quarter of what the process may
// open, so that an item of any number of folders can be changed beside the program's other files.
std::size_t open_folders_bound() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 4, 64, 4096);
}
#endif

}  // namespace

HeldFolders::HeldFolders(const fs::path& data_dir, const std::vector<fs::path>& program_folders, LinksOnTheWay links)
    : data_dir_(absolute_of(data_dir)), links_(links) {
#ifndef _WIN32
  open_bound_ = open_folders_bound();
#endif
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
#endif
    const FolderIdentity id = f->identity;
#ifndef _WIN32
    const int fd = f->fd;
#endif
    keep(std::move(f));
    // The resolved spelling names the same held folder.
    if (key_of(real) != key_of(given)) {
      auto alias = std::make_unique<Folder>();
      alias->planned = real;
      alias->root = true;
      alias->identity = id;
#ifdef _WIN32
      alias->handle = open_held(real, false);
#else
      alias->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
      keep(std::move(alias));
    }
    return true;
  };
  if (ec || !hold_root(data_dir_, data_dir_real_)) {
    if (is_sharing_violation(ec)) throw hold_failure(data_dir_, ec);
    throw AppError(ErrorKind::DeployDataDirUnresolved, "the terminal's data folder cannot be read: " +
                                                           os_error_text(ec) + ": " + text::path_text(data_dir));
  }
  for (const auto& folder : program_folders) {
    const fs::path given = absolute_of(folder);
    fs::path real = real_path(given, ec);
    if (!ec && !hold_root(given, real) && is_sharing_violation(ec)) {
      // Not passed over: a folder of the program's that is not held is judged outside later.
      throw hold_failure(given, ec);
    }
    if (ec) continue;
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

HeldFolders::Folder* HeldFolders::find_key(const std::string& key) {
  if (last_ && last_->key == key) return last_;
  const auto it = folders_.find(key);
  if (it != folders_.end()) return last_ = it->second.get();
  if (aliases_.empty()) return nullptr;
  const auto alias = aliases_.find(key);
  return alias == aliases_.end() ? nullptr : (last_ = alias->second);
}

HeldFolders::Folder* HeldFolders::held_same(const fs::path& p) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  Folder* found = nullptr;
  for (const auto& [key, f] : folders_) {
    if (same_open_file(h, f->handle)) {
      found = f.get();
      break;
    }
  }
  CloseHandle(h);
  // The spelling is kept as another key of the folder: the acts that follow find it at once.
  if (found) aliases_[key_of(p)] = found;
  return found;
#else
  (void)p;
  return nullptr;
#endif
}

HeldFolders::Folder* HeldFolders::held_as_spelled(const fs::path& abs, std::vector<fs::path>& below) {
  below.clear();
  if (has_dot_parts(abs)) return nullptr;
  for (fs::path p = abs; p.has_relative_path(); p = p.parent_path()) {
    if (Folder* f = held_same(p)) return f;
    below.push_back(p.filename());
  }
  below.clear();
  return nullptr;
}

HeldFolders::Folder* HeldFolders::find(const fs::path& dir) {
#ifndef _WIN32
  if (is_plain_absolute(dir.native())) return find_key(dir.native());
#endif
  return find_key(key_of(absolute_of(dir)));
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

// Opens `leaf` inside the held folder `parent` as a folder: a link there followed when `follow` (the
// trader's, met when the change plans), else refused (too_many_symbolic_link_levels). A file, or
// nothing, there is no_such_file_or_directory.
std::unique_ptr<HeldFolders::Folder> HeldFolders::open_in(Folder& parent, const fs::path& leaf, bool follow,
                                                          std::error_code& ec) {
  ec.clear();
  auto f = std::make_unique<Folder>();
  f->planned = parent.planned / leaf;
  f->parent = &parent;
  f->leaf = leaf;
#ifdef _WIN32
  // The object itself first, inside the held parent: a junction's or link's own object is held too, so
  // that it cannot be swapped; then, through it, the folder it leads to.
  ec = open_held_in(parent.handle, leaf, false, f->handle);
  if (!ec && is_surrogate(f->handle)) {
    if (!follow) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return nullptr;
    }
    f->followed = true;
    f->link = f->handle;
    ec = open_held_in(parent.handle, leaf, true, f->handle);
  }
  DWORD attrs = 0;
  if (!ec && !identity_of(f->handle, f->identity, &attrs)) ec = last_error();
  if (!ec && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) ec = std::make_error_code(std::errc::not_a_directory);
#else
  const int at = fd_of(parent);
  f->fd = ::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (f->fd < 0 && follow && (errno == ELOOP || errno == ENOTDIR)) {
    // A link of the trader's: followed where the change plans.
    f->fd = ::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    f->followed = f->fd >= 0;
  }
  struct stat st {};
  if (f->fd < 0) ec = open_failure(at, leaf.c_str());
  else if (::fstat(f->fd, &st) != 0) ec = last_error();
  if (!ec) f->identity = identity_of(st);
#endif
  if (ec && (not_found(ec) || ec == std::errc::not_a_directory))
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec ? nullptr : std::move(f);
}

HeldFolders::Folder* HeldFolders::keep(std::unique_ptr<Folder> f) {
  Folder* out = f.get();
  out->key = key_of(out->planned);
  out->used = ++clock_;
  auto& slot = folders_[out->key];
  // Held already (what is held below it names that one as its parent): the new one is not kept.
  if (slot) return slot.get();
#ifndef _WIN32
  if (!out->root && out->fd >= 0) ++open_;
#endif
  slot = std::move(f);
  bound_open();
  return out;
}

void HeldFolders::bound_open() {
#ifndef _WIN32
  if (open_ <= open_bound_) return;
  // The half used longest ago is let go: the folders of the act under way were named last.
  std::vector<Folder*> open;
  for (const auto& [key, f] : folders_) {
    if (!f->root && f->fd >= 0) open.push_back(f.get());
  }
  const std::size_t drop = open.size() - open_bound_ / 2;
  std::nth_element(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(drop), open.end(),
                   [](const Folder* a, const Folder* b) { return a->used < b->used; });
  for (std::size_t i = 0; i < drop; ++i) {
    ::close(open[i]->fd);
    open[i]->fd = -1;
  }
  open_ -= drop;
#endif
}

#ifndef _WIN32
int HeldFolders::fd_of(Folder& f) {
  f.used = ++clock_;
  if (f.fd >= 0) return f.fd;
  // Let go earlier: found again inside its parent, and only as the very folder it was.
  const int at = fd_of(*f.parent);
  int fd = ::openat(at, f.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (f.followed ? 0 : O_NOFOLLOW));
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || identity_of(st) != f.identity)) {
    ::close(fd);
    fd = -1;
    errno = ESTALE;
  }
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
      throw app_error_from_io(
          last_error(), "cannot hold the folder '" + text::path_text(f.planned) + "': " + os_error_text(last_error()));
    changed(f);
  }
  f.fd = fd;
  ++open_;
  bound_open();
  return f.fd;
}
#endif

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
    if (ec) throw hold_failure(cur->planned / part, ec);
    cur = keep(std::move(f));
  }
  return true;
}

HeldFolders::Folder* HeldFolders::hold_below(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  const fs::path abs = absolute_of(dir);
  std::vector<fs::path> below;  // the parts under the nearest held folder, innermost first
  Folder* cur = nullptr;
  bool spelled_otherwise = false;
  for (fs::path p = abs;; p = p.parent_path()) {
    if ((cur = find(p))) break;
    if (!p.has_relative_path() || p.filename() == ".." || p.filename() == ".") {
      // No held folder's key on the way: a held folder spelled otherwise (a short name), or outside.
      spelled_otherwise = (cur = held_as_spelled(abs, below)) != nullptr;
      if (cur) break;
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
  if (spelled_otherwise) aliases_[key_of(abs)] = cur;
  return cur;
}

HeldFolders::Folder* HeldFolders::held_dir_of(const fs::path& p) {
#ifndef _WIN32
  // The usual act: a plain absolute path whose folder is held; its key is the text before the leaf.
  if (const std::string& s = p.native(); is_plain_absolute(s)) {
    const std::size_t slash = s.rfind('/');
    if (slash > 0) {
      dir_key_.assign(s, 0, slash);
      return find_key(dir_key_);
    }
  }
#else
  (void)p;
#endif
  return nullptr;
}

HeldFolders::Folder* HeldFolders::folder_of(const fs::path& p) {
  if (Folder* f = held_dir_of(p)) return f;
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
  if (is_sharing_violation(ec)) throw hold_failure(dir, ec);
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
  // A question only: the answer stops the change, every act goes through the held descriptor.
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

HeldFolders::Name HeldFolders::name_of(const fs::path& p, bool ask_path) {
  Folder& f = *folder_of(p);
  Name n{&f, p.filename()};
  if (n.leaf.empty() || n.leaf == "." || n.leaf == "..") outside(p, GateRoot::Terminal);
  if (ask_path && !still_reached(f)) changed(f);
  return n;
}

Presence HeldFolders::presence(const fs::path& p, std::error_code& ec) {
  ec.clear();
  if ((ec = presence_fault_for(p))) return Presence::Unknown;
  std::lock_guard lk(mu_);
  const fs::path leaf = p.filename();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    ec = std::make_error_code(std::errc::invalid_argument);
    return Presence::Unknown;
  }
  try {
    if (find(p)) return Presence::Present;
    Folder* f = held_dir_of(p);
    if (!f) {
      const fs::path dir = absolute_of(p).parent_path();
      f = find(dir);
      if (!f) f = hold_below(dir, ec);
    }
    if (!f) {
      if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        return Presence::Absent;
      }
      return Presence::Unknown;
    }
#ifdef _WIN32
    std::uint32_t attrs = 0;
    ec = nt::attributes_at(f->handle, leaf, attrs);
    if (!ec) return Presence::Present;
    if (not_found(ec)) {
      ec.clear();
      return Presence::Absent;
    }
    return Presence::Unknown;
#else
    struct stat st {};
    if (::fstatat(fd_of(*f), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
    ec = last_error();
    if (ec == std::errc::no_such_file_or_directory) {
      ec.clear();
      return Presence::Absent;
    }
    return Presence::Unknown;
#endif
  } catch (const AppError&) {
    // A held folder found changed on the way: whether anything is there cannot be told.
    ec = std::make_error_code(std::errc::io_error);
    return Presence::Unknown;
  }
}

bool HeldFolders::is_there(const fs::path& p) {
  std::error_code ec;
  const Presence found = presence(p, ec);
  return known_presence(p, found, ec);
}

std::optional<HeldFolders::Name> HeldFolders::name_if_there(const fs::path& p, bool ask_path) {
  try {
    return name_of(p, ask_path);
  } catch (const AppError& e) {
    if (e.kind() == ErrorKind::SystemIo && e.text().starts_with("no such folder")) return std::nullopt;
    throw;
  }
}

fs::file_type HeldFolders::type_of(const fs::path& p, std::error_code& ec) {
  ec.clear();
  std::lock_guard lk(mu_);
  const std::optional<Name> found = name_if_there(p, false);
  if (!found) return fs::file_type::not_found;
  const Name& n = *found;
#ifdef _WIN32
  nt::Handle h;
  nt::Kind kind;
  ec = nt::open_at(n.folder->handle, n.leaf, {.access = FILE_READ_ATTRIBUTES}, h);
  if (not_found(ec)) {
    ec.clear();
    return fs::file_type::not_found;
  }
  if (ec || (ec = nt::kind_of(h.get(), kind))) return fs::file_type::none;
  if (kind.link) return fs::file_type::symlink;
  if (kind.folder) return fs::file_type::directory;
  return GetFileType(h.get()) == FILE_TYPE_DISK ? fs::file_type::regular : fs::file_type::unknown;
#else
  struct stat st {};
  if (::fstatat(fd_of(*n.folder), n.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return fs::file_type::not_found;
    ec = last_error();
    return fs::file_type::none;
  }
  if (S_ISREG(st.st_mode)) return fs::file_type::regular;
  if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
  if (S_ISLNK(st.st_mode)) return fs::file_type::symlink;
  if (S_ISFIFO(st.st_mode)) return fs::file_type::fifo;
  if (S_ISSOCK(st.st_mode)) return fs::file_type::socket;
  if (S_ISBLK(st.st_mode)) return fs::file_type::block;
  if (S_ISCHR(st.st_mode)) return fs::file_type::character;
  return fs::file_type::unknown;
#endif
}

bool HeldFolders::is_regular_file(const fs::path& p) {
  std::error_code ec;
  if (presence(p, ec) != Presence::Present) return false;
  std::lock_guard lk(mu_);
  if (find(p)) return false;
  try {
    return type_of(p, ec) == fs::file_type::regular;
  } catch (const AppError&) {
    return false;
  }
}

bool HeldFolders::is_link_or_junction(const fs::path& p) {
  std::lock_guard lk(mu_);
  std::error_code ec;
  return type_of(p, ec) == fs::file_type::symlink;
}

std::optional<FileIdentity> HeldFolders::file_identity(const fs::path& p) {
  std::lock_guard lk(mu_);
  const Name n = name_of(p, true);
#ifdef _WIN32
  nt::Handle h;
  nt::Kind kind;
  if (nt::open_at(n.folder->handle, n.leaf, {.access = FILE_READ_ATTRIBUTES}, h) || nt::kind_of(h.get(), kind) ||
      kind.link)
    return std::nullopt;
  return open_file_identity(h.get());
#else
  const int fd = ::openat(fd_of(*n.folder), n.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto id = open_file_identity(fd);
  ::close(fd);
  return id;
#endif
}

std::optional<HeldFolders::Digest> HeldFolders::digest(const fs::path& p, std::uint64_t only_of_size) {
  std::lock_guard lk(mu_);
  const Name n = name_of(p, true);
#ifdef _WIN32
  nt::Handle h;
  nt::Kind kind;
  LARGE_INTEGER size{};
  if (nt::open_at(n.folder->handle, n.leaf, {.access = FILE_READ_DATA | FILE_READ_ATTRIBUTES}, h) ||
      nt::kind_of(h.get(), kind) || kind.link || kind.folder || !GetFileSizeEx(h.get(), &size))
    return std::nullopt;
  Digest d;
  d.size = static_cast<std::uint64_t>(size.QuadPart);
  if (only_of_size != UINT64_MAX && d.size != only_of_size) return d;
  const std::size_t block = static_cast<std::size_t>(std::clamp<std::uint64_t>(d.size + 1, 1, 1 << 20));
  const auto buf = std::make_unique_for_overwrite<char[]>(block);
  Sha256 sha;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf.get(), static_cast<DWORD>(block), &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    sha.update(std::string_view(buf.get(), got));
  }
  d.sha256 = sha.final_hex();
  return d;
#else
  const int fd = ::openat(fd_of(*n.folder), n.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Digest d;
  d.size = static_cast<std::uint64_t>(st.st_size);
  if (only_of_size != UINT64_MAX && d.size != only_of_size) {
    ::close(fd);
    return d;
  }
  // Blocks of up to 1 MiB, no larger than the file: most deployed files are a few KiB.
  const std::size_t block = static_cast<std::size_t>(std::clamp<std::uint64_t>(d.size + 1, 1, 1 << 20));
  const auto buf = std::make_unique_for_overwrite<char[]>(block);
  Sha256 sha;
  for (;;) {
    const ssize_t got = ::read(fd, buf.get(), block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    sha.update(std::string_view(buf.get(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  d.sha256 = sha.final_hex();
  return d;
#endif
}

bool HeldFolders::remove_file(const fs::path& p, std::error_code& ec, bool ask_path) {
  ec.clear();
  std::lock_guard lk(mu_);
  const std::optional<Name> found = name_if_there(p, ask_path);
  if (!found) return false;
  const Name& n = *found;
#ifdef _WIN32
  return remove_owned_file_at(n.folder->handle, n.leaf, ec);
#else
  return remove_owned_file_at(fd_of(*n.folder), n.leaf, ec);
#endif
}

void HeldFolders::rename(const fs::path& from, const fs::path& to, std::error_code& ec, bool owned) {
  std::lock_guard lk(mu_);
  const Name a = name_of(from, true), b = name_of(to, true);
#ifdef _WIN32
  if (owned) rename_owned_file_at(a.folder->handle, a.leaf, b.folder->handle, b.leaf, from, ec);
  else rename_in_volume_at(a.folder->handle, a.leaf, b.folder->handle, b.leaf, ec);
#else
  const int fb = fd_of(*b.folder), fa = fd_of(*a.folder);
  if (owned) rename_owned_file_at(fa, a.leaf, fb, b.leaf, from, ec);
  else rename_in_volume_at(fa, a.leaf, fb, b.leaf, ec);
#endif
}

void HeldFolders::copy(const fs::path& from, const fs::path& to, std::error_code& ec, bool ask_path) {
  std::lock_guard lk(mu_);
  const Name a = name_of(from, ask_path), b = name_of(to, ask_path);
#ifdef _WIN32
  copy_file_replacing_at(a.folder->handle, a.leaf, b.folder->handle, b.leaf, to, ec);
#else
  const int fb = fd_of(*b.folder), fa = fd_of(*a.folder);
  copy_file_replacing_at(fa, a.leaf, fb, b.leaf, to, ec);
#endif
}

fs::path HeldFolders::copy_beside(const fs::path& from, const fs::path& to, std::error_code& ec) {
  std::lock_guard lk(mu_);
  const Name a = name_of(from, true), b = name_of(to, true);
#ifdef _WIN32
  return copy_beside_at(a.folder->handle, a.leaf, b.folder->handle, b.leaf, ec);
#else
  const int fb = fd_of(*b.folder), fa = fd_of(*a.folder);
  return copy_beside_at(fa, a.leaf, fb, b.leaf, ec);
#endif
}

void HeldFolders::put_copy_in_place(const fs::path& copy, const fs::path& to, std::error_code& ec) {
  std::lock_guard lk(mu_);
  const Name b = name_of(to, true);
#ifdef _WIN32
  put_copy_in_place_at(b.folder->handle, copy, b.leaf, to, ec);
#else
  put_copy_in_place_at(fd_of(*b.folder), copy, b.leaf, to, ec);
#endif
}

void HeldFolders::drop_copy(const fs::path& copy, const fs::path& to) noexcept {
  try {
    std::lock_guard lk(mu_);
    const Name b = name_of(to, true);
#ifdef _WIN32
    drop_copy_at(b.folder->handle, copy);
#else
    drop_copy_at(fd_of(*b.folder), copy);
#endif
  } catch (...) {
    // its folder is no longer the one held: the copy is left for the next start's clean-up
  }
}

void HeldFolders::move_in(const fs::path& from, const fs::path& to, std::error_code& ec) {
  std::lock_guard lk(mu_);
  const Name b = name_of(to, true);
#ifdef _WIN32
  rename_in_volume_at(nullptr, from, b.folder->handle, b.leaf, ec);
#else
  rename_in_volume_at(AT_FDCWD, from, fd_of(*b.folder), b.leaf, ec);
#endif
}

void HeldFolders::copy_in(const fs::path& from, const fs::path& to, std::error_code& ec) {
  std::lock_guard lk(mu_);
  const Name b = name_of(to, true);
#ifdef _WIN32
  copy_file_replacing_at(nullptr, from, b.folder->handle, b.leaf, to, ec);
#else
  copy_file_replacing_at(AT_FDCWD, from, fd_of(*b.folder), b.leaf, to, ec);
#endif
}

std::uintmax_t HeldFolders::remove_tree(const fs::path& dir, std::error_code& ec, bool ask_path) {
  ec.clear();
  std::lock_guard lk(mu_);
  let_go(dir);
  const std::optional<Name> found = name_if_there(dir, ask_path);
  if (!found) return 0;
  const Name& n = *found;
#ifdef _WIN32
  return remove_owned_tree_in(n.folder->handle, n.leaf, ec);
#else
  return remove_owned_tree_in(fd_of(*n.folder), n.leaf, ec);
#endif
}

void HeldFolders::remove_copy_leftovers(const std::vector<fs::path>& targets) {
  std::lock_guard lk(mu_);
  std::map<Folder*, std::set<fs::path::string_type>> by_folder;
  for (const auto& t : targets) {
    try {
      const Name n = name_of(t, false);
      by_folder[n.folder].insert(n.leaf.native());
    } catch (const AppError&) {
      // Its folder is not there, or not the one held: nothing of the change's lies in it.
    }
  }
  for (auto& [folder, names] : by_folder) {
#ifdef _WIN32
    remove_copy_leftovers_at(folder->handle, names);
#else
    try {
      remove_copy_leftovers_at(fd_of(*folder), names);
    } catch (const AppError&) {
      // Found changed: nothing is removed there.
    }
#endif
  }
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
  nt::Handle made;
  ec = nt::open_at(parent->handle, leaf,
                   {.access = FILE_LIST_DIRECTORY, .disposition = FILE_CREATE, .options = FILE_DIRECTORY_FILE}, made);
  if (ec && ec.value() != ERROR_ALREADY_EXISTS) return;
  ec.clear();
#else
  if (::mkdirat(fd_of(*parent), leaf.c_str(), 0777) != 0 && errno != EEXIST) {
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
  // A link (any reparse point) is no folder to remove; a folder that is not empty stays. Removed when it
  // is gone once its handle is closed.
  nt::Handle h;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (nt::open_at(parent->handle, leaf, {.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES}, h) ||
      !GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || nt::mark_deleted(h.get()))
    return false;
  h.reset();
  std::uint32_t attrs = 0;
  return not_found(nt::attributes_at(parent->handle, leaf, attrs));
#else
  // A link is no folder to remove (ENOTDIR); a folder that is not empty stays.
  return ::unlinkat(fd_of(*parent), leaf.c_str(), AT_REMOVEDIR) == 0;
#endif
}

void HeldFolders::let_go(const fs::path& dir) {
  std::lock_guard lk(mu_);
  const fs::path abs = absolute_of(dir);
  const std::string key = key_of(abs);
  // The folder itself, also where `dir` spells it otherwise than it is held (a short name): every folder
  // held inside it goes with it, whatever its key.
  const Folder* self = find_key(key);
  if (!self) self = held_same(abs);
  const auto inside = [&](const Folder* f) {
    for (; f && self; f = f->parent) {
      if (f == self) return true;
    }
    return false;
  };
  std::set<const Folder*> gone;
  for (const auto& [k, f] : folders_) {
    if (!f->root && (is_below_key(k, key) || inside(f.get()))) gone.insert(f.get());
  }
  last_ = nullptr;
  if (gone.empty()) return;
  std::erase_if(aliases_, [&](const auto& a) { return gone.count(a.second) > 0; });
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (gone.count(it->second.get()) > 0) {
#ifndef _WIN32
      if (it->second->fd >= 0) --open_;
#endif
      it = folders_.erase(it);
    } else {
      ++it;
    }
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
  std::sort(out.begin(), out.end(),
            [](const HeldFolderRecord& a, const HeldFolderRecord& b) { return a.path.native() < b.path.native(); });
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
    Folder* parent = find(path.parent_path());
    if (!parent) {
      fs::path rel;
      if (!root_of(path, rel)) return r->path;
      continue;
    }
    std::error_code ec;
    std::unique_ptr<Folder> f;
    try {
      f = open_in(*parent, path.filename(), true, ec);
    } catch (const AppError&) {
      return r->path;
    }
    if (ec == std::errc::no_such_file_or_directory) continue;
    // Held by another program beyond the wait: whether it is the same folder cannot be told now.
    if (is_sharing_violation(ec)) throw hold_failure(path, ec);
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
