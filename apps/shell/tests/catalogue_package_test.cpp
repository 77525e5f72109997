// Item packages and the signature text.
#include <gtest/gtest.h>

#include "error/app_error.hpp"
#include "manifest/item_package.hpp"
#include "manifest/signature_text.hpp"

using namespace zrv;
using nlohmann::json;

namespace {

// Checks two readers: package_for_platform, which picks and decodes one platform's package from an
// item's packages JSON, and read_signature_text, which gets the signature out of a response body.
// This helper builds an item from an id and a parsed JSON tree, so wrong field types surface only
// when package_for_platform decodes the member. Both readers report failure by throwing AppError,
// and the tests pin its kind and its text.
IndicatorSummary item_with(const char* packages) {
  IndicatorSummary s;
  s.id = "i";
  s.packages = json::parse(packages);
  return s;
}

// Covers the upper bounds: sizeBytes reads up to 2^64-1 and minBuild up to 2^32-1 without loss.
TEST(PackageForPlatform, ReadsTheMemberOfThePlatform) {
  const auto item = item_with(
      R"({"MT4":{"url":"u","sizeBytes":1024,"sha256":"ab","extractTo":"MQL4","minBuild":null,"note":1},
          "MT5":{"url":"u5","sizeBytes":18446744073709551615,"sha256":"cd","extractTo":"MQL5","minBuild":4294967295,
                 "deployTypes":["indicator",{"script":null},"indicator"]}})");
  // A null minBuild becomes nullopt, the unknown key note is skipped, and the absent deployTypes
  // gives an empty list.
  const auto p4 = package_for_platform(item, Platform::MT4);
  EXPECT_EQ(p4, (IndicatorPackage{"u", 1024, "ab", "MQL4", std::nullopt, {}}));
  // A deploy type may be a string or a map with that single key, such as {"script":null}. Order
  // and repeats are kept, so indicator appears twice.
  const auto p5 = package_for_platform(item, Platform::MT5);
  EXPECT_EQ(p5, (IndicatorPackage{"u5",
                                  18446744073709551615ull,
                                  "cd",
                                  "MQL5",
                                  4294967295u,
                                  {DeployType::Indicator, DeployType::Script, DeployType::Indicator}}));
}

