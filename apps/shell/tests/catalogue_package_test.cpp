// Item packages, the "packages" tree writer, number texts and the signature text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error/app_error.hpp"
#include "manifest/json_tree.hpp"
#include "manifest/package.hpp"
#include "manifest/signature_text.hpp"

using namespace zrv;
using nlohmann::json;

namespace {

TEST(NumberText, F32ShortestLayout) {
  const struct {
    float v;
    const char* text;
  } rows[] = {
      {5.0f, "5.0"},
      {4.5f, "4.5"},
      {4.7f, "4.7"},
      {-2.5f, "-2.5"},
      {0.001f, "0.001"},
      {1e-6f, "0.000001"},
      {0.0000015f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {123456789012.0f, "123456790000.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_f32(r.v), r.text) << r.text;
}

TEST(NumberText, F64Layout) {
  EXPECT_EQ(format_f64(2.5), "2.5");
  EXPECT_EQ(format_f64(100.0), "100.0");
  EXPECT_EQ(format_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(format_f64(1e16), "1e+16");
  EXPECT_EQ(format_f64(1e-5), "0.00001");
  EXPECT_EQ(format_f64(1e-6), "1e-6");
  EXPECT_EQ(format_f64(1e300), "1e+300");
  EXPECT_EQ(format_f64(0.1 + 0.2), "0.30000000000000004");
}

TEST(JsonTree, SortedKeysNumbersAndBothForms) {
  // Source order MT5 before MT4, a repeated key, 2.50, 1e2 and 7.
  const json tree = json::parse(R"({"MT5":{"url":"b","sizeBytes":7},"MT4":{"x":2.50,"y":1e2,"x":-3,"z":[]},"e":{}})");
  std::string compact;
  write_json_tree(compact, tree, false, 0);
  EXPECT_EQ(compact, R"({"MT4":{"x":-3,"y":100.0,"z":[]},"MT5":{"sizeBytes":7,"url":"b"},"e":{}})");
  std::string pretty;
  write_json_tree(pretty, json::parse(R"({"b":[1,2.50,null,true],"a":{"k":"v"}})"), true, 1);
  EXPECT_EQ(pretty,
            "{\n    \"a\": {\n      \"k\": \"v\"\n    },\n    \"b\": [\n      1,\n      2.5,\n      null,\n      true\n    ]\n  }");
}

TEST(JsonTree, StringEscapes) {
  std::string out;
  append_json_string(out, "q\"b\\t\t\x01/\x7f\xe4\xb8\xad\x1f\b\f\r\n");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\t\\u0001/\x7f\xe4\xb8\xad\\u001f\\b\\f\\r\\n\"");
}

IndicatorSummary item_with(const char* packages) {
  IndicatorSummary s;
  s.id = "i";
  s.packages = json::parse(packages);
  return s;
}

TEST(PackageForPlatform, ReadsTheMemberOfThePlatform) {
  const auto item = item_with(
      R"({"MT4":{"url":"u","sizeBytes":1024,"sha256":"ab","extractTo":"MQL4","minBuild":null,"note":1},
          "MT5":{"url":"u5","sizeBytes":18446744073709551615,"sha256":"cd","extractTo":"MQL5","minBuild":4294967295,
                 "deployTypes":["indicator",{"script":null},"indicator"]}})");
  const auto p4 = package_for_platform(item, Platform::MT4);
  EXPECT_EQ(p4, (IndicatorPackage{"u", 1024, "ab", "MQL4", std::nullopt, {}}));
  const auto p5 = package_for_platform(item, Platform::MT5);
  EXPECT_EQ(p5, (IndicatorPackage{"u5", 18446744073709551615ull, "cd", "MQL5", 4294967295u,
                                  {DeployType::Indicator, DeployType::Script, DeployType::Indicator}}));
}

TEST(PackageForPlatform, Failures) {
  const struct {
    const char* packages;
    Platform platform;
    ErrorKind kind;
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
      ADD_FAILURE() << "no failure for " << r.packages;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.packages;
      EXPECT_EQ(e.text(), r.text) << r.packages;
    }
  }
}

TEST(PackageForPlatform, PositionalFormAndIgnoredPlatformList) {
  auto item = item_with(R"({"MT5":["u","7","a","b",null]})");
  EXPECT_THROW(package_for_platform(item, Platform::MT5), AppError);
  item = item_with(R"({"MT5":["u",7,"a","b",null]})");
  item.platforms = {Platform::MT4};
  EXPECT_EQ(package_for_platform(item, Platform::MT5), (IndicatorPackage{"u", 7, "a", "b", std::nullopt, {}}));
}

TEST(SignatureText, Forms) {
  EXPECT_EQ(read_signature_text("QUJD\n"), "QUJD");
  EXPECT_EQ(read_signature_text("\xE3\x80\x80 QUJD\r\n\xC2\xA0"), "QUJD");
  EXPECT_EQ(read_signature_text(R"(  "QU JD" )"), "QU JD");
  EXPECT_EQ(read_signature_text(R"({"signature":"a","signature":"QUJD"})"), "QUJD");
  EXPECT_EQ(read_signature_text(R"({"signature":5})"), R"({"signature":5})");
  EXPECT_EQ(read_signature_text("[\"x\"]"), "[\"x\"]");
  EXPECT_EQ(read_signature_text("12"), "12");
  EXPECT_EQ(read_signature_text("\"x\" \"y\""), "\"x\" \"y\"");
  try {
    read_signature_text(" \n\t\r\n ");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ManifestParseError);
    EXPECT_EQ(e.text(), "signature response is empty");
  }
}

}  // namespace
