// The catalogue records in their JSON forms: reading failures, round trips and the written bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "error/app_error.hpp"
#include "manifest/manifest_json.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;

namespace {

// Checks the readers and writers of manifests, item summaries and the manifest cache envelope. The
// failure tables pass JSON texts through failure_of, which cuts off the position so that rows
// compare the message alone. item_with and manifest_with supply the required members, so a row can
// add just the part under test. The remaining tests read a record, write it and compare the bytes
// or read it again, some of them against fixture files loaded by this helper.
std::string fixture(const std::string& name) {
  return test::read_file(std::filesystem::path(ZRV_TEST_FIXTURES_DIR) / name);
}

// The reader's message without its " at line L column C" suffix, or "" when it did not fail.
template <class F>
std::string failure_of(F&& read) {
  // Any std::exception is caught here, so it is the caller's comparison of the message that tells
  // the expected failure from another one.
  try {
    read();
  } catch (const std::exception& e) {
    // The $ ties the match to the end of the message, so similar words earlier in it stay.
    static const std::regex kPos(R"( at line \d+ column \d+$)");
    const std::string msg = e.what();
    // A reader failure must carry its position. A message without one fails the test here but is
    // still returned whole, because regex_replace leaves unmatched text alone.
    EXPECT_TRUE(std::regex_search(msg, kPos)) << msg;
    return std::regex_replace(msg, kPos, "");
  }
  return "";
}

// The eight required keys of an item, without braces so that more members can follow.
const std::string kItem =
    R"("id":"i","slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":["MT4"],"tier":"free","packages":{})";

// extra is raw JSON members without a leading comma. It goes after the required ones, so naming
// one of those again, as in "id":"i", produces a duplicate key.
std::string item_with(const std::string& extra) { return "{" + kItem + (extra.empty() ? "" : "," + extra) + "}"; }

// Holds the four required keys. indicators is already there as an empty list, so a test that needs
// items in the manifest has to write out the whole body.
std::string manifest_with(const std::string& members) {
  return R"({"manifestVersion":1,"generatedAt":"","etag":"","indicators":[])" +
         (members.empty() ? std::string() : "," + members) + "}";
}

// The messages list three or more variants after "one of", but join two with "or", as in
// kPlatforms.
const std::string kTiers = "one of `free`, `pro`, `vip`";
const std::string kPlatforms = "`MT4` or `MT5`";

TEST(CatalogueRead, ItemFailures) {
  const struct {
    std::string body;
    std::string message;
  } rows[] = {
      {R"({"id":"i","nameZh":"n","version":"1","versionCode":1,"platforms":[],"packages":{}})", "missing field `slug`"},
      {item_with(R"("id":"i")"), "duplicate field `id`"},
      {item_with(R"("\u0069d":"j")"), "duplicate field `id`"},
      {R"({"id":"i","slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":[],"tier":"free"})",
       "missing field `packages`"},
      {R"({"id":"i","slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":[],"packages":null})",
       "missing field `tier`"},
      {R"({"id":"i","slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":[],"packages":null,"tier":null})",
       "expected value"},
      {R"({"id":"i","slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":[],"packages":null,"tier":"gold"})",
       "unknown variant `gold`, expected " + kTiers},
      {R"({"id":"i","slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":["mt4"],"packages":1,"tier":"vip"})",
       "unknown variant `mt4`, expected " + kPlatforms},
      {R"({"id":"i","slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":["MT4 "],"packages":1,"tier":"vip"})",
       "unknown variant `MT4 `, expected " + kPlatforms},
      {item_with(R"("rating":null)"), "invalid type: null, expected f32"},
      {item_with(R"("nameEn":null)"), "invalid type: null, expected a string"},
      {item_with(R"("category":5)"), "invalid type: integer `5`, expected a string"},
      {item_with(R"("tags":null)"), "invalid type: null, expected a sequence"},
      {item_with(R"("changelog":null)"), "invalid type: null, expected a sequence"},
      {item_with(R"("presets":null)"), "invalid type: null, expected a sequence"},
      {item_with(R"("deployTypes":["Script"])"),
       "unknown variant `Script`, expected one of `indicator`, `expert`, `script`, `include`, `library`, `template`, "
       "`profile`, `preset`, `sound`, `other`"},
      {item_with(R"("deployTypes":[null])"), "expected value"},
      {item_with(R"("i18n":"text")"), "invalid type: string \"text\", expected struct IndicatorI18n"},
      {item_with(R"("i18n":{"shortDescription":null})"), "invalid type: null, expected struct I18nText"},
      {item_with(R"("i18n":{"longDescription":{"zh":null}})"), "invalid type: null, expected a string"},
      {item_with(R"("i18n":[{},{},{},{}])"), "trailing characters"},
      {item_with(R"("i18n":{"changelogMd":{},"changelogMd":{}})"), "duplicate field `changelogMd`"},
      {"\"x\"", "invalid type: string \"x\", expected struct IndicatorSummary"},
      {R"(["i","s","n","","1",1,["MT4"],"","free",0,null,"","","","","",[]])",
       "invalid length 17, expected struct IndicatorSummary with 22 elements"},
      {R"(["i","s","n","","1",1,["MT4"],"","free",0,null,"","","","","",[],{},[],[],null,[],1])",
       "trailing characters"},
      // Presets.
      {item_with(R"("presets":[{"id":"p","indicatorId":"i","nameZh":"n","fileUrl":"u"}])"), "missing field `filename`"},
      {item_with(R"("presets":[{"id":"p","indicatorId":"i","nameZh":"n","fileUrl":"u","filename":"f","tier":null}])"),
       "expected value"},
      {item_with(
           R"("presets":[{"id":"p","indicatorId":"i","nameZh":"n","fileUrl":"u","filename":"f","sizeBytes":-1}])"),
       "invalid value: integer `-1`, expected u64"},
      {item_with(R"("presets":[5])"), "invalid type: integer `5`, expected struct IndicatorPreset"},
      {item_with(R"("presets":[["p","i","n","","",[],"","u","",0]])"),
       "invalid length 10, expected struct IndicatorPreset with 16 elements"},
      // Changelog entries.
      {item_with(R"("changelog":[[]])"), "invalid length 0, expected struct ChangelogEntry with 5 elements"},
      {item_with(R"("changelog":[{"version":"1","versionCode":4294967296}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {item_with(R"("changelog":[{"version":"1","breaking":"true"}])"),
       "invalid type: string \"true\", expected a boolean"},
      {item_with(R"("changelog":[{"version":"1"},{"date":"x"}])"), "missing field `version`"},
      {item_with(R"("changelog":[true])"), "invalid type: boolean `true`, expected struct ChangelogEntry"},
      // Whole bodies.
      {item_with("") + " x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF" + item_with(""), "expected value"},
      {item_with(R"("unknown":[1,2)"), "expected `,` or `]`"},
      {item_with("\"nameEn\":\"\xff\""), "invalid unicode code point"},
  };
  // A body that is wrongly accepted yields "" from failure_of and so fails its row.
  for (const auto& r : rows) {
    EXPECT_EQ(failure_of([&] { parse_indicator_summary_json(r.body); }), r.message) << r.body;
  }
}

// Uses versionCode to pin the u32 rules: 0 to 4294967295 reads, and a number written with a
// fraction or exponent is refused even when its value is whole.
TEST(CatalogueRead, NumberRules) {
  const struct {
    std::string value;
    // The rows for 12.0 and 1e3 stop before the number, so they leave open how the reader prints
    // it.
    std::string prefix;  // "" = reads
  } rows[] = {
      {"0", ""},
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"12.0", "invalid type: floating point"},
      {"1e3", "invalid type: floating point"},
      {"\"12\"", "invalid type: string \"12\", expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& r : rows) {
    // The value is inserted as raw JSON text, so a row for a string has to bring its own quotes.
    const std::string body = "{" + std::string(R"("id":"i","slug":"s","nameZh":"n","version":"1","versionCode":)") +
                             r.value + R"(,"platforms":["MT4"],"tier":"free","packages":{}})";
    const std::string msg = failure_of([&] { parse_indicator_summary_json(body); });
    // Success needs its own branch: every message starts with an empty prefix, so the comparison
    // below would accept a failure.
    if (r.prefix.empty()) {
      EXPECT_EQ(msg, "") << r.value;
    } else {
      EXPECT_EQ(msg.substr(0, r.prefix.size()), r.prefix) << r.value << ": " << msg;
    }
  }
  // A float field takes an integer such as 3, although integer fields refuse 1.0. The tier is
  // given in its map form, {"pro":null}.
  const auto s = parse_indicator_summary_json(
      R"({"id":"i","slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":[],"tier":{"pro":null},)"
      R"("packages":{},"rating":3,"downloadCount":18446744073709551615})");
  EXPECT_EQ(s.rating, 3.0f);
  EXPECT_EQ(s.download_count, 18446744073709551615ull);
  EXPECT_EQ(s.tier, ItemTier::Pro);
}

// In array form, the length reported is the index of the first absent element that has no default,
// not always the number given. [1,"",""] has three elements but reports 4: minClientVersion at
// index 3 has a default, indicators at index 4 has none. The same rule gives 2 for an installer
// that stops before url. One bad entry in a list fails the whole manifest, as the second item
// without an id shows.
TEST(CatalogueRead, ManifestFailures) {
  const struct {
    std::string body;
    std::string message;
  } rows[] = {
      {R"({"manifestVersion":1,"generatedAt":"","indicators":[]})", "missing field `etag`"},
      {R"({"manifestVersion":1,"indicators":[]})", "missing field `generatedAt`"},
      {manifest_with(R"("tools":[],"tools":[])"), "duplicate field `tools`"},
      {R"({"manifestVersion":-1,"generatedAt":"","etag":"","indicators":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"manifestVersion":4294967296,"generatedAt":"","etag":"","indicators":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"manifestVersion":1e0,"generatedAt":"","etag":"","indicators":[]})",
       "invalid type: floating point `1.0`, expected u32"},
      {manifest_with(R"("minClientVersion":null)"), "invalid type: null, expected a string"},
      {manifest_with(R"("tools":null)"), "invalid type: null, expected a sequence"},
      {manifest_with(R"("shelves":null)"), "invalid type: null, expected a sequence"},
      {manifest_with(R"("mt4Installers":{})"), "invalid type: map, expected a sequence"},
      {manifest_with(R"("tools":[{"id":"t","nameZh":"n","type":"Builtin"}])"),
       "unknown variant `Builtin`, expected `builtin` or `external_url`"},
      {manifest_with(R"("tools":[{"id":"t","nameZh":"n","type":"external"}])"),
       "unknown variant `external`, expected `builtin` or `external_url`"},
      {manifest_with(R"("tools":[{"id":"t","nameZh":"n"}])"), "missing field `type`"},
      {manifest_with(R"("tools":[["t","n","","builtin"]])"),
       "invalid length 4, expected struct ToolEntry with 10 elements"},
      {manifest_with(R"("tools":[{"id":"t","nameZh":"n","type":"builtin","injectSso":1}])"),
       "invalid type: integer `1`, expected a boolean"},
      {manifest_with(R"("mt4Installers":[{"platform":"mt5","name":"n","url":"u"}])"),
       "unknown variant `mt5`, expected " + kPlatforms},
      {manifest_with(R"("mt4Installers":[["MT4","n"]])"),
       "invalid length 2, expected struct InstallerEntry with 8 elements"},
      {manifest_with(R"("mt4Installers":[["MT4","n","u",0]])"),
       "invalid length 4, expected struct InstallerEntry with 8 elements"},
      {manifest_with(R"("mt4Installers":[{"platform":"MT4","name":"n","url":"u","sizeBytes":1.5}])"),
       "invalid type: floating point `1.5`, expected u64"},
      {manifest_with(R"("mt4Installers":[{"platform":"MT4","name":"n","url":"u","sizeBytes":-1}])"),
       "invalid value: integer `-1`, expected u64"},
      {manifest_with(R"("mt4Installers":[{"name":"n"}])"), "missing field `platform`"},
      {manifest_with(R"("shelves":[{"id":"s","title":{},"description":null}])"),
       "invalid type: null, expected struct I18nText"},
      {manifest_with(R"("shelves":[{"id":"s","title":null}])"), "invalid type: null, expected struct I18nText"},
      {manifest_with(R"("shelves":[{"id":"s"}])"), "missing field `title`"},
      {manifest_with(R"("shelves":[{"id":"s","title":{},"visibleToTier":"gold"}])"),
       "unknown variant `gold`, expected " + kTiers},
      {manifest_with(R"("shelves":[{"id":"s","title":{},"sortOrder":2147483648}])"),
       "invalid value: integer `2147483648`, expected i32"},
      {manifest_with(R"("shelves":[["s"]])"), "invalid length 1, expected struct IndicatorShelf with 7 elements"},
      {manifest_with(R"("shelves":[{"id":"s","title":{"zh":null}}])"), "invalid type: null, expected a string"},
      {manifest_with(R"("announcements":["x"])"), "invalid type: string \"x\", expected struct Announcement"},
      {manifest_with(R"("announcements":[{"id":"a"}])"), "missing field `title`"},
      {manifest_with(R"("indicators":[])"), "duplicate field `indicators`"},
      {R"({"manifestVersion":1,"generatedAt":"","etag":"","indicators":[)" + item_with("") + "," +
           R"({"slug":"s","nameZh":"n","version":"1","versionCode":1,"platforms":[],"tier":"free","packages":{}}]})",
       "missing field `id`"},
      {R"([1,"",""])", "invalid length 4, expected struct Manifest with 9 elements"},
      {R"([1,"","","",[],[],[],[],[],[]])", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct Manifest"},
      {manifest_with("") + "{}", "trailing characters"},
      {"  \n ", "EOF while parsing a value"},
      {manifest_with(R"("x":[1,{"a":}])"), "expected value"},
      {manifest_with(R"("tools":[],)"), "trailing comma"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(failure_of([&] { parse_manifest_json(r.body); }), r.message) << r.body;
  }
}

TEST(CatalogueRead, DefaultsUnknownKeysAndOptionalForms) {
  // 500 nested arrays under an unknown key must be skipped without error: the nesting limit that
  // applies to packages does not apply to skipped values.
  std::string deep(500, '[');
  deep += std::string(500, ']');
  const auto m = parse_manifest_json(manifest_with(R"("later":)" + deep + R"(,
      "tools":[["t","n","",{"builtin":null},null,null],{"id":"u","nameZh":"n","type":"external_url","url":null}],
      "mt4Installers":[{"platform":{"MT5":null},"name":"n","url":"u","sha256":null},{"platform":"MT4","name":"n","url":"u"}],
      "shelves":[{"id":"s","title":[],"visibleToTier":null,"sortOrder":-2147483648},["s2",["z","e"],["d"],[],"",2147483647,"vip"]])") +
                                     "  \r\n\t");
  EXPECT_EQ(m.manifest_version, 1u);
  EXPECT_EQ(m.min_client_version, "");
  EXPECT_TRUE(m.indicators.empty());
  EXPECT_TRUE(m.announcements.empty());
  ASSERT_EQ(m.tools.size(), 2u);
  // Given as an array of six elements, with the type in map form; the last four fields take their
  // defaults.
  EXPECT_EQ(m.tools[0], (ToolEntry{"t", "n", "", ToolType::Builtin, std::nullopt, std::nullopt, "", false, false, ""}));
  EXPECT_EQ(m.tools[1].type, ToolType::ExternalUrl);
  // An explicit null is accepted for an optional field and reads as nullopt.
  EXPECT_EQ(m.tools[1].url, std::nullopt);
  ASSERT_EQ(m.mt4_installers.size(), 2u);
  EXPECT_EQ(m.mt4_installers[0].platform, Platform::MT5);
  EXPECT_EQ(m.mt4_installers[0].sha256, std::nullopt);
  EXPECT_EQ(m.mt4_installers[1].sha256, std::nullopt);
  // The second installer has neither sha256 nor sizeBytes: the first stays unset, the second
  // becomes 0.
  EXPECT_EQ(m.mt4_installers[1].size_bytes, 0u);
  ASSERT_EQ(m.shelves.size(), 2u);
  EXPECT_EQ(m.shelves[0].visible_to_tier, std::nullopt);
  // This shelf and the next take sortOrder to both ends of the i32 range; 2147483648 is refused in
  // ManifestFailures.
  EXPECT_EQ(m.shelves[0].sort_order, INT32_MIN);
  // A missing description reads as empty texts, whereas an explicit null there is an error.
  EXPECT_EQ(m.shelves[0].description, I18nText{});
  // The short array ["d"] fills zh and leaves en empty.
  EXPECT_EQ(m.shelves[1], (IndicatorShelf{"s2", {"z", "e"}, {"d", ""}, {}, "", INT32_MAX, ItemTier::Vip}));

  // Only the eight required keys: every default, 20 keys written back.
  const auto s = parse_indicator_summary_json(item_with(R"("i18n":null,"downloadCount":null,"x":{"y":[{}]})"));
  EXPECT_EQ(s.rating, 0.0f);
  EXPECT_EQ(s.download_count, std::nullopt);
  EXPECT_EQ(s.i18n, std::nullopt);
  EXPECT_EQ(s.packages.text(), "{}");
  // The two unset optional fields, downloadCount and i18n, are left out instead of being written
  // as null, so 22 fields give 20 keys. A zero rating keeps its decimal point.
  EXPECT_EQ(indicator_summary_to_json(s),
            R"({"id":"i","slug":"s","nameZh":"n","nameEn":"","version":"1","versionCode":1,"platforms":["MT4"],)"
            R"("category":"","tier":"free","rating":0.0,"publishDate":"","author":"","thumbnailUrl":"",)"
            R"("descriptionMd":"","pageUrl":"","tags":[],"packages":{},"deployTypes":[],"changelog":[],"presets":[]})");

  // i18n: {} and [] are three empty texts; a preset with its five required keys is written with 14 keys.
  const auto p = parse_indicator_summary_json(item_with(
      R"("i18n":[],"presets":[{"id":"p","indicatorId":"other","nameZh":"n","fileUrl":"u","filename":"f","i18n":{"x":1}}])"));
  // An empty array counts as a present i18n, while null in the item above left it unset.
  ASSERT_TRUE(p.i18n.has_value());
  EXPECT_EQ(*p.i18n, IndicatorI18n{});
  const std::string written = indicator_summary_to_json(p);
  // A present i18n is written with all its texts even when they are empty, and the unknown key x
  // is dropped. The preset's indicatorId need not match the id of the item around it. The searched
  // text runs to the closing brace, so it also pins presets as the last key.
  EXPECT_NE(
      written.find(
          R"("changelog":[],"i18n":{"shortDescription":{"zh":"","en":""},"longDescription":{"zh":"","en":""},"changelogMd":{"zh":"","en":""}},"presets":[{"id":"p","indicatorId":"other","nameZh":"n","nameEn":"","descriptionMd":"","tags":[],"recommendedTimeframe":"","fileUrl":"u","sha256":"","sizeBytes":0,"filename":"f","tier":"free","rating":0.0,"updatedAt":"","i18n":{"shortDescription":{"zh":"","en":""},"longDescription":{"zh":"","en":""},"changelogMd":{"zh":"","en":""}}}]})"),
      std::string::npos)
      << written;
}

TEST(CatalogueRead, PackagesTreeCountsTowardsTheNestingLimit) {
  // The manifest, its list and the item hold three levels; the packages tree may add 124 more.
  auto doc = [](int depth) {
    return R"({"manifestVersion":1,"generatedAt":"","etag":"","indicators":[{"id":"i","slug":"s","nameZh":"n",)"
           R"("version":"1","versionCode":1,"platforms":[],"tier":"free","packages":)" +
           std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
           "}]}";
  };
  // 3 + 124 = 127 levels is the deepest document that reads.
  const Manifest m = parse_manifest_json(doc(124));
  // The writer must not add levels, or a manifest at the limit could no longer be read back.
  EXPECT_EQ(parse_manifest_json(manifest_to_json(m)), m);
  // One level more makes 128 and is refused.
  EXPECT_EQ(failure_of([&] { parse_manifest_json(doc(125)); }), "recursion limit exceeded");
}

// Removes every blank and line break outside JSON strings.
std::string strip_layout(const std::string& pretty) {
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : pretty) {
    if (in_string) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      // Only blanks and line feeds are dropped. A tab or carriage return used as layout would stay
      // and make the comparison with the compact form fail.
      out.push_back(c);
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

TEST(CatalogueForms, FixtureRoundTripsAndBytes) {
  const Manifest m = parse_manifest_json(fixture("manifest_full.input.json"));
  // Must stop the test on failure, because the elements are accessed by index below.
  ASSERT_EQ(m.indicators.size(), 3u);
  // packages is kept as a tree, so members other than the platforms survive reading.
  EXPECT_EQ(m.indicators[0].packages.tree()["extra"]["k"], 8);

  const std::string compact = manifest_to_json(m);
  // Compares bytes, so a change in key order, number format or escaping shows up here even if the
  // text still reads back as an equal record.
  EXPECT_EQ(compact, fixture("manifest_full.compact.json"));
  EXPECT_EQ(parse_manifest_json(compact), m);

  const std::string pretty = manifest_to_pretty_json(m);
  // The pretty and compact forms may differ in layout only: same keys, same order, same values.
  EXPECT_EQ(strip_layout(pretty), compact);
  EXPECT_EQ(manifest_from_text(pretty), m);

  // The etag contains quotes, so the envelope also exercises escaping on the way out and back.
  const ManifestCacheEnvelope env{"2026-12-14T10:00:00+00:00", "W/\"v3\"", true, m};
  const std::string cache = manifest_cache_to_pretty_json(env);
  EXPECT_EQ(cache, fixture("manifest_full.cache.json"));
  EXPECT_EQ(parse_manifest_cache_text(cache), env);

  ASSERT_EQ(m.indicators.size(), 3u);
  // An item written alone must equal its part of the manifest. The part is found by its id, which
  // works because id is the first key, and is cut to the length of the item's own text. If the id
  // is not found, substr throws.
  EXPECT_EQ(indicator_summary_to_json(m.indicators[1]),
            compact.substr(compact.find(R"({"id":"ind-002")"), indicator_summary_to_json(m.indicators[1]).size()));
  EXPECT_EQ(parse_indicator_summary_json(indicator_summary_to_json(m.indicators[0])), m.indicators[0]);
}

// Empty lists are written, not left out, and stay on one line as [] in the pretty form. That form
// indents by two blanks and ends without a line break.
TEST(CatalogueForms, EmptyManifestPrettyLayout) {
  Manifest m;
  m.manifest_version = 1;
  EXPECT_EQ(manifest_to_pretty_json(m),
            "{\n  \"manifestVersion\": 1,\n  \"generatedAt\": \"\",\n  \"etag\": \"\",\n  \"minClientVersion\": \"\",\n"
            "  \"indicators\": [],\n  \"tools\": [],\n  \"mt4Installers\": [],\n  \"announcements\": [],\n"
            "  \"shelves\": []\n}");
  EXPECT_EQ(
      manifest_to_json(m),
      R"({"manifestVersion":1,"generatedAt":"","etag":"","minClientVersion":"","indicators":[],"tools":[],"mt4Installers":[],"announcements":[],"shelves":[]})");
}

TEST(CatalogueForms, NonFiniteRatingsWrittenAsNullAndReadBackFromTheCache) {
  // 1e39 is valid JSON and fits a double, but the largest float is about 3.4e38, so narrowing
  // gives infinity, and negative infinity for the preset.
  auto s = parse_indicator_summary_json(item_with(
      R"("rating":1e39,"presets":[{"id":"p","indicatorId":"i","nameZh":"n","fileUrl":"u","filename":"f","rating":-1e39}])"));
  EXPECT_TRUE(std::isinf(s.rating));
  EXPECT_TRUE(std::isinf(s.presets.at(0).rating));
  const std::string written = indicator_summary_to_json(s);
  // JSON has no infinity or NaN, so null is written. The neighbouring keys tell the two ratings
  // apart: publishDate follows the item's, updatedAt the preset's.
  EXPECT_NE(written.find(R"("tier":"free","rating":null,"publishDate")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("tier":"free","rating":null,"updatedAt")"), std::string::npos) << written;
  // From here the item holds NaN and its preset negative infinity, so both kinds go through the
  // cache.
  s.rating = std::nanf("");

  Manifest m;
  m.indicators.push_back(s);
  const ManifestCacheEnvelope env{"t", "e", false, m};
  const std::string cache = manifest_cache_to_pretty_json(env);
  // The cache reader accepts a null rating, which parse_indicator_summary_json refuses with
  // "expected f32". Without that, a cache written from such a record could not be read again.
  const ManifestCacheEnvelope back = parse_manifest_cache_text(cache);
  EXPECT_TRUE(std::isnan(back.body.indicators.at(0).rating));
  // The infinity comes back as NaN: null does not record which non-finite value it stood for.
  EXPECT_TRUE(std::isnan(back.body.indicators.at(0).presets.at(0).rating));
  // Compares texts because NaN is unequal to itself, so comparing the records would fail even
  // after a correct round trip.
  EXPECT_EQ(manifest_cache_to_pretty_json(back), cache);
}

// signatureVerified may be missing and is then false, but null is an error. In array form it
// cannot be skipped: in ["f","e",body] the body lands in its place and is refused as not a
// boolean. Three elements report length 3, because body at index 3 has no default.
TEST(CacheEnvelope, ReadingRules) {
  const std::string body = manifest_with("");
  // An unknown key after the body is skipped, and white space after the document is allowed; a
  // second document there is not.
  const auto e =
      parse_manifest_cache_text(R"({"fetchedAt":"f","etag":"e","body":)" + body + R"(,"later":{"a":[1]}})" + "\n ");
  EXPECT_FALSE(e.signature_verified);
  EXPECT_EQ(e.fetched_at, "f");
  const struct {
    std::string text;
    std::string message;
  } rows[] = {
      {R"({"fetchedAt":"f","body":)" + body + "}", "missing field `etag`"},
      {R"({"fetchedAt":"f"})", "missing field `etag`"},
      {R"({"fetchedAt":"f","etag":"e","signatureVerified":null,"body":)" + body + "}",
       "invalid type: null, expected a boolean"},
      {R"({"fetchedAt":"f","etag":"e","body":)" + body + "} {}", "trailing characters"},
      {R"(["f","e",true])", "invalid length 3, expected struct ManifestCacheEnvelope with 4 elements"},
      {R"(["f","e",)" + body + "]", "invalid type: map, expected a boolean"},
      {"[]", "invalid length 0, expected struct ManifestCacheEnvelope with 4 elements"},
      {"null", "invalid type: null, expected struct ManifestCacheEnvelope"},
      {R"({"fetchedAt":"f","etag":"e","body":)" + body + R"(,"etag":"x"})", "duplicate field `etag`"},
  };
  for (const auto& r : rows) EXPECT_EQ(failure_of([&] { parse_manifest_cache_text(r.text); }), r.message) << r.text;
}

}  // namespace
