/*
 * Wraps the TLS library's digest, Base64, random and Ed25519 calls for code that holds strings,
 * byte vectors and paths. Signature checking is the longest path: key and signature text each go
 * through the strict Base64 reader, then length and range checks, and only then the library's
 * verification. Faults in the key are reported before the signature is looked at, under a
 * different error kind. One-shot digests share a single helper, while Sha256 keeps a context
 * between calls, so pieces must be fed in order and the result taken last.
 */
#include "util/crypto.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "error/app_error.hpp"
#include "util/c_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

// The group order L of edwards25519, little-endian.
constexpr std::array<unsigned char, 32> kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Reads exactly 32 bytes, little-endian, so the comparison starts at the most significant byte,
// index 31, and the first byte that differs decides. A top byte of 0x0f is below at once; 0x10
// followed by a non-zero byte 30 is above. S and S + L satisfy the same equation, so without this
// rule one signature could be written in two ways.
bool scalar_below_order(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal
}

// "=" gives -1 like any foreign character, so a caller has to deal with padding first.
int base64_symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> base64_fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

// The cast keeps bytes above 127 positive where char is signed: 0xE9 reads "233", not "-23". A
// number also keeps the message printable whatever the byte is.
std::string byte_text(char c) { return std::to_string(static_cast<unsigned char>(c)); }

// The raw digest of `bytes`; throws std::runtime_error `refused` when the TLS library will not compute it.
std::string digest(const EVP_MD* md, std::string_view bytes, const char* refused) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error(refused);
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Whether 32 bytes decode to a point of edwards25519 (the decoding of RFC 8032, 5.1.3): y below p, and
// x^2 = (y^2 - 1) / (d y^2 + 1) has a square root, which must not be 0 when the sign bit is set. The
// TLS library takes any 32 bytes as a key and only the verification would fail later.
bool is_curve_point(const std::vector<unsigned char>& key) {
  struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  using Bn = std::unique_ptr<BIGNUM, BnFree>;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), one(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), e(BN_new()),
      t(BN_new());
  // Running out of memory counts as "not a point", so the key is refused rather than let through
  // unchecked.
  if (!ctx || !p || !d || !y || !one || !u || !v || !x2 || !e || !t) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // Up to here d holds 121665 / 121666; subtracting it from p gives the negative value the curve
  // uses.
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

  std::array<unsigned char, 32> le{};
  // The copy has no bound of its own: the key must already be known to hold 32 bytes, which
  // verify_signature checks first.
  std::copy(key.begin(), key.end(), le.begin());
  const bool x_negative = (le[31] & 0x80) != 0;
  // The top bit is the sign of x and no part of y. Left in place, it would push y past p and
  // refuse every key with a negative x.
  le[31] &= 0x7f;
  if (!BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get())) return false;
  // A y of p or more is a second spelling of a smaller one (p + 1 means 1), so it is refused
  // instead of reduced.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());             // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());  // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());    // d y^2
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());  // d y^2 + 1
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());  // x^2
  // With y = 1, u and therefore x^2 are 0. The only root is 0, which has no negative, so a set
  // sign bit is invalid. Zero must also leave here because the power test below would give 0, not
  // 1.
  if (BN_is_zero(x2.get())) return !x_negative;
  // A square modulo p: x2^((p - 1) / 2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  // p is odd, so p - 1 is even and the shift halves it exactly.
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

}  // namespace

