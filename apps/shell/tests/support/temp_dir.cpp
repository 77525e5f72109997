#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "manifest/catalogue_reply.hpp"
#include "util/c_file.hpp"

namespace zrv::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = parent / ("zrv-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

std::optional<std::filesystem::path> other_volume_folder() {
#ifdef _WIN32
  const std::filesystem::path shm = L"Z:\\dev\\shm";  // Wine's view of the machine's root
#else
  const std::filesystem::path shm = "/dev/shm";
#endif
  std::error_code ec;
  if (!std::filesystem::is_directory(shm, ec)) return std::nullopt;
  return shm;
}

TempDir::~TempDir() {
  // The catalogue's reply that the back end keeps lies in a file in its data folder's cache folder, and
  // Windows keeps the file's name there until it is closed: the folder could not go before it.
  forget_catalogue_reply();
  std::error_code ec;
  // Tests may leave read-only entries behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Through the program's own opening of a file by its native name: MinGW's ifstream takes the name in the
// ANSI code page, which has no Cyrillic or umlauts on every system.
std::string read_file(const std::filesystem::path& p) {
  const CFile f(open_native_file(p, "rb"));
  std::string out;
  if (!f) return out;
  char buf[8192];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.append(buf, n);
  return out;
}

void set_modified_time(const std::filesystem::path& p, std::filesystem::file_time_type t) {
#ifdef _WIN32
  // FILETIME counts 100 ns ticks from 1601; system_clock counts from 1970.
  const auto since_1970 = std::chrono::file_clock::to_sys(t).time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10'000'000>>>(since_1970).count() +
      116'444'736'000'000'000LL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32)};
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool ok = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, nullptr, &ft);
  const DWORD err = GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok)
    throw std::filesystem::filesystem_error("cannot set the modification time", p,
                                            std::error_code(static_cast<int>(err), std::system_category()));
#else
  std::filesystem::last_write_time(p, t);
#endif
}

void make_read_only(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

bool is_read_only(const std::filesystem::path& p) {
#ifdef _WIN32
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
#else
  namespace fs = std::filesystem;
  return (fs::status(p).permissions() & fs::perms::owner_write) == fs::perms::none;
#endif
}

bool try_make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, bool folder) {
#ifdef _WIN32
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  // Wine answers TRUE without making the link: believe only a link that is there.
  std::error_code ec;
  return std::filesystem::is_symlink(link, ec);
#else
  if (folder) std::filesystem::create_directory_symlink(target, link);
  else std::filesystem::create_symlink(target, link);
  return true;
#endif
}

#ifndef _WIN32
void make_fifo(const std::filesystem::path& p) {
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + p.string());
}

bool finishes_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& work,
                           std::chrono::seconds limit) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  done.wait();
  return false;
}
#endif

#ifdef _WIN32
std::filesystem::path short_name_of(const std::filesystem::path& p) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetShortPathNameW(p.c_str(), buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::filesystem::path short_name(std::wstring(buf, n));
  return short_name.filename() == p.filename() ? std::filesystem::path() : short_name;
}
#endif

}  // namespace zrv::test