// A missing member gives StorePackageNotForPlatform; one that is present but malformed, even null,
// gives ManifestParseError. The lookup is case-sensitive, so "mt4" does not serve MT4. With url 5
// and sizeBytes "1024" both wrong, sizeBytes is reported, because nlohmann::json iterates keys in
// sorted order; missing fields are reported in declaration order, url before sha256.
TEST(PackageForPlatform, Failures) {
  const struct {
    const char* packages;
    Platform platform;
    ErrorKind kind;
    // The platform name for StorePackageNotForPlatform, otherwise the decoder's full message,
    // which has no line and column here because the input is an already parsed tree.
    const char* text;
  } rows[] = {
      {"null", Platform::MT4, ErrorKind::StorePackageNotForPlatform, "MT4"},
      {"{}", Platform::MT5, ErrorKind::StorePackageNotForPlatform, "MT5"},
      {R"([{"url":"u","sizeBytes":1,"sha256":"a","extractTo":"b"}])", Platform::MT4,
       ErrorKind::StorePackageNotForPlatform, "MT4"},
      {R"({"mt4":{"url":"u","sizeBytes":1,"sha256":"a","extractTo":"b"}})", Platform::MT4,
       ErrorKind::StorePackageNotForPlatform, "MT4"},
      {R"({"MT4":null})", Platform::MT4, ErrorKind::ManifestParseError,
       "invalid type: null, expected struct IndicatorPackage"},
      {R"({"MT4":"pkg"})", Platform::MT4, ErrorKind::ManifestParseError,
       "invalid type: string \"pkg\", expected struct IndicatorPackage"},
      {R"({"MT4":{"url":"u","sizeBytes":1,"extractTo":"b"}})", Platform::MT4, ErrorKind::ManifestParseError,
       "missing field `sha256`"},
      {R"({"MT4":{"sizeBytes":1,"extractTo":"b"}})", Platform::MT4, ErrorKind::ManifestParseError,
       "missing field `url`"},
      {R"({"MT4":{"url":5,"sizeBytes":"1024","sha256":"a","extractTo":"b"}})", Platform::MT4,
       ErrorKind::ManifestParseError, "invalid type: string \"1024\", expected u64"},
      {R"({"MT4":{"url":"u","sizeBytes":1024.0,"sha256":"a","extractTo":"b"}})", Platform::MT4,
       ErrorKind::ManifestParseError, "invalid type: floating point `1024.0`, expected u64"},
      {R"({"MT4":{"url":"u","sizeBytes":-1,"sha256":"a","extractTo":"b"}})", Platform::MT4,
       ErrorKind::ManifestParseError, "invalid value: integer `-1`, expected u64"},
      {R"({"MT4":{"url":"u","sizeBytes":1,"sha256":"a","extractTo":"b","minBuild":4294967296}})", Platform::MT4,
       ErrorKind::ManifestParseError, "invalid value: integer `4294967296`, expected u32"},
      {R"({"MT4":{"url":"u","sizeBytes":1,"sha256":"a","extractTo":"b","deployTypes":["indicator","Script"]}})",
       Platform::MT4, ErrorKind::ManifestParseError,
       "unknown variant `Script`, expected one of `indicator`, `expert`, `script`, `include`, `library`, "
       "`template`, `profile`, `preset`, `sound`, `other`"},
      {R"({"MT4":{"url":"u","sizeBytes":1,"sha256":"a","extractTo":"b","deployTypes":null}})", Platform::MT4,
       ErrorKind::ManifestParseError, "invalid type: null, expected a sequence"},
      {R"({"MT4":{"url":"u","sizeBytes":1,"sha256":"a","extractTo":"b","deployTypes":[null]}})", Platform::MT4,
       ErrorKind::ManifestParseError, "invalid type: null, expected string or map"},
      {R"({"MT4":{"url":"u","sizeBytes":1,"sha256":"a","extractTo":"b","deployTypes":[{"script":null,"sound":null}]}})",
       Platform::MT4, ErrorKind::ManifestParseError, "invalid value: map, expected map with a single key"},
      {R"({"MT4":["u",1,"a","b"]})", Platform::MT4, ErrorKind::ManifestParseError,
       "invalid length 4, expected struct IndicatorPackage with 6 elements"},
      {R"({"MT4":["u",1,"a","b",null,[],7]})", Platform::MT4, ErrorKind::ManifestParseError,
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& r : rows) {
    try {
      package_for_platform(item_with(r.packages), r.platform);
      // Without this, a row that decodes successfully would pass unnoticed. It does not stop the
      // loop, so the remaining rows still run.
      ADD_FAILURE() << "no failure for " << r.packages;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.packages;
      EXPECT_EQ(e.text(), r.text) << r.packages;
    }
  }
}

TEST(PackageForPlatform, PositionalFormAndIgnoredPlatformList) {
  auto item = item_with(R"({"MT5":["u","7","a","b",null]})");
  // Numbers in strings are not converted, so "7" is refused where 7 is read below.
  EXPECT_THROW(package_for_platform(item, Platform::MT5), AppError);
  item = item_with(R"({"MT5":["u",7,"a","b",null]})");
  // The item lists only MT4, yet its MT5 package is found: the packages tree alone decides. Five
  // elements are enough, since deployTypes in sixth place has a default.
  item.platforms = {Platform::MT4};
  EXPECT_EQ(package_for_platform(item, Platform::MT5), (IndicatorPackage{"u", 7, "a", "b", std::nullopt, {}}));
}

TEST(SignatureText, Forms) {
  EXPECT_EQ(read_signature_text("QUJD\n"), "QUJD");
  // Trimming covers Unicode white space too: these bytes are U+3000 in front and U+00A0 at the
  // end.
  EXPECT_EQ(read_signature_text("\xE3\x80\x80 QUJD\r\n\xC2\xA0"), "QUJD");
  // A JSON string is unquoted after the outer blanks are trimmed; the blank inside it stays.
  EXPECT_EQ(read_signature_text(R"(  "QU JD" )"), "QU JD");
  // The last of repeated signature keys wins.
  EXPECT_EQ(read_signature_text(R"({"signature":"a","signature":"QUJD"})"), "QUJD");
  // Valid JSON that is neither a string nor an object with a string signature is returned as plain
  // text, as in this and the next two cases.
  EXPECT_EQ(read_signature_text(R"({"signature":5})"), R"({"signature":5})");
  EXPECT_EQ(read_signature_text("[\"x\"]"), "[\"x\"]");
  EXPECT_EQ(read_signature_text("12"), "12");
  // Two JSON strings in a row are not one JSON document, so the text comes back with its quotes.
  EXPECT_EQ(read_signature_text("\"x\" \"y\""), "\"x\" \"y\"");
  // Text that is empty after trimming is the failing case; it must not come back as an empty
  // signature.
  try {
    read_signature_text(" \n\t\r\n ");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ManifestParseError);
    EXPECT_EQ(e.text(), "signature response is empty");
  }
}

}  // namespace
