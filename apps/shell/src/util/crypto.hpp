#pragma once
// Checks that decide whether what the maker's web service sends can be trusted: the Ed25519 check of a
// detached signature with the built-in key, and SHA-256 digests. Plain functions without state; they
// write and log nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "util/base64.hpp"

struct evp_md_ctx_st;

namespace zrv {

// The built-in verification key (Base64 of the 32-byte Ed25519 public key), fixed at build time.
inline constexpr std::string_view kBuiltInSigningKey = build::kSigningPublicKey;

// Strict standard Base64 (sso/base64.hpp: padding required, the length a multiple of four, no stray
// bits in the last symbol). Throws std::invalid_argument with the decoder's message.
std::vector<unsigned char> base64_decode_strict(std::string_view text);

// True when the key text decodes to exactly 32 bytes that are not all zero.
bool signing_key_configured(std::string_view key_b64 = kBuiltInSigningKey) noexcept;

// Ed25519 (pure, RFC 8032) check of `signature_text` (Base64, white space around it ignored) over
// `message` exactly as received. Throws AppError: Internal for an unusable key ("bad pubkey base64: ",
// "pubkey must be 32 bytes, got N", "bad pubkey bytes: "), ManifestParseError for a malformed or
// non-matching signature ("bad signature base64: ", "signature must be 64 bytes, got N",
// "signature verify failed: ").
void verify_signature(std::string_view message, std::string_view signature_text,
                      std::string_view key_b64 = kBuiltInSigningKey);

// True when the text, white space removed at both ends, is 64 hexadecimal characters (either case).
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
