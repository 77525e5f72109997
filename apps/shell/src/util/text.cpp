#include "util/text.hpp"

#include <algorithm>

// ICU's UTF-8 and UTF-16 macros everywhere; its character properties on POSIX only. Windows has its
// own case mapping, and the program ships no ICU there (the system's icu.dll has no import library).
#ifdef _WIN32
#include <windows.h>
#else
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <memory>
#endif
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

bool is_whole_text(std::string_view s) noexcept { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }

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

std::size_t utf8_complete_length(std::string_view s) noexcept {
  // Only the last few bytes matter: ICU looks at no more than a character's length from the end.
  const std::size_t start = s.size() > 4 ? s.size() - 4 : 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + start);
  auto length = static_cast<int32_t>(s.size() - start);
  U8_TRUNCATE_IF_INCOMPLETE(p, 0, length);
  return start + static_cast<std::size_t>(length);
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (decode_at(s, i) < 0) out += kReplacement;
    else out.append(s.substr(start, i - start));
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

std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return std::string();
  if (code_page == 65001) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) / 2) return std::nullopt;
#ifdef _WIN32
  const int n =
      MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::u16string w(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                      reinterpret_cast<wchar_t*>(w.data()), n);
  return utf16_to_utf8_lossy(w);
#else
  UErrorCode status = U_ZERO_ERROR;
  const std::string name = "windows-" + std::to_string(code_page);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::u16string w(bytes.size() * 2, u'\0');
  const int32_t n = ucnv_toUChars(conv.get(), w.data(), static_cast<int32_t>(w.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) || n < 0) return std::nullopt;
  w.resize(static_cast<std::size_t>(n));
  return utf16_to_utf8_lossy(w);
#endif
}

std::string code_page_to_utf8_lossy(std::string_view bytes, unsigned code_page) {
  if (code_page == 65001) return utf8_lossy(bytes);
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) / 2) return utf8_lossy(bytes);
#ifdef _WIN32
  if (auto whole = code_page_to_utf8(bytes, code_page)) return *whole;
  if (!IsValidCodePage(code_page)) return utf8_lossy(bytes);
  // Windows would put its own default character for a bad byte: the lines are taken one by one, and in
  // a line that fails a character at a time (one byte or two: the ANSI code pages take no more).
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    const std::string_view line = bytes.substr(start, end - start);
    if (auto text = code_page_to_utf8(line, code_page)) {
      out += *text;
    } else {
      for (std::size_t i = 0; i < line.size();) {
        if (static_cast<unsigned char>(line[i]) < 0x80) {
          out += line[i++];
        } else if (auto one = code_page_to_utf8(line.substr(i, 1), code_page)) {
          out += *one;
          i += 1;
        } else if (auto two = i + 1 < line.size() ? code_page_to_utf8(line.substr(i, 2), code_page) : std::nullopt) {
          out += *two;
          i += 2;
        } else {
          out += kReplacement;
          i += 1;
        }
      }
    }
    start = end;
  }
  return out;
#else
  // ICU's own substitute for a sequence the code page does not hold is U+FFFD.
  UErrorCode status = U_ZERO_ERROR;
  const std::string name = "windows-" + std::to_string(code_page);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !conv) return utf8_lossy(bytes);
  std::u16string w(bytes.size() + 1, u'\0');
  const int32_t n = ucnv_toUChars(conv.get(), w.data(), static_cast<int32_t>(w.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) || n < 0) return utf8_lossy(bytes);
  w.resize(static_cast<std::size_t>(n));
  return utf16_to_utf8_lossy(w);
#endif
}

unsigned ansi_code_page() noexcept {
#ifdef _WIN32
  return GetACP();
#else
  return 65001;
#endif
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
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return utf16_to_utf8_lossy(units);
}

