#include "util/large_buffer.hpp"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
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

}  // namespace zrv
