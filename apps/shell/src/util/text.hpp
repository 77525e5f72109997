#pragma once
// The program's one home for text: UTF-8 checks and lossy decoding, UTF-16, trimming and case, on ICU.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zrv::text {

// True when the bytes are well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;
// True when the bytes are well-formed UTF-8 holding no NUL: a text that names a file as a whole. The system
// would take a name only up to its first NUL, while a check of the text reads on past it.
bool is_whole_text(std::string_view s) noexcept;
// The length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII); 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;
// The code point at s[i], moving `i` past it; U+FFFD for an ill-formed sequence, of which the longest
// start of a well-formed one is passed over as one (at least one byte).
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;
// The length of `s` without a character it ends in the middle of: a sequence that is well-formed so far
// but lacks its last bytes is left out whole, so that the text can be cut there and the rest follow.
std::size_t utf8_complete_length(std::string_view s) noexcept;
// UTF-8 with every ill-formed sequence replaced by U+FFFD (the same units as next_code_point).
std::string utf8_lossy(std::string_view s);
// Appends one code point as UTF-8; a surrogate or a value above U+10FFFF as U+FFFD.
void append_utf8(std::string& out, char32_t c);
// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view s);
// UTF-16 from raw bytes (whole pairs only, an odd last byte ignored).
std::string utf16le_bytes_to_utf8_lossy(const std::uint8_t* data, std::size_t size);
std::string utf16be_bytes_to_utf8_lossy(const std::uint8_t* data, std::size_t size);
// UTF-8 to UTF-16 (ill-formed input replaced first).
std::u16string utf8_to_utf16(std::string_view s);

// Text in a Windows code page (936 for GBK, 1252, 65001 for UTF-8) as UTF-8; nothing when the code page
// is unknown here or the bytes are not valid in it. Windows converts by its own tables, elsewhere ICU.
std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page);
// The same with every byte that starts no character of the code page as U+FFFD (a double-byte page's
// lead byte cut off at the end included); a code page unknown here reads as UTF-8, lossily.
std::string code_page_to_utf8_lossy(std::string_view bytes, unsigned code_page);
// The system's ANSI code page, in which Windows keeps the narrow texts of older file formats: 936 on a
// Chinese Windows. Elsewhere 65001: narrow text is UTF-8 there.
unsigned ansi_code_page() noexcept;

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

// The text with every control character written as an escape, so that outside text can stand on one
// line of a log: \n, \r and \t as such, other C0 characters and DEL as \xHH, C1 characters and the
// line and paragraph separators (U+2028, U+2029) as \uHHHH. Everything else is left as it is.
std::string escape_controls(std::string_view s);
// True when escape_controls would change the text.
bool has_controls(std::string_view s) noexcept;

// ASCII lower/upper casing (protocol words, hex digits, device names); other bytes unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// Whether `needle` occurs in `hay` with ASCII letters compared without case.
bool ascii_icontains(std::string_view hay, std::string_view needle) noexcept;
// Lower case by the Unicode simple case mapping, one code point for one; ill-formed bytes unchanged.
std::string unicode_lower(std::string_view s);
// Upper case of UTF-16 text by the full Unicode mapping with no locale's rules (ß becomes SS): by ICU,
// or on Windows by Windows' own mapping and the table of characters that become several.
std::u16string unicode_upper(std::u16string_view s);
// The table by which a volume that ignores letter case compares names. System: on Windows the system's
// own, the one its ordinal comparison ignoring case uses (NTFS and FAT); elsewhere the up-case table that
// exFAT volumes carry, the only one that build has. Exfat: that table, which an exFAT volume carries on
// Windows too (it joins ς and Σ, which the system keeps apart, and keeps U+023F and U+2C7E apart, which
// the system joins). Either: for a volume whose table is not known, two units that either table joins
// are one (and so on, in chains), so that no two names one of them takes for one are told apart.
enum class NameTable { System, Exfat, Either };
// One UTF-16 unit as `table` compares it, one unit for one: its upper case (for Either, the least unit of
// its class). No table maps a surrogate half, so characters beyond the BMP keep their case ("𐐨" and "𐐀"
// are two names).
char16_t name_unit_upper(char16_t unit, NameTable table = NameTable::System) noexcept;
// A file name as a volume that ignores letter case tells it from others: every UTF-16 unit through
// name_unit_upper ("Тренд" and "тренд" are one name; "ß" and "SS", "ı" and "I", "ſ" and "S" are two).
// Ill-formed bytes stay as they are.
std::string name_case_fold(std::string_view s, NameTable table = NameTable::System);

}  // namespace zrv::text
