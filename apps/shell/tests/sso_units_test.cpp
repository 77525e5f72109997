// The account module's pure pieces: records, time stamps, device identity, Base64, data protection.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <limits>

#include "platform/platform.hpp"
#include "util/crypto.hpp"
#include "sso/device_id.hpp"
#include "sso/records.hpp"
#include "sso/time_stamp.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;
using namespace std::chrono_literals;

namespace {

// Gives "OK" when the body parses and otherwise the RecordError's message, so one helper can check
// both that a body is refused and which field is blamed. An exception of another type passes
// through and fails the test.
std::string read_error(std::string_view body) {
  try {
    (void)parse_user_profile(body);
    return "OK";
  } catch (const record::RecordError& e) {
    return e.message();
  }
}

TEST(SsoRecords, ProfileReadsAndWritesByTheServiceRules) {
  // The keys may come in any order, the unknown `extra` is passed over, and a null `vipExpiresAt`
  // reads as absent.
  auto p = parse_user_profile(R"({"email":"a@b","username":"u","id":7,"vipExpiresAt":null,"extra":{"x":[1]}})");
  EXPECT_EQ(p.id, 7u);
  EXPECT_FALSE(p.vip_expires_at);
  // The written order is fixed, whatever order was read: `id` comes first although `email` did
  // above. Fields missing from the input are written with their defaults, but an absent
  // `vipExpiresAt` is left out altogether.
  EXPECT_EQ(write_user_profile(p),
            R"({"id":7,"username":"u","email":"a@b","nickname":"","avatarUrl":"","roles":[],"vip":false})");
  p.vip_expires_at = "2027-01-01T00:00:00+00:00";
  EXPECT_NE(write_user_profile(p).find(R"("vipExpiresAt":"2027-01-01T00:00:00+00:00")"), std::string::npos);

  // In turn: a quoted, a negative and a fractional id, a missing email, a repeated id, a null
  // username, and text after the closing brace.
  for (auto bad : {R"({"id":"7","username":"u","email":"e"})", R"({"id":-7,"username":"u","email":"e"})",
                   R"({"id":7.5,"username":"u","email":"e"})", R"({"id":7,"username":"u"})",
                   R"({"id":7,"id":8,"username":"u","email":"e"})", R"({"id":7,"username":null,"email":"e"})",
                   R"({"id":7,"username":"u","email":"e"} x)"})
    EXPECT_NE(read_error(bad), "OK") << bad;
  // The message must name the offending field in backquotes, for a missing field here and for a
  // repeated one below.
  EXPECT_NE(read_error(R"({"id":7,"username":"u"})").find("`email`"), std::string::npos);
  EXPECT_NE(read_error(R"({"id":7,"id":8,"username":"u","email":"e"})").find("`id`"), std::string::npos);
}

TEST(SsoRecords, LoginAndRefreshAnswers) {
  auto l = parse_login_response(R"({"jwt":"j","refreshToken":"r","user":{"id":1,"username":"u","email":"e"}})");
  // A login answer without `expiresIn` is accepted and reads as 0.
  EXPECT_EQ(l.expires_in, 0u);
  EXPECT_EQ(l.user.id, 1u);
  // `user` is required in a login answer. The refresh answers below carry none, but do need their
  // `refreshToken`.
  EXPECT_THROW(parse_login_response(R"({"jwt":"j","refreshToken":"r","expiresIn":5})"), record::RecordError);
  EXPECT_THROW(parse_refresh_response(R"({"jwt":"j","refreshToken":"r","expiresIn":-1})"), record::RecordError);
  EXPECT_THROW(parse_refresh_response(R"({"jwt":"j"})"), record::RecordError);
  EXPECT_EQ(parse_refresh_response(R"({"jwt":"j","refreshToken":"r","expiresIn":3600})").expires_in, 3600u);
}

TEST(SsoRecords, OrdersInBothFormsAndStrictTexts) {
  // One list may mix both forms. The array form goes by position: orderId, productName,
  // productCode, amount, currency, status, createdAt.
  auto orders = parse_orders(
      R"([{"orderId":"1","productName":"P","productCode":"C","amount":12,"currency":"USD","status":"paid","createdAt":"x","more":1},)"
      R"(["2","Q","D",9.5,"EUR","open","y"]])");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_DOUBLE_EQ(orders[0].amount, 12.0);
  EXPECT_EQ(orders[1].currency, "EUR");
  // An order read from the array form is written back as an object with named fields.
  EXPECT_EQ(
      write_orders({orders[1]}),
      R"([{"orderId":"2","productName":"Q","productCode":"D","amount":9.5,"currency":"EUR","status":"open","createdAt":"y"}])");
  // A single order outside a list is refused. The cases after it lack the currency, have six of
  // the seven positions, and give the order id as a number.
  EXPECT_THROW(parse_orders(R"({"orderId":"1"})"), record::RecordError);
  EXPECT_THROW(
      parse_orders(R"([{"orderId":"1","productName":"P","productCode":"C","amount":1,"status":"s","createdAt":"x"}])"),
      record::RecordError);
  EXPECT_THROW(parse_orders(R"([["2","Q","D",9.5,"EUR","open"]])"), record::RecordError);
  EXPECT_THROW(
      parse_orders(
          R"([{"orderId":1,"productName":"P","productCode":"C","amount":1,"currency":"c","status":"s","createdAt":"x"}])"),
      record::RecordError);
}

TEST(SsoRecords, StoredPlaintextKeepsItsLayout) {
  Credentials c;
  c.jwt = "j";
  c.refresh_token = "r";
  c.user_id = 3;
  // The exact bytes matter here: two-space indents, this key order, and empty values written as ""
  // or null instead of being left out.
  EXPECT_EQ(credentials_to_pretty_json(c),
            "{\n  \"jwt\": \"j\",\n  \"refreshToken\": \"r\",\n  \"userId\": 3,\n  \"deviceId\": \"\",\n"
            "  \"expiresAt\": \"\",\n  \"lastUser\": null\n}");
  c.last_user = UserProfile{5, "u", "e", "", "", {"a", "b"}, false, std::nullopt};
  EXPECT_EQ(credentials_from_text(credentials_to_pretty_json(c)), c);
  // `userId`, `deviceId` and `expiresAt` may be missing from stored text, but an empty object is
  // refused.
  EXPECT_EQ(credentials_from_text(R"({"jwt":"j","refreshToken":"r","lastUser":null})").last_user, std::nullopt);
  EXPECT_THROW(credentials_from_text("{}"), record::RecordError);
  EXPECT_EQ(protected_credentials_to_pretty_json("QUJD"),
            "{\n  \"version\": 2,\n  \"protectedWith\": \"windows-dpapi-current-user\",\n  \"payload\": \"QUJD\"\n}");
  EXPECT_THROW(protected_credentials_from_text(R"({"version":256,"protectedWith":"x","payload":""})"),
               record::RecordError);
}

TEST(SsoTime, TokenNeedsRefresh) {
  // A fixed present moment keeps the cases below independent of the real clock.
  SysNanos now = *parse_time_stamp("2026-12-14T12:00:00+00:00");
  struct Case {
    std::string stamp;
    bool due;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"tomorrow", true},
      {"2026-12-14T12:10:00.900+00:00", true},  // 600.9 s left
      {"2026-12-14T12:10:01+00:00", false},     // 601 s
      {"2026-12-14T11:00:00+00:00", true},      // an hour ago
      {" 2026-12-14T13:00:00+00:00", true},     // a leading blank does not parse
      {"2026-12-14T14:00:00+02:00", true},      // = 12:00 UTC
      {"2026-12-14T09:00:00-05:00", false},     // = 14:00 UTC
      {"2026-12-14T13:00:00Z", false},
      {"2026-02-30T13:00:00Z", true},  // no such day
      {"9999-12-31T23:59:59+00:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_needs_refresh(c.stamp, now), c.due) << c.stamp;
}

TEST(SsoTime, ExpiryArithmetic) {
  SysNanos now = *parse_time_stamp("2026-12-14T12:00:00.250+00:00");
  // A lifetime of zero gives the empty stamp, which token_needs_refresh counts as due.
  EXPECT_EQ(expiry_after_seconds(0, now), "");
  // A lifetime too long to add to the present also gives the empty stamp, not a wrapped-around
  // time.
  EXPECT_EQ(expiry_after_seconds(std::numeric_limits<std::uint64_t>::max(), now), "");
  // The quarter second of `now` is carried into the result. A stamp on a whole second, as in the
  // next check, is written without a fraction.
  EXPECT_EQ(expiry_after_seconds(3600, now), "2026-12-14T13:00:00.250+00:00");
  EXPECT_EQ(format_time_stamp(*parse_time_stamp("2026-12-14T12:00:00+00:00")), "2026-12-14T12:00:00+00:00");
  // 31.150 - 0.250 leaves 30.9 s, which is cut to 30, not rounded to 31.
  EXPECT_EQ(seconds_until("2026-12-14T12:00:31.150+00:00", now), 30u);
  // A past or unreadable stamp gives 0, never a negative count.
  EXPECT_EQ(seconds_until("2026-12-14T11:00:00+00:00", now), 0u);
  EXPECT_EQ(seconds_until("", now), 0u);
}

TEST(SsoDevice, IdentityTextAndId) {
  test::FakePlatform fp;
  auto p = fp.platform();
  // `p` sees later changes to `fp.machine` and `fp.env`, so the same platform serves the whole
  // test.
  fp.machine->guid = "  6b2a-guid \n";
  fp.env->set("COMPUTERNAME", "DESK");
  fp.env->set("USERNAME", "bob");
  EXPECT_EQ(device_identity_text(*p), "6b2a-guid|DESK||bob|windows");  // no USERDOMAIN: two bars
  std::string id = device_id(*p);
  // "zrv-" takes 4 characters, which leaves 16 lower-case hex digits.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.rfind("zrv-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  fp.machine->guid = "6b2a-guid";
  EXPECT_EQ(device_id(*p), id);  // blanks around the GUID do not count

  fp.machine->guid.reset();
  // Without a GUID the computer name takes its place and so appears twice. When that is missing
  // too, "unknown" fills both places.
  EXPECT_EQ(device_identity_text(*p), "DESK|DESK||bob|windows");
  fp.env->unset("COMPUTERNAME");
  EXPECT_EQ(device_identity_text(*p), "unknown|unknown||bob|windows");
  // device_name has a fallback of its own, unlike computer_name, which gives "unknown".
  EXPECT_EQ(device_name(*p), "kelvra-toolbox-desktop");
  fp.env->set("COMPUTERNAME", "");
  // A variable that is set but empty is kept as it is; the fallbacks are for a missing one.
  EXPECT_EQ(computer_name(*p), "");
  EXPECT_EQ(device_name(*p), "");
  // The byte 0xff cannot occur in UTF-8, so this name is treated as unknown.
  fp.env->set("COMPUTERNAME", "bad\xff");
  EXPECT_EQ(computer_name(*p), "unknown");
}

TEST(SsoDevice, MachineGuidFromTheRegistry) {
  auto reg = std::make_shared<test::FakeRegistry>();
  auto id = platform::make_registry_machine_identity(reg);
  EXPECT_FALSE(id->machine_guid());
  const std::string key = "SOFTWARE\\Microsoft\\Cryptography";
  reg->set_text(platform::RegistryHive::LocalMachine, key, "MachineGuid", "abc");
  EXPECT_EQ(id->machine_guid(), "abc");
  // The length 3 is passed because the text holds a NUL, where a plain literal would end. The NUL
  // between the two strings is read back as a line break.
  reg->set_value(platform::RegistryHive::LocalMachine, key, "MachineGuid",
                 platform::registry_text_value(std::string("a\0b", 3), platform::kRegMultiSz));
  EXPECT_EQ(id->machine_guid(), "a\nb");
  // A number under the same name is not turned into text: the GUID counts as missing.
  reg->set_dword(platform::RegistryHive::LocalMachine, key, "MachineGuid", 5);
  EXPECT_FALSE(id->machine_guid());
}

TEST(SsoBase64, StrictDecoding) {
  EXPECT_EQ(base64_encode(std::string("\x00\xff\x10", 3)), "AP8Q");
  EXPECT_EQ(base64_decode("QUI="), "AB");
  EXPECT_EQ(base64_decode("QQ=="), "A");
  EXPECT_EQ(base64_decode(""), "");
  // These lack padding, hold a line break or a blank, carry data after the padding, or have too
  // few characters for one byte. In "QUJ=" the unused low bits of `J` are not zero, whereas in
  // "QUI=" they are.
  for (auto bad : {"QUI", "QU\nI=", "QUJ=", "QQ=A", "Q===", "QU I", "QUI=QUI="}) {
    std::string why;
    EXPECT_FALSE(base64_decode(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

#ifdef _WIN32
// Windows seals with DPAPI for the current user: the sealed bytes hide the text and open only whole.
TEST(SsoProtection, CurrentUserSealsAndOpensOnlyIntactBytes) {
  auto protection = platform::make_default_platform()->data_protection;
  auto sealed = protection->protect("secret token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("secret token"), std::string::npos);
  EXPECT_EQ(protection->unprotect(*sealed), "secret token");
  // Cut short (Wine's DPAPI does not check every byte of a whole blob, so a changed byte is not used).
  EXPECT_FALSE(protection->unprotect(sealed->substr(0, sealed->size() - 1)));
  // Bytes that were never sealed give an empty result, not an exception.
  EXPECT_FALSE(protection->unprotect("not sealed"));
}
#else
// The portable protection's key file (Windows has DPAPI instead).
TEST(SsoProtection, UserKeySealsForItsOwnerOnly) {
  test::TempDir dir;
  // Each folder holds a key of its own, so "me" and "other" play two users.
  auto mine = platform::make_user_key_protection(dir / "me");
  auto sealed = mine->protect("secret token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("secret token"), std::string::npos);
  EXPECT_NE(*mine->protect("secret token"), *sealed);  // a fresh nonce each time
  EXPECT_EQ(mine->unprotect(*sealed), "secret token");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "me" / "user.key").c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits, here read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "me").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto other = platform::make_user_key_protection(dir / "other");
  EXPECT_FALSE(other->unprotect(*sealed));  // no key at all: nothing is created by opening
  // Sealing makes the key for `other`, so the next attempt fails on a different key and not on a
  // missing one.
  ASSERT_TRUE(other->protect("x"));
  EXPECT_FALSE(other->unprotect(*sealed));  // someone else's key
  std::string tampered = *sealed;
  // One flipped bit must make the whole text unreadable, not yield altered text.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(mine->unprotect(tampered));

  EXPECT_TRUE(mine->take_notices().empty());

  // A key that others may read is not trusted: it is kept aside, and a new one seals from then on.
  ::chmod((dir / "me" / "user.key").c_str(), 0644);
  // The bytes and the key still match; the key file's loosened mode alone makes this fail.
  EXPECT_FALSE(mine->unprotect(*sealed));
  auto again = mine->protect("y");
  ASSERT_TRUE(again);
  EXPECT_EQ(mine->unprotect(*again), "y");
  // Text sealed under the set-aside key stays closed, since the new key cannot open it.
  EXPECT_FALSE(mine->unprotect(*sealed));
  auto notices = mine->take_notices();
  // The bad key was met by both unprotect and protect, yet it is reported once. Taking the notices
  // empties the list.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("(open to other users): kept as user.key.unusable-"), std::string::npos) << notices[0];
  EXPECT_TRUE(mine->take_notices().empty());
}

TEST(SsoProtection, KeyFolderFromTheEnvironment) {
  test::FakeEnvironment env;
  // With none of the variables set there is no folder. Each one set below wins over those before
  // it, which stay set; the last is used as given, without "zarvio" added.
  EXPECT_FALSE(platform::default_key_dir(env));
  env.set("HOME", "/home/u");
  EXPECT_EQ(platform::default_key_dir(env), std::filesystem::path("/home/u/.config/zarvio"));
  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(platform::default_key_dir(env), std::filesystem::path("/cfg/zarvio"));
  env.set(platform::kKeyDirEnv, "/keys");
  EXPECT_EQ(platform::default_key_dir(env), std::filesystem::path("/keys"));
}
#endif

}  // namespace
