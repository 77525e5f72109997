#include "util/large_buffer.hpp"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace zrv {

void prefer_large_pages(std::string& text) noexcept {
#ifdef __linux__
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  // Below a few large pages the small ones cost little, and such room is usually reused heap memory.
  if (text.capacity() < 4 * kLargePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + text.capacity()) & ~(kLargePage - 1);
  // A hint only: where large pages are switched off, or not to be had, the room stays as it was.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)text;
#endif
}

void release_read_pages(std::string_view text) noexcept {
  // Advice only: where the system declines, the pages stay as they were.
#if defined(__linux__) || defined(_WIN32)
#ifdef __linux__
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
#else
  static const std::uintptr_t page = [] {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<std::uintptr_t>(info.dwPageSize);
  }();
#endif
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + text.size()) & ~(page - 1);
  if (end <= first) return;
#ifdef __linux__
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
#else
  // The content is of no more interest (never written to the paging file), and the pages leave the
  // working set: unlocking pages that were not locked takes them out of it.
  void* const room = reinterpret_cast<void*>(first);
  if (::VirtualAlloc(room, end - first, MEM_RESET, PAGE_READWRITE)) (void)::VirtualUnlock(room, end - first);
#endif
#else
  (void)text;
#endif
}

}  // namespace zrv
