/*
 * Pins down the record reader and writer by exact texts: the values read, the full wording and
 * position of failures, and the bytes written. The sample structs in rt carry schemas that drive
 * both directions, so one table decides how a struct is read from an object, from an array or from
 * a parsed value, and how it is written. Failures arrive as RecordError, and small helpers turn
 * them into strings so that tables of inputs can be compared in one line. The writer tests check
 * direct output, output handed on in pieces, and reading back what was written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manifest/enums.hpp"
#include "record/record.hpp"

using namespace zrv;
using record::RecordError;

namespace rt {

struct Text2 {
  std::string zh;
  std::string en;
  bool operator==(const Text2&) const = default;
};
// The unnamed Tag parameter carries no data into the function; its type alone picks the overload
// for Text2. The local static is built on the first call and shared by reference from then on.
const record::Schema& record_schema(record::Tag<Text2>) {
  static const record::Schema s{"Text2", {record::defaulted<&Text2::zh>("zh"), record::defaulted<&Text2::en>("en")}};
  return s;
}

// Eight keys: two required, defaults, one optional, a nested record.
struct Entry {
  Platform platform = Platform::MT4;
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  // Unlike the defaulted members, this one tells "absent" from "empty": null or a missing key
  // gives nullopt, while "" is a value and is written out.
  std::optional<std::string> note;
  Text2 text;
  ItemTier tier = ItemTier::Free;
  bool operator==(const Entry&) const = default;
};
const record::Schema& record_schema(record::Tag<Entry>) {
  // Row order is part of the format: it is the order of array elements, of written keys and of the
  // search for a missing required key. In the array ["MT4","a"], rows 2 to 4 take defaults and row
  // 5, the note, cannot, hence "invalid length 5"; ["MT4"] already stops at row 1. The name and
  // the row count appear in messages too, so adding a row changes expected texts below.
  static const record::Schema s{"Entry",
                                {
                                    record::required<&Entry::platform>("platform"),
                                    record::required<&Entry::name>("name"),
                                    record::defaulted<&Entry::size>("size"),
                                    record::defaulted<&Entry::count>("count"),
                                    record::defaulted<&Entry::tags>("tags"),
                                    record::optional<&Entry::note>("note"),
                                    record::defaulted<&Entry::text>("text"),
                                    record::defaulted<&Entry::tier>("tier"),
                                }};
  return s;
}

// Every scalar kind, a list of records and a raw value.
struct Wide {
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::optional<std::uint32_t> min_build;
  std::vector<Entry> entries;
  nlohmann::json raw;
  ToolType type = ToolType::Builtin;
  // Floating members compare by value, so a Wide holding a NaN is not equal even to itself. Tests
  // that compare whole records need to keep NaN out of f32, f64 and raw.
  bool operator==(const Wide&) const = default;
};
const record::Schema& record_schema(record::Tag<Wide>) {
  // The key "minBuild" differs from its member name, so messages and texts use the key. Its row is
  // optional_default where Entry's note is optional: an array that ends before it is still
  // accepted, and the member stays without a value.
  static const record::Schema s{"Wide",
                                {
                                    record::defaulted<&Wide::i32>("i32"),
                                    record::defaulted<&Wide::i64>("i64"),
                                    record::defaulted<&Wide::f32>("f32"),
                                    record::defaulted<&Wide::f64>("f64"),
                                    record::optional_default<&Wide::min_build>("minBuild"),
                                    record::defaulted<&Wide::entries>("entries"),
                                    record::defaulted<&Wide::raw>("raw"),
                                    record::defaulted<&Wide::type>("type"),
                                }};
  return s;
}

}  // namespace rt

namespace {

// "OK" or the reader's full message.
template <class T>
std::string outcome(std::string_view text) {
  // Catching just RecordError means that an exception of another type is not turned into text: it
  // reaches the test framework and fails the test.
  try {
    (void)record::read_text<T>(text);
    return "OK";
  } catch (const RecordError& e) {
    return e.what();
  }
}
template <class T>
std::string value_outcome(const nlohmann::json& v) {
  // A parsed value has no lines or columns left, so what() here is compared without a position
  // suffix.
  try {
    (void)record::read_value<T>(v);
    return "OK";
  } catch (const RecordError& e) {
    return e.what();
  }
}

// Message without the position suffix.
template <class T>
std::string message(std::string_view text) {
  // Used where the rule matters and the column would only be a distraction, such as inputs a
  // million characters long.
  try {
    (void)record::read_text<T>(text);
    return "OK";
  } catch (const RecordError& e) {
    return e.message();
  }
}

TEST(RecordReader, ObjectFormAndDefaults) {
  // The unlisted key "x" holds nested data, so this also shows that a skipped value is passed over
  // whole and that reading goes on correctly after it.
  auto e = record::read_text<rt::Entry>(R"({"platform":"MT5","name":"n","x":{"deep":[1,{"a":null}]}})");
  EXPECT_EQ(e.platform, Platform::MT5);
  EXPECT_EQ(e.name, "n");
  EXPECT_EQ(e.size, 0u);
  EXPECT_TRUE(e.tags.empty());
  EXPECT_FALSE(e.note.has_value());
  EXPECT_EQ(e.text, rt::Text2{});
  EXPECT_EQ(e.tier, ItemTier::Free);

  // Covers the edges of acceptance: white space on both sides, keys out of table order, the
  // largest u64 and u32, null for an optional, a nested record with one key left out, and an
  // enumeration written as an object whose single key is the variant and whose value is null.
  auto full = record::read_text<rt::Entry>(
      " {\"name\":\"n\",\"platform\":\"MT4\",\"size\":18446744073709551615,\"count\":4294967295,\"tags\":[\"a\",\"b\"],"
      "\"note\":null,\"text\":{\"zh\":\"中\"},\"tier\":{\"vip\":null}} \r\n\t");
  EXPECT_EQ(full.size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(full.count, 4294967295u);
  EXPECT_EQ(full.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(full.note.has_value());
  EXPECT_EQ(full.text.zh, "中");
  EXPECT_EQ(full.tier, ItemTier::Vip);
}

TEST(RecordReader, MessagesOfTheRules) {
  // Integer failures fall into two groups. 4294967296 fits u64 but not u32, so it is an "invalid
  // value" of the right type. 18446744073709551616 is one past the largest u64, so it becomes a
  // floating point number and the type is wrong. The same happens to -0, because an integer cannot
  // keep its sign.
  struct Row {
    std::string text;
    std::string want;  // full what()
  };
  const Row rows[] = {
      // Duplicate fields fail, even with equal values; reported when the key has been read.
      {R"({"platform":"MT4","name":"a","name":"a"})", "duplicate field `name` at line 1 column 35"},
      // The first missing required key in table order.
      {R"({})", "missing field `platform` at line 1 column 2"},
      {"{\"platform\":\"MT4\"\n}", "missing field `name` at line 2 column 1"},
      // Enumerations.
      {R"({"platform":"mt4","name":"a"})", "unknown variant `mt4`, expected `MT4` or `MT5` at line 1 column 17"},
      {R"({"platform":" MT4","name":"a"})", "unknown variant ` MT4`, expected `MT4` or `MT5` at line 1 column 18"},
      {R"({"platform":"MT4 ","name":"a"})", "unknown variant `MT4 `, expected `MT4` or `MT5` at line 1 column 18"},
      {R"({"platform":{"MT5":1},"name":"a"})", "invalid type: integer `1`, expected unit at line 1 column 20"},
      {R"({"platform":null,"name":"a"})", "expected value at line 1 column 13"},
      {R"({"platform":"MT4","name":"a","tier":"gold"})",
       "unknown variant `gold`, expected one of `free`, `pro`, `vip` at line 1 column 42"},
      // Null only where optional.
      {R"({"platform":"MT4","name":null})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"platform":"MT4","name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"platform":"MT4","name":"a","text":null})", "invalid type: null, expected struct Text2 at line 1 column 40"},
      // Integers.
      {R"({"platform":"MT4","name":"a","size":12.0})",
       "invalid type: floating point `12.0`, expected u64 at line 1 column 40"},
      {R"({"platform":"MT4","name":"a","size":"12"})", "invalid type: string \"12\", expected u64 at line 1 column 40"},
      {R"({"platform":"MT4","name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {R"({"platform":"MT4","name":"a","size":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 38"},
      {R"({"platform":"MT4","name":"a","size":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 39"},
      {R"({"platform":"MT4","name":"a","size":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 56"},
      {R"({"platform":"MT4","name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"platform":"MT4","name":"a","count":true})",
       "invalid type: boolean `true`, expected u32 at line 1 column 41"},
      // Trailing characters and the byte-order mark.
      {R"({"platform":"MT4","name":"a"} x)", "trailing characters at line 1 column 31"},
      {"\xEF\xBB\xBF{\"platform\":\"MT4\",\"name\":\"a\"}", "expected value at line 1 column 1"},
      // A bad element fails the whole document.
      {R"({"platform":"MT4","name":"a","tags":["x",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 42"},
      // Positional form: defaults after the cut take their values; the strict optional "note" fails.
      {R"(["MT4","a"])", "invalid length 5, expected struct Entry with 8 elements at line 1 column 11"},
      {R"(["MT4","a",0,0,[],null,{},"pro","more"])", "trailing characters at line 1 column 33"},
      {R"(["MT4"])", "invalid length 1, expected struct Entry with 8 elements at line 1 column 7"},
      // Unlisted keys must still be well-formed.
      {R"({"platform":"MT4","name":"a","x":[1,}]})", "expected value at line 1 column 37"},
      {R"({"platform":"MT4","name":"a","x":{"k" 1}})", "expected `:` at line 1 column 39"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"platform":"MT4","name":"a",})", "trailing comma at line 1 column 30"},
      {R"({"platform":"MT4" "name":"a"})", "expected `,` or `}` at line 1 column 19"},
      {R"({"platform":"MT4","name"})", "expected `:` at line 1 column 25"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"platform":"MT4","name":"a)", "EOF while parsing a string at line 1 column 27"},
      {R"({"platform":"MT4","name":"a")", "EOF while parsing an object at line 1 column 28"},
      {R"({"platform":"MT4","name":"a","tags":["x")", "EOF while parsing a list at line 1 column 40"},
      {R"({"platform":"MT4","name":"a","tags":["x",]})", "trailing comma at line 1 column 42"},
      {R"({"platform":"MT4","name":"a","tags":["x" "y"]})", "expected `,` or `]` at line 1 column 42"},
      {R"({"platform":"MT4","name":"\q"})", "invalid escape at line 1 column 28"},
      {R"({"platform":"MT4","name":"\ud800"})", "unexpected end of hex escape at line 1 column 33"},
      {R"({"platform":"MT4","name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 32"},
      {R"({"platform":"MT4","name":"\u12"})", "invalid escape at line 1 column 31"},
      {"{\"platform\":\"MT4\",\"name\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 28"},
      {"{\"platform\":\"MT4\",\"name\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 27"},
      {"{\"platform\":\"MT4\",\"name\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 27"},
      {R"({"platform":"MT4","name":tru})", "expected ident at line 1 column 29"},
      {R"({"platform":"MT4","name":"a","size":01})", "invalid number at line 1 column 38"},
      {R"({"platform":"MT4","name":"a","size":1.})", "invalid number at line 1 column 39"},
      {R"({"platform":"MT4","name":"a","size":1e400})", "number out of range at line 1 column 41"},
      {R"({"platform":"MT4","name":"a","size":-})", "invalid number at line 1 column 38"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome<rt::Entry>(r.text), r.want) << r.text;
}

TEST(RecordReader, PositionalFormReadsLikeObjectForm) {
  // The nested record may be an array too, independently of the form of the record around it:
  // ["z","e"] fills zh and en in the order of Text2's table.
  auto a = record::read_text<rt::Entry>(R"(["MT5","a",7,8,["t"],"n",["z","e"],"pro"])");
  auto b = record::read_text<rt::Entry>(
      R"({"platform":"MT5","name":"a","size":7,"count":8,"tags":["t"],"note":"n","text":{"zh":"z","en":"e"},"tier":"pro"})");
  EXPECT_EQ(a, b);
  // Only defaults after the cut: they take their empty values.
  auto w = record::read_text<rt::Wide>(R"([1,-2])");
  EXPECT_EQ(w.i32, 1);
  EXPECT_EQ(w.i64, -2);
  EXPECT_FALSE(w.min_build.has_value());
  EXPECT_TRUE(w.raw.is_null());
}

TEST(RecordReader, StringsWithEscapesBeforeTheirEnd) {
  // The reader sizes a string by its closing quote: an escaped quote or backslash before it must not
  // be taken for it.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"("plain")", "plain"},
           {R"("a\"b")", "a\"b"},
           {R"("a\\")", "a\\"},
           {R"("a\\\"b\\\\")", "a\\\"b\\\\"},
           {R"("\u4e2d\u6587\ud83d\ude00")", "中文😀"},
           {R"("")", ""},
       }) {
    EXPECT_EQ(record::read_text<std::string>(text), want) << text;
  }
  // The single backslash escapes the last quote, so the string has no closing quote and the input
  // ends inside it.
  EXPECT_EQ(message<std::string>(R"("a\")"), "EOF while parsing a string");
}

TEST(RecordReader, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The record's own object takes one level: 126 more arrays keep 127 open, 127 more keep 128.
  EXPECT_EQ(outcome<rt::Wide>(R"({"raw":)" + nested(126) + "}"), "OK");
  EXPECT_EQ(message<rt::Wide>(R"({"raw":)" + nested(127) + "}"), "recursion limit exceeded");
  // The opening text {"raw": is 7 characters and the 127th bracket is the one that goes too deep,
  // so the column is 7 + 127 = 134. The failure comes on opening, before a closing bracket is
  // seen.
  EXPECT_EQ(outcome<rt::Wide>(R"({"raw":)" + nested(127) + "}"), "recursion limit exceeded at line 1 column 134");
  // Lists of records count too.
  std::string deep_entries = R"({"entries":[{"platform":"MT4","name":"a","text":{}}]})";
  EXPECT_EQ(outcome<rt::Wide>(deep_entries), "OK");
  // Unlisted keys are skipped at any depth, without recursion.
  EXPECT_EQ(outcome<rt::Wide>(R"({"skip":)" + nested(200) + "}"), "OK");
  // A skip that called itself for each level would exhaust the stack at this depth; 200 levels
  // alone would only show that the limit of 128 does not apply.
  EXPECT_EQ(outcome<rt::Wide>(R"({"skip":)" + nested(1000000) + "}"), "OK");
  // Skipped content is still checked: after the last open bracket the brace is neither a value nor
  // the end of a list.
  EXPECT_EQ(message<rt::Wide>(R"({"skip":)" + std::string(1000000, '[') + "}"), "expected value");
}

TEST(RecordReader, AllKindsAndRawValues) {
  // Each integer sits at the lowest value of its type. 1e39 is above the largest float but within
  // double, so it is read as infinity instead of failing; 1e400, beyond double, is the "number out
  // of range" case of the message table.
  auto w = record::read_text<rt::Wide>(
      R"({"i32":-2147483648,"i64":-9223372036854775808,"f32":1e39,"f64":-0.5,"minBuild":null,)"
      R"("raw":{"b":[1,-1,1.5,-0,"s",null,true],"a":{"z":1,"z":2}},"type":"external_url"})");
  EXPECT_EQ(w.i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(w.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::isinf(w.f32));
  EXPECT_EQ(w.f64, -0.5);
  EXPECT_FALSE(w.min_build.has_value());
  EXPECT_EQ(w.type, ToolType::ExternalUrl);
  EXPECT_EQ(w.raw["a"]["z"], 2);  // a repeated key keeps its last value
  EXPECT_TRUE(w.raw["b"][0].is_number_unsigned());
  // is_number_integer() is also true for unsigned numbers, so this line alone does not show that
  // -1 was kept as signed.
  EXPECT_TRUE(w.raw["b"][1].is_number_integer());
  EXPECT_TRUE(w.raw["b"][3].is_number_float());
  // The keys come out as a then b although they were read as b then a: nlohmann::json keeps object
  // keys sorted. The sign of -0 survives because it was kept as floating point.
  EXPECT_EQ(record::write_compact(w.raw), R"({"a":{"z":2},"b":[1,-1,1.5,-0.0,"s",null,true]})");

  EXPECT_EQ(message<rt::Wide>(R"({"i32":2147483648})"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(message<rt::Wide>(R"({"f32":null})"), "invalid type: null, expected f32");
  EXPECT_EQ(message<rt::Wide>(R"({"f64":"1"})"), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(record::read_text<rt::Wide>(R"({"f32":3})").f32, 3.0f);
  EXPECT_EQ(record::read_text<rt::Wide>(R"({"minBuild":1234})").min_build, 1234u);
  // The texts of the enumeration are matched exactly, and the name of the C++ enumerator is not
  // one of them.
  EXPECT_EQ(message<rt::Wide>(R"({"type":"Builtin"})"),
            "unknown variant `Builtin`, expected `builtin` or `external_url`");
}

// A reader that hands on what it has read: the parts it hands on are overwritten here, as a text whose
// pages went back to the system is lost, and it must read what a whole text gives, and fail with the
// same line and column, however often it hands on.
TEST(RecordReader, ATextHandedOnBehindTheReaderReadsAndFailsAsAWholeOne) {
  // The text has many lines and mixes escapes, nested lists and multi-byte characters, so that the
  // points where parts are handed on fall in varied places.
  std::string text = "{\n  \"i32\": 7,\n  \"raw\": {\"b\": [1, [2, 3], \"s\"]},\n  \"entries\": [\n";
  for (int i = 0; i < 40; ++i) {
    text += std::string(i ? ",\n" : "") + "    {\"platform\": \"MT5\", \"name\": \"item\\n" + std::to_string(i) +
            "\", \"tags\": [\"a\", \"b\\u00e9\"],\n     \"text\": {\"zh\": \"中文\", \"en\": \"x\"}}";
  }
  text += "\n  ],\n  \"type\": \"external_url\"\n}\n";
  const rt::Wide whole = record::read_text<rt::Wide>(text);
  ASSERT_EQ(whole.entries.size(), 40u);
  ASSERT_EQ(whole.entries[39].name, "item\n39");

  // The same text with the name of the last entry null: a failure on a late line.
  std::string failing = text;
  // The search uses the escaped spelling, backslash and n, because it looks at the JSON text and
  // not at the name that was read. rfind takes the last entry, which puts the failure after most
  // of the text has been handed on.
  const std::size_t last = failing.rfind("\"item\\n39\"");
  failing.replace(last, std::string_view("\"item\\n39\"").size(), "null");
  const std::string whole_failure = outcome<rt::Wide>(failing);
  ASSERT_NE(whole_failure, "OK");

  // Step 1 hands on as eagerly as the reader can, the middle steps now and then, and a step twice
  // the size of the text never reaches its threshold.
  for (const std::size_t step : {std::size_t{1}, std::size_t{100}, std::size_t{1000}, text.size() * 2}) {
    SCOPED_TRACE("step " + std::to_string(step));
    // The input is taken by value because it is destroyed while being read; text and failing must
    // stay whole for the next step. A RecordError passes through to the caller.
    const auto read_lost = [step](std::string input) {
      std::size_t handed_on = 0;
      const auto lose = [&input, &handed_on](std::string_view part) {
        // Each part follows the one before, and is the reader's own text.
        EXPECT_EQ(part.data(), input.data() + handed_on);
        // Newlines are overwritten as well, so a reader that counted lines again from the start
        // would report too small a line number. The fill keeps the string's size, so its buffer
        // does not move under the reader.
        std::fill_n(input.data() + handed_on, part.size(), '#');
        handed_on += part.size();
      };
      auto result = record::read_bytes_releasing<rt::Wide>(input, lose, step);
      return std::pair{std::move(result), handed_on};
    };
    const auto [read, handed_on] = read_lost(text);
    EXPECT_EQ(read, whole);
    if (step == 1) {
      // Guards against a reader that passes by hardly handing anything on: with the smallest step
      // more than three quarters of the text must have gone.
      EXPECT_GT(handed_on, text.size() * 3 / 4);
    }
    if (step > text.size()) {
      EXPECT_EQ(handed_on, 0u);
    }
    try {
      (void)read_lost(failing);
      ADD_FAILURE() << "read a null name";
    } catch (const RecordError& e) {
      EXPECT_EQ(e.what(), whole_failure);
    }
  }
}

TEST(RecordReader, ValueForm) {
  using nlohmann::json;
  auto v = json::parse(R"({"platform":"MT5","name":"a","tier":{"pro":null},"extra":[1]})");
  auto e = record::read_value<rt::Entry>(v);
  EXPECT_EQ(e.platform, Platform::MT5);
  EXPECT_EQ(e.tier, ItemTier::Pro);
  EXPECT_EQ(value_outcome<rt::Entry>(json::parse(R"({"platform":"MT4"})")), "missing field `name`");
  EXPECT_EQ(value_outcome<rt::Entry>(json::parse(R"(["MT4"])")),
            "invalid length 1, expected struct Entry with 8 elements");
  // A value knows its length beforehand, so nine elements for eight rows are reported as a length.
  // The text reader meets the same surplus as "trailing characters".
  EXPECT_EQ(value_outcome<rt::Entry>(json::parse(R"(["MT4","a",0,0,[],null,{},"pro",1])")),
            "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(value_outcome<rt::Entry>(json(nullptr)), "invalid type: null, expected struct Entry");
  EXPECT_EQ(value_outcome<rt::Entry>(json::parse(R"({"platform":"MT4","name":"a","size":-1})")),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_outcome<rt::Entry>(json::parse(R"({"platform":"MT4","name":"a","size":1.0})")),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(value_outcome<rt::Entry>(json::parse(R"({"platform":"MT6","name":"a"})")),
            "unknown variant `MT6`, expected `MT4` or `MT5`");
}

// A member's text as written, and the same member a parser keeps.
TEST(RecordReader, MemberText) {
  struct Case {
    const char* text;
    std::optional<std::string_view> data;
  } cases[] = {
      {R"({"data":{"z":1,"a":1e2}})", R"({"z":1,"a":1e2})"},
      {" {\"kind\":\"a\",\n \"data\" :\t[ 1 , 2 ]\r\n} ", "[ 1 , 2 ]"},
      {R"({"data":1,"data":"last"})", R"("last")"},
      {R"({"d\u0061ta":-0.0})", "-0.0"},
      {R"({"x":{"data":1}})", std::nullopt},
      {R"({"data":1,})", std::nullopt},
      {R"({"data":1} x)", std::nullopt},
      {R"(["data",1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record::member_text(c.text, "data"), c.data) << c.text;
    if (c.data) {
      EXPECT_EQ(nlohmann::json::parse(c.text)["data"], nlohmann::json::parse(*c.data)) << c.text;
    }
  }
}

TEST(RecordWriter, CompactAndPrettyForms) {
  rt::Entry e;
  e.platform = Platform::MT5;
  e.name = "指标 \"q\"";
  e.tags = {"a", "b"};
  e.tier = ItemTier::Vip;
  // The note has no value here, so its key is left out, while empty strings and zeros are written.
  EXPECT_EQ(
      record::write_compact(e),
      R"({"platform":"MT5","name":"指标 \"q\"","size":0,"count":0,"tags":["a","b"],"text":{"zh":"","en":""},"tier":"vip"})");
  e.tags.clear();
  e.note = "n";
  // Empty containers stay on one line even in the pretty form, and no newline follows the last
  // brace.
  EXPECT_EQ(record::write_pretty(e),
            "{\n"
            "  \"platform\": \"MT5\",\n"
            "  \"name\": \"指标 \\\"q\\\"\",\n"
            "  \"size\": 0,\n"
            "  \"count\": 0,\n"
            "  \"tags\": [],\n"
            "  \"note\": \"n\",\n"
            "  \"text\": {\n"
            "    \"zh\": \"\",\n"
            "    \"en\": \"\"\n"
            "  },\n"
            "  \"tier\": \"vip\"\n"
            "}");
  rt::Wide w;
  w.raw = nlohmann::json::parse(R"({"b":[],"a":{}, "c":[1,{"y":1,"x":2}]})");
  EXPECT_EQ(record::write_pretty(w.raw),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"x\": 2,\n      \"y\": 1\n    }\n  ]\n}");
}

TEST(RecordWriter, RoundTrip) {
  rt::Wide w;
  w.i32 = -5;
  w.i64 = std::numeric_limits<std::int64_t>::max();
  w.f32 = 4.7f;
  w.f64 = 0.1;
  // Zero and the empty note below are values, not absence; a writer that left them out as defaults
  // would read back as nullopt and break the equality.
  w.min_build = 0;
  rt::Entry e;
  e.name = "x\n\t\x01";
  e.note = "";
  e.text.en = "en";
  // The second entry has an empty name. Required means that the key must be present, not that its
  // value is non-empty, and the writer puts it out, so the entry reads back.
  w.entries = {e, rt::Entry{}};
  w.raw = nlohmann::json::parse(R"({"k":[1.25,-3,null]})");
  w.type = ToolType::ExternalUrl;
  EXPECT_EQ(record::read_text<rt::Wide>(record::write_compact(w)), w);
  EXPECT_EQ(record::read_text<rt::Wide>(record::write_pretty(w)), w);
  EXPECT_EQ(record::read_bytes<rt::Wide>(record::write_pretty(w)), w);
}

TEST(RecordWriter, OnePassGivesThePrettyTextInPiecesAndTheCompactTextOfAValue) {
  rt::Wide w;
  w.f32 = 4.7f;
  w.raw = nlohmann::json::parse(R"({"b":[],"a":{"k":"v\"w"},"c":[1,{"y":1,"x":2}]})");
  rt::Entry e;
  e.name = "指标 \"q\"\n";
  e.tags = {"a", "b"};
  w.entries = {e, rt::Entry{}};
  // The document: the record as a member of an object, with a member after it.
  auto write = [&](record::JsonWriter& out, std::string* compact) {
    out.begin_object();
    out.key("inner");
    // Copying starts after the key and stops before the next one, so the compact copy holds the
    // record alone while the pretty text goes on around it.
    out.copy_compact_to(compact);
    record::write_value(out, w);
    out.copy_compact_to(nullptr);
    out.key("after");
    out.boolean(true);
    out.end_object();
  };
  record::JsonWriter whole(true);
  write(whole, nullptr);
  ASSERT_NE(whole.str().find("\"name\": \"指标 \\\"q\\\"\\n\""), std::string::npos) << whole.str();
  // Small pieces, so that the text is handed on many times, inside values and between them.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    std::string spilled, compact;
    record::JsonWriter out(true, 0);
    // The piece is appended inside the callback, so nothing depends on how long the view stays
    // valid.
    out.spill_to([&](std::string_view piece) { spilled += piece; }, chunk);
    write(out, &compact);
    // The remainder shorter than a chunk is still held by the writer, so the comparison needs this
    // call first. Afterwards str() is empty, since everything has been handed on.
    out.flush();
    EXPECT_EQ(spilled, whole.str()) << chunk;
    EXPECT_EQ(compact, record::write_compact(w)) << chunk;
    EXPECT_TRUE(out.str().empty());
  }
}

TEST(RecordWriter, AValueKeptAsCompactTextIsWrittenAsItsTree) {
  // Several strings and keys contain quotes, colons, commas and brackets. Laying out kept text
  // again must not take these for structure, nor end a string at an escaped quote.
  const char* const values[] = {
      R"({"b":[],"a":{},"c":[1,{"y":-1,"x":2.5}],"d":[[],[{}],[[null]]],"e":{"f":{"g":{}}}})",
      R"({"k\"ey:":"v\\","s":["a\\\"]:,}{[","\\",""],"t":"x\ny\u0001","u":true,"v":false})",
      R"([-0.0,1e300,18446744073709551615,-9223372036854775808,0.1,"中文"])",
      R"({"z":1,"z":2})",
      "[]",
      "{}",
      "null",
      "7",
      R"("text")",
  };
  for (const char* text : values) {
    const nlohmann::json tree = nlohmann::json::parse(text);
    const record::CompactJson kept(tree);
    EXPECT_EQ(kept.text(), record::write_compact(tree)) << text;
    EXPECT_EQ(kept.tree(), tree) << text;
    EXPECT_EQ(record::write_compact(kept), record::write_compact(tree)) << text;
    // As a member between two others, in one pass that also copies the compact form of the object.
    const auto document = [](record::JsonWriter& w, const auto& value, std::string* compact) {
      // Copying begins before the object opens here, so the compact copy covers the object with
      // both neighbours and shows that separators around the kept value are right.
      w.copy_compact_to(compact);
      w.begin_object();
      w.key("before");
      w.u64(1);
      w.key("value");
      record::write_value(w, value);
      w.key("after");
      w.begin_array();
      w.end_array();
      w.end_object();
    };
    record::JsonWriter from_tree(true), from_text(true);
    std::string compact_of_tree, compact_of_text;
    document(from_tree, tree, &compact_of_tree);
    document(from_text, kept, &compact_of_text);
    EXPECT_EQ(from_text.str(), from_tree.str()) << text;
    EXPECT_EQ(compact_of_text, compact_of_tree) << text;
  }
  EXPECT_EQ(record::CompactJson().text(), "null");
  // Reading normalises: white space goes and the keys are sorted, so the kept text is not the
  // source spelling.
  EXPECT_EQ(record::read_text<record::CompactJson>(R"( {"b" : [1, 2], "a":"x"} )").text(), R"({"a":"x","b":[1,2]})");
}

TEST(RecordWriter, Escaping) {
  std::string out;
  record::append_escaped(out, std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f中"));
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f中\"");
  out.clear();
  // The length is given because a string built from the literal alone would end at the zero byte.
  record::append_escaped(out, std::string("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

TEST(RecordWriter, NumberLayout) {
  struct F32 {
    float v;
    const char* want;
  };
  // Floats use plain digits from 1e-6 up to 1e12 in these rows and an exponent at 1e-7 and 1e13.
  // Whole numbers keep ".0", so they still read as floating point.
  const F32 f32_rows[] = {
      {5, "5.0"},
      {4.5f, "4.5"},
      {4.7f, "4.7"},
      {-2.5f, "-2.5"},
      {0.001f, "0.001"},
      {1e-6f, "0.000001"},
      {0.0000015f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& r : f32_rows) EXPECT_EQ(record::format_f32(r.v), r.want) << r.want;
  struct F64 {
    double v;
    const char* want;
  };
  // The switch to an exponent lies elsewhere for doubles: 1e-5 and 1e15 are plain, 1e-6 and 1e16
  // are not. The two tables therefore cannot be merged.
  const F64 f64_rows[] = {
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {0.1, "0.1"},
      {12, "12.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e300, "1e+300"},
      {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& r : f64_rows) EXPECT_EQ(record::format_f64(r.v), r.want) << r.want;
  rt::Wide w;
  w.f32 = 3;
  w.f64 = std::numeric_limits<double>::infinity();
  // An infinite number is written as null, which the reader refuses for f32, so non-finite numbers
  // do not make the round trip. The empty min_build loses its key, but a null raw value is
  // written.
  EXPECT_EQ(record::write_compact(w),
            R"({"i32":0,"i64":0,"f32":3.0,"f64":null,"entries":[],"raw":null,"type":"builtin"})");
}

TEST(Enums, Texts) {
  EXPECT_EQ(to_text(Platform::MT4), "MT4");
  EXPECT_EQ(to_text(ItemTier::Vip), "vip");
  EXPECT_EQ(to_text(ToolType::ExternalUrl), "external_url");
  EXPECT_EQ(platform_from_text("MT5"), Platform::MT5);
  // Matching is case-sensitive, and an unknown text gives an empty optional here, not the
  // RecordError that reading a record raises.
  EXPECT_FALSE(platform_from_text("mt5").has_value());
  EXPECT_EQ(item_tier_from_text("pro"), ItemTier::Pro);
  EXPECT_LT(Platform::MT4, Platform::MT5);
  EXPECT_EQ(record::read_text<Platform>(R"({"MT5":null})"), Platform::MT5);
  EXPECT_EQ(record::write_compact(std::vector<Platform>{Platform::MT5, Platform::MT4}), R"(["MT5","MT4"])");
}

}  // namespace
