#pragma once
// Room for texts of tens of megabytes (a downloaded catalogue, the reply made from it).
#include <string>

namespace zrv {

// Asks the system to back the room reserved in `text` with large pages where it can (Linux: transparent
// huge pages on request; elsewhere nothing). Room of that size is mapped afresh for each such text, and
// with small pages its first writing costs one page fault for every 4 KiB; with large pages one for
// every 2 MiB. Only the whole large pages inside the room are asked for, so nothing outside it becomes
// resident. Call it right after reserve(), before the text is written.
void prefer_large_pages(std::string& text) noexcept;

}  // namespace zrv
