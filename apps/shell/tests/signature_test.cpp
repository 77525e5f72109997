// Ed25519 signature checks with the test key pair, strict Base64, and SHA-256 digests.
#include <gtest/gtest.h>

#include <fstream>

#include "util/crypto.hpp"
#include "self_update/self_update.hpp"
#include "error/app_error.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;

namespace {

const std::string kMsg = R"({"manifestVersion":1})";

// Passes only if f throws an AppError of this kind whose text starts with prefix. Searching
// backwards from position 0 can match nowhere but at the start, which leaves the detail after the
// prefix free to vary.
void expect_error(const std::function<void()>& f, ErrorKind kind, std::string_view prefix) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << prefix;
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), kind) << e.text();
    EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
  }
}

}  // namespace

TEST(Signature, KeyConfigured) {
  EXPECT_TRUE(signing_key_configured(test::test_signing_public_key_b64()));
  EXPECT_FALSE(signing_key_configured(""));
  EXPECT_FALSE(signing_key_configured("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));  // 32 zero bytes
  // Valid Base64, but four characters carry only 3 bytes and a key needs 32.
  EXPECT_FALSE(signing_key_configured("AAAA"));
  EXPECT_FALSE(signing_key_configured("not base64!"));
}

TEST(Signature, ValidSignatureAndItsWrappings) {
  const std::string key = test::test_signing_public_key_b64();
  const std::string sig = test::sign_ed25519_b64(kMsg);
  EXPECT_NO_THROW(verify_signature(kMsg, sig, key));
  // Whitespace around the signature is dropped before the strict decoding, which would refuse it.
  EXPECT_NO_THROW(verify_signature(kMsg, "  " + sig + "\r\n", key));
  EXPECT_NO_THROW(verify_signature("", test::sign_ed25519_b64(""), key));
  // The reply may be an object with a signature field or a bare JSON string; both give the same
  // Base64 text.
  EXPECT_EQ(read_self_update_signature_text("{\"signature\":\"" + sig + "\"}"), sig);
  EXPECT_EQ(read_self_update_signature_text("\"" + sig + "\""), sig);
}

// The checks run in a fixed order: Base64, length and curve point of the key, then Base64 and
// length of the signature, then the equation. Key faults are Internal, signature faults
// ManifestParseError.
TEST(Signature, FailuresInOrder) {
  const std::string key = test::test_signing_public_key_b64();
  const std::string sig = test::sign_ed25519_b64(kMsg);
  expect_error([&] { verify_signature(kMsg, sig, "@@@@"); }, ErrorKind::Internal, "bad pubkey base64: ");
  expect_error([&] { verify_signature(kMsg, sig, "AAAA"); }, ErrorKind::Internal, "pubkey must be 32 bytes, got 3");
  // 32 bytes that are not a point of the curve: y = 2 (no square root), y = 2^255 - 1 (not below p),
  // y = 1 with the sign bit (x = 0 has no negative); refused before the signature is looked at.
  for (const char* off_curve :
       {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "/////////////////////////////////////////38=",
        "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="}) {
    expect_error([&] { verify_signature(kMsg, "@@", off_curve); }, ErrorKind::Internal, "bad pubkey bytes: ");
  }
  // y = 1 without it is a point (the neutral element): the equation fails instead.
  expect_error([&] { verify_signature(kMsg, sig, "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="); },
               ErrorKind::ManifestParseError, "signature verify failed: ");
  // 64 bytes encode to 88 characters ending in two padding signs. Cutting those leaves 86, which
  // is no multiple of 4.
  expect_error([&] { verify_signature(kMsg, sig.substr(0, sig.size() - 2), key); }, ErrorKind::ManifestParseError,
               "bad signature base64: ");
  // A byte order mark is not trimmed like whitespace, so it reaches the decoder and is refused.
  expect_error([&] { verify_signature(kMsg, "\xEF\xBB\xBF" + sig, key); }, ErrorKind::ManifestParseError,
               "bad signature base64: ");
  expect_error([&] { verify_signature(kMsg, "{\"sig\":\"" + sig + "\"}", key); }, ErrorKind::ManifestParseError,
               "bad signature base64: ");
  expect_error([&] { verify_signature(kMsg, "AAAA", key); }, ErrorKind::ManifestParseError,
               "signature must be 64 bytes, got 3");
  std::string changed = kMsg;
  // Turns the m of manifestVersion into X, so the length stays the same and only the content
  // differs.
  changed[2] = 'X';
  expect_error([&] { verify_signature(changed, sig, key); }, ErrorKind::ManifestParseError,
               "signature verify failed: ");
  expect_error([&] { verify_signature(kMsg + " ", sig, key); }, ErrorKind::ManifestParseError,
               "signature verify failed: ");

  // S + L: same signature bytes mod L, refused before the equation is tried.
  auto raw = base64_decode_strict(sig);
  // The order of the Ed25519 base point, lowest byte first, which is also how S is stored in the
  // second half of the signature.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Adds byte by byte from the low end: 0xff + 0xed is 0x1ec, so 0xec is stored and 1 is carried
  // on.
  for (int i = 0; i < 32; ++i) {
    unsigned v = raw[32 + i] + L[i] + carry;
    raw[32 + i] = static_cast<unsigned char>(v);
    carry = v >> 8;
  }
  // A valid S is below L, so the sum stays below 2L, which is less than 2^254 and fits in 32
  // bytes. A carry left over would mean a truncated number and a different case.
  ASSERT_EQ(carry, 0u);
  expect_error([&] { verify_signature(kMsg, base64_encode(std::string(raw.begin(), raw.end())), key); },
               ErrorKind::ManifestParseError, "signature verify failed: ");
  expect_error([] { read_self_update_signature_text(" \n "); }, ErrorKind::InstallerDownloadFailed,
               "self-update signature response is empty");
}

TEST(Signature, Base64IsStrict) {
  EXPECT_EQ(base64_decode_strict("TWE="), (std::vector<unsigned char>{'M', 'a'}));
  // In turn: padding left out, data after padding, spare bits set, data after padding again, a
  // single character with too few bits for a byte, and a space inside. For TWF=, F is 5 or 000101,
  // and its last two bits belong to no byte, so they must be zero as they are in E, 000100.
  for (const char* bad : {"TWE", "TW=E", "TWF=", "TQ=A", "T===", "TW E"}) {
    EXPECT_THROW(base64_decode_strict(bad), std::invalid_argument) << bad;
  }
}

TEST(Digest, Sha256Hex) {
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'A')));
  // Whitespace around the digest does not count towards the 64 digits.
  EXPECT_TRUE(is_sha256_hex("  " + std::string(64, 'f') + "\n"));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));

  test::TempDir tmp;
  { std::ofstream(tmp / "empty", std::ios::binary); }
  EXPECT_EQ(file_sha256_hex(tmp / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  {
    // The inner block closes the stream and so flushes it; a digest taken while it was open could
    // miss the last bytes.
    std::ofstream out(tmp / "big", std::ios::binary);
    const std::string block(1000, 'a');
    for (int i = 0; i < 1000; ++i) out << block;  // one million 'a' (the FIPS 180 long test vector)
  }
  EXPECT_EQ(file_sha256_hex(tmp / "big"), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_THROW(file_sha256_hex(tmp / "missing"), std::filesystem::filesystem_error);
}
