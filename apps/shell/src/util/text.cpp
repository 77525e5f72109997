#include "util/text.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace zrv::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point at s[i] by ICU (negative when ill-formed), moving `i` past it. ICU counts in 32 bits:
// it is shown at most the four bytes a character can take, so no text is too long for it.
UChar32 decode_at(std::string_view s, std::size_t& i) noexcept {
  const std::size_t base = i;
  const std::size_t avail = std::min(s.size() - base, std::size_t{4});
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + base);
  int32_t k = 0;
  UChar32 c;
  U8_NEXT(p, k, static_cast<int32_t>(avail), c);
  i = base + static_cast<std::size_t>(k);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII is the common case: it needs no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode_at(s, i) < 0) return false;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return 0;
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  std::size_t next = i;
  return decode_at(s, next) < 0 ? 0 : next - i;
}

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const UChar32 c = decode_at(s, i);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (decode_at(s, i) < 0)
      out += kReplacement;
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t i = 0;
  UBool err = false;
  U8_APPEND(buf, i, 4, static_cast<UChar32>(c), err);
  if (err || U_IS_SURROGATE(c)) {
    out += kReplacement;
    return;
  }
  out.append(buf, static_cast<std::size_t>(i));
}

std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (U16_IS_LEAD(u) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) {
      append_utf8(out, static_cast<char32_t>(U16_GET_SUPPLEMENTARY(u, s[i + 1])));
      ++i;
    } else if (U16_IS_SURROGATE(u)) {
      out += "\xEF\xBF\xBD";
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string utf16le_bytes_to_utf8_lossy(const std::uint8_t* data, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return utf16_to_utf8_lossy(units);
}

std::string utf16be_bytes_to_utf8_lossy(const std::uint8_t* data, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>((data[2 * i] << 8) | data[2 * i + 1]);
  return utf16_to_utf8_lossy(units);
}

std::u16string utf8_to_utf16(std::string_view in) {
  std::string s = utf8_lossy(in);
  std::u16string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  return utf8_lossy(p.native());
#endif
}

std::filesystem::path path_from_text(std::string_view utf8) {
#ifdef _WIN32
  std::u16string u = utf8_to_utf16(utf8);
  return std::filesystem::path(std::wstring(u.begin(), u.end()));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

bool path_is_unicode(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  for (std::size_t i = 0; i < w.size(); ++i) {
    char16_t u = static_cast<char16_t>(w[i]);
    if (U16_IS_LEAD(u) && i + 1 < w.size() && U16_IS_TRAIL(static_cast<char16_t>(w[i + 1]))) {
      ++i;
    } else if (U16_IS_SURROGATE(u)) {
      return false;
    }
  }
  return true;
#else
  return is_valid_utf8(p.native());
#endif
}

bool is_unicode_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const UChar32 c = decode_at(s, i);
    if (c < 0) {
      // Not UTF-8: the bytes stay as they are, one at a time.
      out += s[start];
      i = start + 1;
    } else {
      append_utf8(out, static_cast<char32_t>(u_tolower(c)));
    }
  }
  return out;
}

}  // namespace zrv::text
