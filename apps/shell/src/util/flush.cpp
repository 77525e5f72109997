#include "util/flush.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "error/app_error.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

std::mutex g_observer_mu;
FlushObserver g_observer;

// From this many files one flush of their file system is cheaper than a flush of each (Linux): one
// journal commit and one flush of the disk's cache instead of one each. It also writes whatever else waits
// for that disk. Up to this many bytes among them that is taken whatever waits; a larger batch takes it
// while what else waits to be written in the whole system is at most the batch's bytes again and about
// what writing its files one by one would cost (kOneFileFlushAsBytes each: a flush of one file waits for
// the disk about as long as that many bytes take to write), else each file is flushed by itself, side by
// side.
constexpr std::size_t kWholeFileSystemFrom = 16;
constexpr std::uint64_t kWholeFileSystemUpTo = 16u << 20;
constexpr std::uint64_t kOneFileFlushAsBytes = 16u << 10;
// Files or folders flushed at the same time: each flush waits for the disk, and flushes side by side
// share the file system's log writes instead of waiting for one after another.
constexpr std::size_t kFlushThreads = 8;

// Runs `flush_one(i)` for i in [0, count) on up to kFlushThreads threads, this one included.
template <class Fn>
void side_by_side(std::size_t count, Fn flush_one) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < count;) flush_one(i);
  };
  std::vector<std::jthread> helpers;
  const std::size_t threads = std::min(kFlushThreads, count);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the others, this thread included, take its share
    }
  }
  work();
}

// The first failure in the files' order.
std::error_code first_failure(const std::vector<std::error_code>& results) {
  for (const auto& ec : results)
    if (ec) return ec;
  return {};
}

#ifdef _WIN32
HANDLE open_for_flush(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::error_code flush_data(const fs::path& path) {
  HANDLE h = open_for_flush(path);
  DWORD attrs = INVALID_FILE_ATTRIBUTES;
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    // A copy keeps its source's read-only attribute, which refuses the write access a flush needs.
    attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY))
      h = open_for_flush(path);
    else attrs = INVALID_FILE_ATTRIBUTES;
  }
  std::error_code ec;
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_system_error();
  } else {
    if (!FlushFileBuffers(h)) ec = last_system_error();
    CloseHandle(h);
  }
  if (attrs != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path.c_str(), attrs);
  return ec;
}

std::error_code flush_dir(const fs::path&) { return {}; }
#else
std::error_code fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return last_system_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_system_error();
  ::close(fd);
  return ec;
}

std::error_code flush_data(const fs::path& path) { return fsync_path(path, 0); }
std::error_code flush_dir(const fs::path& folder) { return fsync_path(folder, O_DIRECTORY); }
#endif

// Each file's data flushed by itself, side by side.
std::error_code flush_each(const std::vector<fs::path>& files) {
  std::vector<std::error_code> results(files.size());
  side_by_side(files.size(), [&](std::size_t i) { results[i] = flush_data(files[i]); });
  return first_failure(results);
}

#ifdef _WIN32
// Windows flushes a volume as a whole only through a handle of the volume, which needs an administrator:
// each file is flushed by itself (FlushFileBuffers), side by side.
std::error_code flush_many(const std::vector<fs::path>& files, std::set<std::uint64_t>&) { return flush_each(files); }
#else
// What the system has waiting to be written to any disk (dirty, and being written), from /proc/meminfo;
// nothing when it cannot be read.
std::optional<std::uint64_t> bytes_waiting_to_be_written() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return std::nullopt;
  std::uint64_t total = 0;
  int found = 0;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "Dirty: %llu kB", &kib) == 1 || std::sscanf(line, "Writeback: %llu kB", &kib) == 1) {
      total += static_cast<std::uint64_t>(kib) * 1024;
      ++found;
    }
  }
  std::fclose(f);
  if (found != 2) return std::nullopt;
  return total;
}

// `synced`: the file systems flushed whole (their devices), whose folders need no flush of their own.
std::error_code flush_many(const std::vector<fs::path>& files, std::set<std::uint64_t>& synced) {
  if (files.size() < kWholeFileSystemFrom) return flush_each(files);
  // One file of each file system stands for it.
  std::error_code first;
  std::map<dev_t, const fs::path*> by_device;
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      if (!first) first = last_system_error();
      continue;
    }
    by_device.emplace(st.st_dev, &f);
    bytes += static_cast<std::uint64_t>(st.st_size);
  }
  if (bytes > kWholeFileSystemUpTo) {
    const auto waiting = bytes_waiting_to_be_written();
    if (!waiting || *waiting > 2 * bytes + files.size() * kOneFileFlushAsBytes) {
      const std::error_code each = flush_each(files);
      return first ? first : each;
    }
  }
  for (const auto& [dev, file] : by_device) {
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (!first) first = last_system_error();
      continue;
    }
    if (::syncfs(fd) == 0) synced.insert(static_cast<std::uint64_t>(dev));
    else if (!first) first = last_system_error();
    ::close(fd);
  }
  return first;
}

