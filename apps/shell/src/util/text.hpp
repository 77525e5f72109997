#pragma once
// Small text conversions shared by the platform layer and the terminal scans.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zrv::text {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view s);
// UTF-16 from raw bytes (whole pairs only, an odd last byte ignored).
std::string utf16le_bytes_to_utf8_lossy(const std::uint8_t* data, std::size_t size);
std::string utf16be_bytes_to_utf8_lossy(const std::uint8_t* data, std::size_t size);
// UTF-8 to UTF-16 (ill-formed input replaced first).
std::u16string utf8_to_utf16(std::string_view s);

// The text of a path: UTF-8, every code unit that is not valid Unicode as U+FFFD.
std::string path_text(const std::filesystem::path& p);
// A path from UTF-8 text.
std::filesystem::path path_from_text(std::string_view utf8);
// True when the path's native form is valid Unicode.
bool path_is_unicode(const std::filesystem::path& p);

// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);
// Trims Unicode white space from both ends of UTF-8 text (ill-formed bytes are not white space).
std::string_view trim_unicode_space(std::string_view s);
// Trims the given ASCII characters from both ends.
std::string_view trim_chars(std::string_view s, std::string_view chars);

// ASCII lower/upper casing; other bytes unchanged.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace zrv::text
