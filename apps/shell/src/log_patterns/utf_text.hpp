#pragma once
// Byte-to-text conversions for files written by other programs (terminal logs, user pattern files):
// strict UTF-8 validation, and lossy decoding where every ill-formed sequence becomes U+FFFD.
#include <filesystem>
#include <string>
#include <string_view>

namespace zrv {

bool is_valid_utf8(std::string_view bytes) noexcept;
// UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// UTF-16 little-endian code units to UTF-8; an unpaired surrogate becomes U+FFFD, an odd last byte
// is ignored.
std::string utf16le_lossy(std::string_view bytes);
// The text of a path: UTF-8, code units that are not valid Unicode replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& p);

}  // namespace zrv