// Whether the folder lies on one of the file systems flushed whole: its entries, changed before the
// flush, went with it.
bool went_with(const std::set<std::uint64_t>& synced, const fs::path& folder) {
  struct stat st {};
  return !synced.empty() && ::stat(folder.c_str(), &st) == 0 && synced.contains(static_cast<std::uint64_t>(st.st_dev));
}
#endif

}  // namespace

void start_writeback(std::FILE* file) noexcept {
#ifdef __linux__
  if (!file || std::fflush(file) != 0) return;
  ::sync_file_range(::fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

Writeback::Writeback(std::FILE* file, const fs::path& path) : file_(file), path_(path) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // without its thread the file reaches the disk at its flush, as any other
  }
}

void Writeback::poke() noexcept {
  if (!thread_.joinable() || std::fflush(file_) != 0) return;
  {
    std::lock_guard lk(mu_);
    wanted_ = true;
  }
  cv_.notify_one();
}

void Writeback::stop() noexcept {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void Writeback::run() {
#ifdef _WIN32
  const HANDLE h = open_for_flush(path_);
#endif
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return wanted_ || stopping_; });
    if (stopping_) break;
    wanted_ = false;
    lk.unlock();
#ifdef _WIN32
    if (h != INVALID_HANDLE_VALUE) FlushFileBuffers(h);
#elif defined(__linux__)
    ::sync_file_range(::fileno(file_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    lk.lock();
  }
#ifdef _WIN32
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#endif
}

void note_flushed(Flushed what, const fs::path& path) noexcept {
  try {
    FlushObserver fn;
    {
      std::lock_guard lk(g_observer_mu);
      fn = g_observer;
    }
    if (fn) fn(what, path);
  } catch (...) {
  }
}

FlushObserver set_flush_observer(FlushObserver fn) {
  std::lock_guard lk(g_observer_mu);
  std::swap(g_observer, fn);
  return fn;
}

std::error_code flush_file_data(const fs::path& path) noexcept {
  try {
    std::error_code ec = flush_data(path);
    if (!ec) note_flushed(Flushed::FileData, path);
    return ec;
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code flush_folder(const fs::path& folder) noexcept {
  try {
    std::error_code ec = flush_dir(folder);
    if (!ec) note_flushed(Flushed::Folder, folder);
    return ec;
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

void FlushBatch::add_folders_up_to(const fs::path& file, const fs::path& top) {
  if (!walked_.emplace(file.parent_path().native(), top.native()).second) return;
  const auto top_key = top.lexically_normal();
  const fs::path rel = file.lexically_normal().lexically_relative(top_key);
  if (rel.empty() || *rel.begin() == "..") {
    folders_.push_back(file.parent_path());
    return;
  }
  for (fs::path d = file.parent_path(); !d.empty(); d = d.parent_path()) {
    folders_.push_back(d);
    if (d.lexically_normal() == top_key || d == d.parent_path()) break;
  }
}

std::error_code FlushBatch::flush() {
  std::set<std::uint64_t> synced;
  std::error_code first = flush_many(files_, synced);
  if (!first) {
    for (const auto& f : files_) note_flushed(Flushed::FileData, f);
  }
  std::sort(folders_.begin(), folders_.end());
  folders_.erase(std::unique(folders_.begin(), folders_.end()), folders_.end());
  // Each folder's flush waits for the file system's log to reach the disk; flushed side by side they
  // share the log's writes instead of waiting for one after another.
  std::vector<std::error_code> results(folders_.size());
#ifdef _WIN32
  // On Windows a folder needs no flush.
  for (std::size_t i = 0; i < folders_.size(); ++i) results[i] = flush_dir(folders_[i]);
#else
  side_by_side(folders_.size(), [&](std::size_t i) {
    if (!went_with(synced, folders_[i])) results[i] = flush_dir(folders_[i]);
  });
#endif
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    // A folder removed meanwhile (an emptied one) has nothing left to flush; its parent is in the batch.
    const std::error_code& ec = results[i];
    if (!ec) note_flushed(Flushed::Folder, folders_[i]);
    else if (ec != std::errc::no_such_file_or_directory && !first) first = ec;
  }
  files_.clear();
  folders_.clear();
  walked_.clear();
  return first;
}

}  // namespace zrv
