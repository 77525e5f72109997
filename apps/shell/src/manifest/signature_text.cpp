#include "manifest/signature_text.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace zrv {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence starting at s[i]; 0xFFFFFFFF and length 1 for a bad byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFFFFFF;
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
    c = (c << 6) | (b & 0x3F);
  }
  len = n;
  return c;
}

// Start of the last code point that ends at `end` (exclusive).
std::size_t last_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len;
    const char32_t c = decode_at(s, b, len);
    if (!is_white_space(c)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t st = last_start(s, e);
    std::size_t len;
    const char32_t c = decode_at(s, st, len);
    if (st + len != e || !is_white_space(c)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::string read_signature_text(std::string_view body) {
  const std::string_view trimmed = trim_unicode_whitespace(body);
  if (trimmed.empty()) throw AppError(ErrorKind::ManifestParseError, "signature response is empty");
  // A leading byte-order mark is not JSON here (the generic parser would skip it).
  if (trimmed.substr(0, 3) == "\xEF\xBB\xBF") return std::string(trimmed);
  // The generic parser keeps the last value of a repeated key, as the rule asks.
  nlohmann::json doc = nlohmann::json::parse(trimmed.begin(), trimmed.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_string()) return doc.get<std::string>();
  if (doc.is_object()) {
    const auto it = doc.find("signature");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(trimmed);
}

}  // namespace zrv