std::string utf16be_bytes_to_utf8_lossy(const std::uint8_t* data, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>((data[2 * i] << 8) | data[2 * i + 1]);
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

#ifdef _WIN32
// Unicode's White_Space property, which has not changed since Unicode 6.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
#else
bool is_unicode_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
#endif

std::string_view trim_unicode_space(std::string_view s) {
  // One pass forwards: the text runs from the first character that is not a space to the end of the
  // last one. A byte that is not UTF-8 is not a space.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const UChar32 c = decode_at(s, i);
    if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) {
      begin = std::min(begin, start);
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

namespace {

// The length of the control character that starts at s[i] (0: none).
std::size_t control_at(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (i + 1 >= s.size()) return 0;
  const auto d = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xC2 && d >= 0x80 && d <= 0x9F) return 2;
  if (c == 0xE2 && d == 0x80 && i + 2 < s.size() && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) return 3;
  return 0;
}

}  // namespace

bool has_controls(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (control_at(s, i)) return true;
  return false;
}

std::string escape_controls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = control_at(s, i);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (n == 1) (out += "\\x") += std::string{kHex[c >> 4], kHex[c & 0xF]};
    else if (n == 2) (out += "\\u00") += std::string{kHex[(s[i + 1] >> 4) & 0xF], kHex[s[i + 1] & 0xF]};
    else out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    i += n;
  }
  return out;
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

bool ascii_icontains(std::string_view hay, std::string_view needle) noexcept {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (ascii_iequals(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

namespace {

// The simple (one-to-one) lower case of a code point, as the invariant locale has it.
char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
#ifdef _WIN32
  wchar_t in[2], out[2];
  int n = 1;
  if (c > 0xFFFF) {
    in[0] = static_cast<wchar_t>(U16_LEAD(c));
    in[1] = static_cast<wchar_t>(U16_TRAIL(c));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0);
  if (got == 1 && !U16_IS_SURROGATE(out[0])) return static_cast<char32_t>(out[0]);
  if (got == 2 && U16_IS_LEAD(out[0]) && U16_IS_TRAIL(out[1]))
    return static_cast<char32_t>(U16_GET_SUPPLEMENTARY(out[0], out[1]));
  return c;
#else
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
#endif
}

// Each code point of `s` through `map`, one for one.
template <class Map>
std::string map_code_points(std::string_view s, Map map) {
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
      append_utf8(out, map(static_cast<char32_t>(c)));
    }
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) { return map_code_points(s, lower_code_point); }

namespace {

// A name's upper case, unit by unit, for all 65,536 units at once: names are folded by the thousand
// when a change plans, so each unit is one look-up.
struct NameUpperTable {
  char16_t unit[0x10000];
  NameUpperTable() noexcept {
    for (std::size_t u = 0; u < 0x10000; ++u) unit[u] = static_cast<char16_t>(u);
  }
};

// The up-case table an exFAT volume carries (the one every formatter writes).
struct ExfatUpperTable : NameUpperTable {
  ExfatUpperTable() noexcept {
    struct Pair {
      char16_t from, to;
    };
    static constexpr Pair kExfatUpcase[] = {
#include "util/exfat_upcase.inc"
    };
    for (const Pair& p : kExfatUpcase) unit[p.from] = p.to;
  }
};

#ifdef _WIN32
// LCMAP_UPPERCASE without linguistic casing is the system's file-system table, the one
// CompareStringOrdinal ignoring case uses. Asked one stretch of whole characters at a time (the
// surrogates left out), it never joins two halves into a character to map.
struct SystemUpperTable : NameUpperTable {
  SystemUpperTable() noexcept {
    constexpr std::size_t kStretch = 1024;  // the surrogates begin and end at multiples of it
    for (std::size_t from = 0; from < 0x10000; from += kStretch) {
      if (from >= 0xD800 && from < 0xE000) continue;
      char16_t upper[kStretch];
      const int n = static_cast<int>(kStretch);
      if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, reinterpret_cast<const wchar_t*>(unit + from), n,
                        reinterpret_cast<wchar_t*>(upper), n, nullptr, nullptr, 0) == n)
        std::copy(std::begin(upper), std::end(upper), unit + from);
      else if (from == 0)
        for (std::size_t u = 'a'; u <= 'z'; ++u) unit[u] = static_cast<char16_t>(u - 'a' + 'A');
    }
  }
};

// Units that either table joins, and so on (a unit the one joins with a second that the other joins
// with a third): each to the least unit of its class, so that two names either table takes for one
// have one key.
struct EitherUpperTable : NameUpperTable {
  EitherUpperTable(const NameUpperTable& a, const NameUpperTable& b) noexcept {
    const auto root = [this](std::size_t u) {
      while (unit[u] != u) u = unit[u] = unit[unit[u]];
      return u;
    };
    for (const NameUpperTable* t : {&a, &b})
      for (std::size_t u = 0; u < 0x10000; ++u) {
        const std::size_t x = root(u), y = root(t->unit[u]);
        if (x != y) unit[std::max(x, y)] = static_cast<char16_t>(std::min(x, y));
      }
    for (std::size_t u = 0; u < 0x10000; ++u) unit[u] = static_cast<char16_t>(root(u));
  }
};
#endif

const NameUpperTable& name_table(NameTable table) noexcept {
  static const ExfatUpperTable exfat;
#ifdef _WIN32
  static const SystemUpperTable system;
  static const EitherUpperTable either(system, exfat);
  switch (table) {
    case NameTable::Exfat: return exfat;
    case NameTable::Either: return either;
    case NameTable::System: break;
  }
  return system;
#else
  // The only table this build carries: the system's and either's too.
  (void)table;
  return exfat;
#endif
}

}  // namespace

