/*
 * Converts bytes to padded base64 text through OpenSSL and back through a strict decoder written
 * here. The decoder takes four symbols at a time, packs their values into 24 bits and emits up to
 * three bytes. The first violation ends it with no value and, if the caller passed a string for
 * it, a message.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

namespace zrv {
namespace {

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

}  // namespace

// Each started group of three bytes takes four characters, so 4 bytes give 8. The terminating zero
// that EVP_EncodeBlock adds lands on the string's own terminator.
std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, std::string* error) {
  if (text.size() % 4 != 0) return fail(error, "invalid length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere "=" falls through
      // and fails as a symbol.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = symbol_value(c)) < 0)
        return fail(error, "invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                               std::to_string(i + k));
    }
    std::uint32_t word = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                         (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that padding leaves over must be zero, so each byte string has one accepted spelling:
    // "QQ==" gives "A", while "QR==" fails at offset 1.
    if ((pad == 1 && (word & 0xFF) != 0) || (pad == 2 && (word & 0xFFFF) != 0))
      return fail(error, "invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) +
                             ", offset " + std::to_string(i + 3 - pad));
    out.push_back(static_cast<char>(word >> 16));
    if (pad < 2) out.push_back(static_cast<char>((word >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(word & 0xFF));
  }
  return out;
}

}  // namespace zrv
