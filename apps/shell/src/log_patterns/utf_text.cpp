/*
 * Turns bytes of uncertain quality into well-formed UTF-8. One routine judges the UTF-8 sequence
 * at a position, and both the strict check and the lossy copy step through the text with it, so
 * they agree on what is valid. UTF-16 is decoded unit by unit through a small encoder, and a path
 * takes whichever route suits the platform's native form.
 */
#include "log_patterns/utf_text.hpp"

#include <cstdint>

namespace zrv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Checks nothing itself: the caller must pass a value up to 0x10FFFF that is not a surrogate, as
// utf16le_lossy does.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len;
  // Only the second byte gets narrower bounds: after E0 and F0 they shut out overlong forms, after
  // ED the surrogates, after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  // The byte that breaks a sequence is not counted in `bad`, so it is examined again as a possible
  // start: E2 82 41 gives bad = 2, hence one replacement and then "A".
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    auto n = sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path for runs of ASCII.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t bad = 0;
    auto n = sequence_at(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

std::string utf16le_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t units = s.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[2 * k])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2 * k + 1])) << 8);
  };
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < units) {
        std::uint32_t v = unit(k + 1);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          ++k;
          continue;
        }
      }
      // The next unit is not skipped here, since it may be a valid character by itself.
      out.append(kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string path_text_lossy(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  // wchar_t holds 16-bit little-endian units on Windows, so the byte count is twice the length.
  return utf16le_lossy(std::string_view(reinterpret_cast<const char*>(w.data()), w.size() * 2));
#else
  return utf8_lossy(p.native());
#endif
}

}  // namespace zrv