std::string hex_encode(std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable matters: a negative char shifted right would index before the digit
  // table. The high half comes first, so 0x3A gives "3a".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four symbols for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8. The
  // encoder also writes a closing NUL that its count leaves out; it lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, std::string* error) {
  // The TLS library's decoder skips white space at the ends, takes "=" anywhere in the last group and
  // ignores stray bits; records must read one way only, so every symbol is checked here first.
  if (text.size() % 4 != 0) return base64_fail(error, "invalid length " + std::to_string(text.size()));
  // Empty text would underflow in the subtraction. It skips the loop and decodes to an empty
  // result, not to a failure.
  const std::size_t last_group = text.empty() ? 0 : text.size() - 4;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Padding counts only in the third or fourth place of the last group: "QQ==" passes here,
    // while "Q===" fails at offset 1.
    if (c == '=' && i >= last_group && i - last_group >= 2) {
      ++pad;
      continue;
    }
    // Once a "=" was seen, only another "=" may follow: "QQ=A" fails at offset 3.
    if (pad > 0 || base64_symbol_value(c) < 0)
      return base64_fail(error, "invalid symbol " + byte_text(c) + ", offset " + std::to_string(i));
  }
  if (pad > 0) {
    const std::size_t at = text.size() - 1 - pad;
    // One "=" means 18 bits carry 16, leaving 2 unused; two mean 12 bits carry 8, leaving 4.
    // "QQ==" passes since Q is 16 and its low four bits are 0; "QR==" fails since R is 17.
    const int unused_bits = pad == 1 ? 0x03 : 0x0F;
    if ((base64_symbol_value(text[at]) & unused_bits) != 0)
      return base64_fail(error, "invalid last symbol " + byte_text(text[at]) + ", offset " + std::to_string(at));
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return base64_fail(error, "invalid symbol");
  // The decoder counts three bytes for every group, padded or not, so the padding is taken off
  // here: "QQ==" gives n = 3, pad = 2 and one byte, "A".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<unsigned char> base64_decode_strict(std::string_view text) {
  std::string error;
  const std::optional<std::string> bytes = base64_decode(text, &error);
  if (!bytes) throw std::invalid_argument(error);
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes, "SHA-256 is not available"); }

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

std::string md5_hex(std::string_view bytes, HexCase letters) {
  return hex_encode(digest(EVP_md5(), bytes, "MD5 is not available"), letters);
}

// RAND_bytes takes an int length, so large requests go in pieces of at most 2^30 bytes. A size of
// 0 succeeds without touching `out`. After false, earlier pieces may already be written, so the
// buffer must not be used.
bool random_bytes(unsigned char* out, std::size_t size) noexcept {
  while (size > 0) {
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return true;
}

namespace {

// Bytes for a name or an id: secure when the generator gives them, else from the random device.
std::string id_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  if (!random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), size)) {
    std::random_device device;
    // Overwrites the whole buffer, keeping the low 8 bits of one device value per byte.
    for (auto& b : bytes) b = static_cast<char>(device());
  }
  return bytes;
}

}  // namespace

// `size` counts bytes, not digits: 4 gives 8 characters.
std::string random_hex(std::size_t size) { return hex_encode(id_bytes(size)); }

std::string random_uuid_hex() {
  std::string bytes = id_bytes(16);
  // The version (4) and variant (10xx) bits.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  // Byte 6 turns from 0xA7 into 0x47, so the 13th digit is always 4; byte 8 turns from 0xFF into
  // 0xBF, so the 17th is 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  return hex_encode(bytes);
}

