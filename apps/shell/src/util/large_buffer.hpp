#pragma once
// Room for texts of tens of megabytes (a downloaded catalogue, the reply made from it).
#include <string>
#include <string_view>

namespace zrv {

// Asks the system to back the room reserved in `text` with large pages where it can (Linux: transparent
// huge pages on request; elsewhere nothing). Room of that size is mapped afresh for each such text, and
// with small pages its first writing costs one page fault for every 4 KiB; with large pages one for
// every 2 MiB. Only the whole large pages inside the room are asked for, so nothing outside it becomes
// resident. Call it right after reserve(), before the text is written.
void prefer_large_pages(std::string& text) noexcept;

// Hands the whole pages inside `text` back to the system: a reader that has gone past the first part of a
// large text it will not read again lets go of that part while it reads the rest, so that the text and
// what is made from it are not both held whole. The bytes of those pages are lost (read as zeros on
// Linux, undefined on Windows); the room stays the text's own and is freed with it. The pages at the
// two ends, which hold other bytes too (the allocator's own among them), are left as they are.
void release_read_pages(std::string_view text) noexcept;

}  // namespace zrv