char16_t name_unit_upper(char16_t unit, NameTable table) noexcept { return name_table(table).unit[unit]; }

std::string name_case_fold(std::string_view s, NameTable table) {
  const NameUpperTable& t = name_table(table);
  // A character beyond the BMP is two surrogate halves, which no table maps.
  return map_code_points(s, [&t](char32_t c) { return c > 0xFFFF ? c : static_cast<char32_t>(t.unit[c]); });
}

#ifdef _WIN32
namespace {

struct SpecialUpper {
  char16_t from;
  char16_t to[3];
};
constexpr SpecialUpper kSpecialUpper[] = {
#include "util/special_upper_case.inc"
};

}  // namespace

// Windows maps case one code unit for one; the code points that become several are looked up first.
std::u16string unicode_upper(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the text not yet mapped
  const auto map_run = [&](std::size_t end) {
    if (end == run) return;
    const auto* in = reinterpret_cast<const wchar_t*>(s.data() + run);
    const int n = static_cast<int>(end - run);
    const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, n, nullptr, 0, nullptr, nullptr, 0);
    const std::size_t at = out.size();
    if (size > 0) {
      out.resize(at + static_cast<std::size_t>(size));
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, n, reinterpret_cast<wchar_t*>(out.data() + at), size,
                    nullptr, nullptr, 0);
    } else {
      out.append(s.substr(run, end - run));
    }
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto* hit = std::lower_bound(std::begin(kSpecialUpper), std::end(kSpecialUpper), s[i],
                                       [](const SpecialUpper& e, char16_t c) { return e.from < c; });
    if (hit == std::end(kSpecialUpper) || hit->from != s[i]) continue;
    map_run(i);
    for (char16_t c : hit->to)
      if (c != 0) out.push_back(c);
    run = i + 1;
  }
  map_run(s.size());
  return out;
}
#else
std::u16string unicode_upper(std::u16string_view s) {
  std::u16string out(s.size() * 3 + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  const auto run = [&] {
    return u_strToUpper(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                        reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), "", &err);
  };
  int32_t n = run();
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = run();
  }
  if (U_FAILURE(err)) return std::u16string(s);
  out.resize(static_cast<std::size_t>(n));
  return out;
}
#endif

}  // namespace zrv::text