std::string random_uuid() {
  const std::string h = random_uuid_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Judges only the form of the key: one that passes here can still be refused by verify_signature
// as no point of the curve. The catch-all, which also takes a failed allocation, is what lets the
// function be noexcept.
bool signing_key_configured(std::string_view key_b64) noexcept {
  try {
    const auto key = base64_decode_strict(key_b64);
    if (key.size() != 32) return false;
    for (unsigned char b : key) {
      if (b != 0) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

// Returning normally is the only sign of success, so `message` must not be acted on before then.
void verify_signature(std::string_view message, std::string_view signature_text, std::string_view key_b64) {
  std::vector<unsigned char> key;
  try {
    key = base64_decode_strict(key_b64);
  } catch (const std::invalid_argument& e) {
    throw AppError(ErrorKind::Internal, std::string("bad pubkey base64: ") + e.what());
  }
  if (key.size() != 32) {
    throw AppError(ErrorKind::Internal, "pubkey must be 32 bytes, got " + std::to_string(key.size()));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey || !is_curve_point(key))
    throw AppError(ErrorKind::Internal, "bad pubkey bytes: the key is not a point of the curve");

  std::vector<unsigned char> sig;
  try {
    // Only the ends are trimmed; white space inside the signature still fails the strict decoder.
    // The key text above gets no trimming at all.
    sig = base64_decode_strict(text::trim_unicode_space(signature_text));
  } catch (const std::invalid_argument& e) {
    throw AppError(ErrorKind::ManifestParseError, std::string("bad signature base64: ") + e.what());
  }
  if (sig.size() != 64) {
    throw AppError(ErrorKind::ManifestParseError, "signature must be 64 bytes, got " + std::to_string(sig.size()));
  }
  // The signature is R in the first 32 bytes and S in the last 32, so this offset relies on the
  // length check above.
  if (!scalar_below_order(sig.data() + 32)) {
    throw AppError(ErrorKind::ManifestParseError,
                   "signature verify failed: signature scalar S is not below the group order");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; naming a digest makes the
  // call fail.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    throw AppError(ErrorKind::Internal, "bad pubkey bytes: the verifier refused the key");
  }
  const int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch gives 0 and other failures may give a negative value, so only exactly 1 passes; a
  // plain truth test would accept -1.
  if (rc != 1) {
    throw AppError(ErrorKind::ManifestParseError,
                   "signature verify failed: the Ed25519 verification equation does not hold");
  }
}

// Checks form only. Text accepted here may still carry outer white space or upper-case letters, so
// it can't be compared directly with the lower-case output of sha256_hex.
bool is_sha256_hex(std::string_view text) noexcept {
  const std::string_view t = text::trim_unicode_space(text);
  if (t.size() != 64) return false;
  for (char c : t) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Defined here because the header only forward-declares the context type and does not include the
// TLS library.
void Sha256::CtxFree::operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 init failed");
}

// How the input is split does not matter: "ab" then "c" gives the digest of "abc".
void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

// Adds to whatever was fed before and resets nothing. If a read fails, part of the file is already
// in the digest, so the object must not be used for a result afterwards.
void Sha256::update_from_file(const std::filesystem::path& path, std::uint64_t limit) {
  // Shared every way: a long read must not make the replace or delete of another program fail.
  std::error_code open_ec;
  std::FILE* f = open_native_file_shared(path, open_ec);
  if (!f) throw std::filesystem::filesystem_error("open failed", path, open_ec);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  // Read in chunks of up to 1 MiB, no larger than the file (most deployed files are a few KiB, and a
  // package has thousands of them); the buffer is not cleared, each read fills what is used of it.
  constexpr std::uint64_t kChunk = 1 << 20;
  std::uint64_t chunk = std::min(limit, kChunk);
  std::error_code size_ec;
  // One byte more than the file lets the first read come up short and end the loop: 5000 bytes are
  // asked for as 5001, and no second read is needed. If the size can't be read, the chunk stays as
  // it was.
  if (const auto size = std::filesystem::file_size(path, size_ec); !size_ec) chunk = std::min(chunk, size + 1);
  const auto buf_size = static_cast<std::size_t>(std::max<std::uint64_t>(chunk, 1));
  const auto buf = std::make_unique_for_overwrite<char[]>(buf_size);
  while (limit > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, buf_size));
    const std::size_t n = std::fread(buf.get(), 1, want, file.get());
    update(std::string_view(buf.get(), n));
    limit -= n;
    // A short read means the end of the file or an error, and only ferror tells them apart.
    // Without that check, a failed read would yield the digest of a truncated file.
    if (n < want) {
      if (std::ferror(file.get())) {
        throw std::filesystem::filesystem_error("read failed", path,
                                                std::error_code(errno ? errno : EIO, std::generic_category()));
      }
      break;
    }
  }
}

std::string Sha256::final_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string file_sha256_hex(const std::filesystem::path& path) {
  Sha256 sha;
  sha.update_from_file(path);
  return sha.final_hex();
}

}  // namespace zrv
