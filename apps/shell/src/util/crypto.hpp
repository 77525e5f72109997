#pragma once
// The program's one home for cryptography, all on the TLS library: SHA-256 and MD5 digests, hex,
// strict Base64, random bytes and ids, and the checks that decide whether what the maker's web service
// sends can be trusted (the Ed25519 check of a detached signature with the built-in key, SHA-256 digest
// texts). Plain functions without state; they write and log nothing.
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"

struct evp_md_ctx_st;

namespace zrv {

// The built-in verification key (Base64 of the 32-byte Ed25519 public key), fixed at build time.
inline constexpr std::string_view kBuiltInSigningKey = build::kSigningPublicKey;

// ---- hex and Base64 ----

enum class HexCase { Lower, Upper };

// Two hex digits per byte.
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::Lower);

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string base64_encode(std::string_view bytes);
// Strict reading: padding required and canonical (no stray bits in the last symbol), the length a
// multiple of four, no white space or line breaks. On failure `error` names the fault: "invalid length N",
// "invalid symbol C, offset I" or "invalid last symbol C, offset I" (C the byte's value).
std::optional<std::string> base64_decode(std::string_view text, std::string* error = nullptr);
// The same, throwing std::invalid_argument with that message.
std::vector<unsigned char> base64_decode_strict(std::string_view text);

// ---- digests ----

// The 32 bytes of the SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);
// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// The MD5 of `bytes` as 32 hex digits (names and ids only, never a check of trust). Throws
// std::runtime_error "MD5 is not available" when the TLS library refuses it.
std::string md5_hex(std::string_view bytes, HexCase letters = HexCase::Lower);

// ---- random bytes and ids ----

// Bytes from the system's secure generator (keys, nonces, tokens); false when it has none to give.
bool random_bytes(unsigned char* out, std::size_t size) noexcept;
// `size` random bytes as lower-case hex, for names and ids that must not collide. Should the secure
// generator fail, the standard library's random device stands in: a name needs no secrecy.
std::string random_hex(std::size_t size);
// A random version-4 UUID as 32 lower-case hex digits, and in its hyphenated 8-4-4-4-12 form.
std::string random_uuid_hex();
std::string random_uuid();

// ---- checks of trust ----

// True when the key text decodes to exactly 32 bytes that are not all zero.
bool signing_key_configured(std::string_view key_b64 = kBuiltInSigningKey) noexcept;

// Ed25519 (pure, RFC 8032) check of `signature_text` (Base64, white space around it ignored) over
// `message` exactly as received. Throws AppError: Internal for an unusable key ("bad pubkey base64: ",
// "pubkey must be 32 bytes, got N", "bad pubkey bytes: "), ManifestParseError for a malformed or
// non-matching signature ("bad signature base64: ", "signature must be 64 bytes, got N",
// "signature verify failed: ").
void verify_signature(std::string_view message, std::string_view signature_text,
                      std::string_view key_b64 = kBuiltInSigningKey);

// True when the text, Unicode white space removed at both ends, is 64 hexadecimal characters (either case).
bool is_sha256_hex(std::string_view text) noexcept;

// SHA-256 fed piece by piece: a download hashes its bytes as they arrive instead of reading them back.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // Feeds the file's first `limit` bytes (all of a shorter file). Throws std::filesystem::filesystem_error.
  void update_from_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);
  // 64 lower-case hex characters; once only.
  std::string final_hex();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* c) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// The SHA-256 of a file as 64 lower-case hex characters, read in 1 MiB blocks through one buffer.
// Throws std::filesystem::filesystem_error (the open or read failure, unconverted).
std::string file_sha256_hex(const std::filesystem::path& path);

}  // namespace zrv
