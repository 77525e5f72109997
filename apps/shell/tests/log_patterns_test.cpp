/*
 * Tests for a table of log line patterns: a built-in list is merged with an optional JSON file
 * from a data folder, compiled to regular expressions and searched for in log lines. The first
 * tests load a table through a temporary folder and look at its order, its records and the
 * warnings logged on the way. Later ones feed lines, hints and file names straight to the
 * matching, hint expansion and timestamp functions. The last group runs the list command through
 * the dispatcher, with LOCALAPPDATA pointing at a temporary folder, and checks the JSON reply.
 * Several tests index the table by position, so the built-in order is part of what they check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "core/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "log_patterns/log_patterns.hpp"
#include "support/log_capture.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace zrv;
using zrv::test::LogCapture;
using zrv::test::TempDir;

namespace {

// Order counts here: the tests compare the whole list and also use fixed slots, such as 0 for
// cannot_open_file and 8 for requote. A new built-in entry also shifts the sizes of 19 to 22
// expected further down.
const std::vector<std::string> kBuiltinIds = {"cannot_open_file",
                                              "dll_imports_not_allowed",
                                              "expert_removed",
                                              "trading_disabled",
                                              "invalid_stops",
                                              "not_enough_money",
                                              "trade_context_busy",
                                              "off_quotes",
                                              "requote",
                                              "no_connection",
                                              "array_out_of_range",
                                              "zero_divide",
                                              "function_not_allowed",
                                              "indicator_too_slow",
                                              "experts_disabled",
                                              "login_failed",
                                              "ex4_compile_incompatible",
                                              "server_disconnected",
                                              "trade_timeout",
                                              "file_write_error"};

// Keeps table order, so comparing the result with kBuiltinIds checks membership, order and absence
// of extras at once.
std::vector<std::string> ids(const std::vector<CompiledLogPattern>& t) {
  std::vector<std::string> out;
  for (const auto& e : t) out.push_back(e.pattern.id);
  return out;
}

// The temporary folder object ends with this call, so the file has to be read in full before the
// table is returned.
std::vector<CompiledLogPattern> load_with_user_file(const std::string& content) {
  TempDir dir;
  zrv::test::write_file(dir / "log-patterns.json", content);
  return load_log_patterns_from(dir.path());
}

// Returns a reference into the given table, which must outlive it; pass a named vector if the
// result is kept. A missing id throws, so the test fails with that id instead of dereferencing
// end().
const CompiledLogPattern& by_id(const std::vector<CompiledLogPattern>& t, const std::string& id) {
  auto it = std::find_if(t.begin(), t.end(), [&](const auto& e) { return e.pattern.id == id; });
  if (it == t.end()) throw std::runtime_error("no entry " + id);
  return *it;
}

TEST(LogPatternTable, BuiltinTableWithoutUserFile) {
  // Exact byte length of the embedded text: any edit that changes its length, even in a hint,
  // needs this number updated.
  EXPECT_EQ(builtin_pattern_file_text().size(), 9118u);
  const PatternFile f = read_pattern_file(builtin_pattern_file_text());
  EXPECT_EQ(f.schema_version, 1u);
  EXPECT_EQ(f.generated_at, "2026-05-02T00:00:00Z");

  TempDir empty_data_dir;
  // Two ways of having no user file, no folder at all and a folder without the file, must give the
  // same table.
  for (const auto& table : {load_log_patterns_from(std::nullopt), load_log_patterns_from(empty_data_dir.path())}) {
    ASSERT_EQ(ids(table), kBuiltinIds);
    int error = 0, warn = 0, info = 0, with_action = 0;
    for (const auto& e : table) {
      // Each comparison adds 0 or 1. The expected totals 13 + 6 + 1 equal the 20 entries, so no
      // entry may carry a fourth severity.
      error += e.pattern.severity == "error";
      warn += e.pattern.severity == "warn";
      info += e.pattern.severity == "info";
      if (e.pattern.action) {
        ++with_action;
        EXPECT_EQ(*e.pattern.action, (LogPatternAction{"open_mql_files", std::nullopt, "MQL4/Files"}));
      }
      // The case-insensitive flag goes into the compiled expression only; the stored pattern text
      // stays as written.
      EXPECT_EQ(e.regex->pattern(), "(?i)" + e.pattern.pattern);
    }
    EXPECT_EQ(error, 13);
    EXPECT_EQ(warn, 6);
    EXPECT_EQ(info, 1);
    EXPECT_EQ(with_action, 2);
  }
  const auto table = load_log_patterns_from(std::nullopt);
  EXPECT_EQ(by_id(table, "dll_imports_not_allowed").pattern.hint_en,
            "DLL imports are disabled. In MT4: Tools → Options → Expert Advisors → tick \"Allow DLL imports\" and "
            "reload the EA.");
}

TEST(LogPatternTable, UserFileMerges) {
  {
    // The capture starts before the load so that it sees any warning. An empty object is a valid
    // file: every top-level key may be absent, and nothing is logged.
    LogCapture log;
    auto t = load_with_user_file("{}");
    EXPECT_EQ(ids(t), kBuiltinIds);
    EXPECT_EQ(log.text(), "");
  }
  {
    // A user record with a built-in id takes over that slot, so requote stays at index 8. It
    // replaces the record whole rather than field by field: category and hintZh come out empty
    // although the built-in entry has both.
    auto t =
        load_with_user_file(R"({"patterns":[{"id":"requote","pattern":"re-?quote","severity":"warn","hintEn":"x"}]})");
    ASSERT_EQ(ids(t), kBuiltinIds);
    const auto& e = t[8].pattern;
    EXPECT_EQ(e, (LogPattern{"requote", "re-?quote", "", "warn", "", "x", std::nullopt}));
  }
  {
    // A user record without an action removes the built-in one.
    auto t = load_with_user_file(R"({"patterns":[["cannot_open_file","cannot open"]]})");
    // The record was given as an array of two, id and pattern; the remaining fields take their
    // defaults.
    EXPECT_EQ(t[0].pattern.pattern, "cannot open");
    EXPECT_FALSE(t[0].pattern.action);
  }
  {
    auto t = load_with_user_file(R"({"schemaVersion":2,"patterns":[
        {"id":"mine","pattern":"first","category":"a"},
        {"id":"other","pattern":"o"},
        {"id":"mine","pattern":"second","category":"b","action":{"kind":"open_dir","target":"C:\\x","label":null}}]})");
    // 20 built-in entries plus two new ids. The second "mine" overwrites the first one in slot 20
    // instead of being appended after "other", which therefore stays at 21.
    ASSERT_EQ(t.size(), 22u);
    EXPECT_EQ(t[20].pattern,
              (LogPattern{"mine", "second", "b", "", "", "", LogPatternAction{"open_dir", "C:\\x", std::nullopt}}));
    EXPECT_EQ(t[21].pattern.id, "other");
  }
}

TEST(LogPatternTable, BrokenUserFileKeepsBuiltinTable) {
  struct Case {
    const char* name;
    std::string content;
    // Whether the parse warning is expected. Invalid UTF-8 also falls back to the built-in table,
    // but without that warning.
    bool warns;
  };
  // One faulty record rejects the whole file: in "one good one bad" the valid "a" must not reach
  // the table either. In the byte-order mark case the rest is "{}", which is accepted on its own,
  // so the three leading bytes alone cause the failure.
  const Case cases[] = {
      {"missing pattern", R"({"patterns":[{"id":"a"}]})", true},
      {"severity a number", R"({"patterns":[{"id":"a","pattern":"x","severity":3}]})", true},
      {"negative schemaVersion", R"({"schemaVersion":-1})", true},
      {"null category", R"({"patterns":[{"id":"a","pattern":"x","category":null}]})", true},
      {"repeated key", R"({"patterns":[{"id":"a","id":"b","pattern":"x"}]})", true},
      {"action without kind", R"({"patterns":[{"id":"a","pattern":"x","action":{"label":"l"}}]})", true},
      {"positional pattern too short", R"({"patterns":[["a"]]})", true},
      {"one good one bad", R"({"patterns":[{"id":"a","pattern":"x"},{"id":"b"}]})", true},
      {"not JSON", "patterns", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", true},
      {"invalid UTF-8", std::string("{\"patterns\":[{\"id\":\"a\xff\",\"pattern\":\"x\"}]}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so a warning from an earlier case cannot satisfy a later one.
    LogCapture log;
    auto t = load_with_user_file(c.content);
    EXPECT_EQ(ids(t), kBuiltinIds);
    EXPECT_EQ(log.contains("[ZRV] user log-patterns.json parse failed, using defaults only"), c.warns) << log.text();
  }
  // A folder named log-patterns.json is not read.
  TempDir dir;
  std::filesystem::create_directory(dir / "log-patterns.json");
  EXPECT_EQ(ids(load_log_patterns_from(dir.path())), kBuiltinIds);
}

TEST(LogPatternTable, PositionalFormsAndReaderMessages) {
  // Objects may also be written as arrays in field order: version, generation time and patterns at
  // the top; id, pattern, category, severity, hintZh, hintEn and action in a record; kind, target
  // and label in an action. A null target becomes nullopt.
  auto f = read_pattern_file(R"([7,"g",[["a","x","c","s","z","e",["k",null,"L"]]]])");
  EXPECT_EQ(f.schema_version, 7u);
  ASSERT_EQ(f.patterns.size(), 1u);
  EXPECT_EQ(f.patterns[0], (LogPattern{"a", "x", "c", "s", "z", "e", LogPatternAction{"k", std::nullopt, "L"}}));

  // Gives the exception text, or "no failure" if the reader accepts the input, which then fails
  // the searches below.
  auto message = [](const std::string& text) {
    try {
      read_pattern_file(text);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // Two elements are enough for a record, yet the message for a shorter one names the full count
  // of 7.
  EXPECT_NE(message(R"({"patterns":[["a"]]})").find("invalid length 1, expected struct LogPattern with 7 elements"),
            std::string::npos);
  EXPECT_NE(message(R"({"patterns":[["a","x","","","","",[]]]})")
                .find("invalid length 0, expected struct LogPatternAction with 3 elements"),
            std::string::npos);
  EXPECT_NE(message(R"({"patterns":[{"pattern":"x"}]})").find("missing field `id`"), std::string::npos);
  EXPECT_NE(message("5").find("struct PatternFile"), std::string::npos);
}

TEST(LogPatternTable, BadAndHostileUserPatternsAreDropped) {
  LogCapture log;
  // The raw string needs the delimiter j because the "huge" pattern ends in )" and would close a
  // plain R"( literal early. "huge" is well formed, but its nested counts multiply to 1000^4
  // copies of a. "backref" and "lookahead" use syntax this engine does not accept.
  auto t = load_with_user_file(R"j({"patterns":[
      {"id":"no_connection","pattern":"("},
      {"id":"lone","pattern":"("},
      {"id":"backref","pattern":"(a)\\1"},
      {"id":"lookahead","pattern":"(?=x)y"},
      {"id":"huge","pattern":"((((a{1000}){1000}){1000}){1000})"},
      {"id":"nested","pattern":"(x+x+)+y"},
      {"id":"good","pattern":"fine"}]})j");
  auto got = ids(t);
  // Merging comes before compiling, so a user pattern that does not compile has already replaced
  // the built-in entry. Both are gone; there is no fall back to the built-in expression.
  EXPECT_EQ(std::count(got.begin(), got.end(), "no_connection"), 0);
  EXPECT_EQ(got.size(), 19u + 2u);  // 20 built-in less the replaced one, plus nested and good
  EXPECT_EQ(got[got.size() - 2], "nested");
  EXPECT_EQ(got.back(), "good");
  // One warning for each of the five, naming it.
  for (const char* id : {"no_connection", "lone", "backref", "lookahead", "huge"})
    EXPECT_TRUE(log.contains(std::string("zarvio_shell_lib::log_patterns: [ZRV] skip bad regex '") + id + "': "))
        << log.text();
  const std::string text = log.text();
  // Exactly five line ends, so nothing else was logged and no warning spans two lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_FALSE(log.contains("'good'"));

  // The pattern that backtracking engines take exponential time on runs in one linear pass here,
  // also over a 1 MiB line.
  const std::string line(1024 * 1024, 'x');
  // The line holds no y, so the pattern cannot match, and an engine that backtracks would try
  // every way of splitting the run of x before giving up.
  EXPECT_FALSE(match_log_pattern(by_id(t, "nested"), line));
  EXPECT_FALSE(match_log_pattern(by_id(t, "good"), line));
}

TEST(LogPatternTable, CaseFlagsAndEmptyPattern) {
  // A pattern that already starts with (?i) is not prefixed again. One that starts with (?-i) is
  // still prefixed, but the later flag wins, so "off" stays case-sensitive.
  std::vector<LogPattern> table = {
      {"on", "(?i)Abc", "", "", "", "", std::nullopt},
      {"off", "(?-i)Abc", "", "", "", "", std::nullopt},
      {"empty", "", "", "", "", "", std::nullopt},
      {"plain", "abc", "", "", "", "", std::nullopt},
  };
  auto t = compile_log_patterns(table);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].regex->pattern(), "(?i)Abc");
  EXPECT_EQ(t[1].regex->pattern(), "(?i)(?-i)Abc");
  EXPECT_EQ(t[2].regex->pattern(), "(?i)");
  EXPECT_TRUE(match_log_pattern(t[0], "xxABCxx"));
  EXPECT_TRUE(match_log_pattern(t[1], "xAbc"));
  EXPECT_FALSE(match_log_pattern(t[1], "xABC"));
  // The empty pattern compiles to the bare flag and matches any line, the empty one included.
  EXPECT_TRUE(match_log_pattern(t[2], ""));
  EXPECT_TRUE(match_log_pattern(t[2], "anything"));
  EXPECT_TRUE(match_log_pattern(t[3], "ABC"));
  // The list reply shows patterns as stored.
  EXPECT_EQ(write_log_pattern_list({t[1]}),
            R"([{"id":"off","pattern":"(?-i)Abc","category":"","severity":"","hintZh":"","hintEn":""}])");
}

TEST(LogPatternTable, CapturesOfAMatch) {
  auto t = load_log_patterns_from(std::nullopt);
  auto caps = match_log_pattern(by_id(t, "cannot_open_file"), "x: Cannot OPEN file 'a.csv' [5004]");
  ASSERT_TRUE(caps);
  // Captures begin with the first group; the whole match is not part of the list. The text keeps
  // the case of the line, though the match ignores case.
  EXPECT_EQ(*caps, std::vector<std::string>{"a.csv"});
  // A group that took no part gives the empty text; no groups give no captures.
  caps = match_log_pattern(by_id(t, "dll_imports_not_allowed"), "DLL not allowed");
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (std::vector<std::string>{"", ""}));
  // A true result means the line matched, even when the list inside is empty. Test the result
  // itself, not the number of captures, to learn whether there was a match.
  caps = match_log_pattern(by_id(t, "requote"), "Requote 1.2345");
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->empty());
}

TEST(LogPatternTable, ExpandHint) {
  EXPECT_EQ(expand_hint("open $1 now", {"a.txt"}), "open a.txt now");
  // A placeholder without a capture stays in the text as it is.
  EXPECT_EQ(expand_hint("open $1 now", {}), "open $1 now");
  EXPECT_EQ(expand_hint("no placeholder", {"a"}), "no placeholder");
  // With a single capture, $1 is found inside "$10" and the 0 is left behind, giving "a0".
  EXPECT_EQ(expand_hint("$10", {"a"}), "a0");
  std::vector<std::string> ten = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"};
  EXPECT_EQ(expand_hint("$10 $1 $2", ten), "c10 c1 c2");
  // Replacements are plain and successive: a capture holding $1 is rewritten by the later step.
  EXPECT_EQ(expand_hint("$2|$1", {"X", "$1"}), "X|X");
}

TEST(LogPatternTable, LineTimestamp) {
  // The first 19 bytes are taken by position: the dots of the date become dashes, the space
  // becomes T and Z is appended. Milliseconds are dropped and the clock time is not converted.
  EXPECT_EQ(log_line_timestamp("2024.05.01 12:34:56.789\tMyEA: x"), "2024-05-01T12:34:56Z");
  EXPECT_EQ(log_line_timestamp("2024.05.01 12:34:56"), "2024-05-01T12:34:56Z");
  // One digit short, 18 bytes, so there is no timestamp.
  EXPECT_EQ(log_line_timestamp("2024.05.01 12:34:5"), "");
  EXPECT_EQ(log_line_timestamp("12:34:56.789 Expert"), "");
  EXPECT_EQ(log_line_timestamp("2024-05-01 12:34:56 x"), "");
  // The mark shifts the date by three bytes, so the separators are no longer where they are
  // expected. The literal is split because a hex escape would otherwise take in the digits of
  // 2024.
  EXPECT_EQ(log_line_timestamp("\xEF\xBB\xBF"
                               "2024.05.01 12:34:56"),
            "");
  // Byte 19 continues a multi-byte character: the first 19 bytes do not end on a boundary.
  EXPECT_EQ(log_line_timestamp("2024.05.01 12:34:5\xE4\xB8\xAD"), "");
  // The digits are not tested.
  EXPECT_EQ(log_line_timestamp("abcd.ef.gh ij:kl:mn"), "abcd-ef-ghTij:kl:mnZ");
}

TEST(LogPatternTable, TimeOfTheTerminalsLineForms) {
  // The name must be eight digits and a lower-case ".log". The rejected names below have seven or
  // nine digits, month 13, day 0, a letter among the digits, or another extension.
  EXPECT_EQ(log_file_date("20260501.log"), "2026-05-01");
  for (const char* name : {"2026050.log", "202605011.log", "20261301.log", "20260500.log", "2026o501.log",
                           "20260501.LOG", "20260501.txt", "x.log", ""})
    EXPECT_EQ(log_file_date(name), "") << name;

  // These lines carry a time but no date, so the day comes from the second argument. In the
  // accepted rows the time is the second or third tab field and follows a number. Hours need two
  // digits, and the fraction is absent or exactly three digits, which are kept. Unlike in the
  // dated form, the digits are tested, so "0a" is refused.
  const std::pair<const char*, const char*> lines[] = {
      {"0\t09:15:02.481\tGold EA XAUUSD,M5: cannot open file", "2026-05-01T09:15:02.481Z"},      // MT4
      {"KO\t0\t12:00:00.003\tNetwork\t'5012345': connection lost", "2026-05-01T12:00:00.003Z"},  // MT5
      {"2\t23:59:59\tEA: x", "2026-05-01T23:59:59Z"},
      {"2024.04.30 22:01:44.120\tTrend\tx", "2024-04-30T22:01:44Z"},  // a dated line keeps its own date
      {"09:15:02.481\tEA: x", ""},
      {"0\t9:15:02.481\tEA: x", ""},
      {"0\t09:15:02.48\tEA: x", ""},
      {"0\t09:15:0a.481\tEA: x", ""},
      {"Expert\t09:15:02.481\tEA: x", ""},
      {"KO\t0\tX\t09:15:02.481\tEA", ""},
      {"0 09:15:02.481 EA: x", ""},
      {"0\t09:15:02.481", "2026-05-01T09:15:02.481Z"},
  };
  for (const auto& [line, ts] : lines) EXPECT_EQ(log_line_timestamp(line, "2026-05-01"), ts) << line;
  // Without the file's day a line of the terminals' form has no time.
  EXPECT_EQ(log_line_timestamp("0\t09:15:02.481\tEA: x", ""), "");
}

TEST(LogPatternTable, ListReplyForm) {
  auto t = load_log_patterns_from(std::nullopt);
  const std::string json = write_log_pattern_list(t);
  const std::string first =
      R"([{"id":"cannot_open_file","pattern":"cannot open file '([^']+)'","category":"file_access","severity":"error",)"
      R"("hintZh":"文件 $1 打不开。可能是路径不存在、文件被占用，或被杀毒软件拦截。请到 MQL4/Files 下确认文件确实存在，并检查权限。",)"
      R"("hintEn":"Cannot open file $1. The file may not exist, is locked by another process, or blocked by antivirus. Check MQL4/Files to confirm the file is present and readable.",)"
      R"("action":{"kind":"open_mql_files","label":"MQL4/Files"}},{"id":"dll_imports_not_allowed")";
  EXPECT_EQ(json.substr(0, first.size()), first);
  EXPECT_NE(json.find(R"(tick \"Allow DLL imports\")"), std::string::npos);
  EXPECT_EQ(json.find("(?i)"), std::string::npos);
  std::string s;
  record::append_escaped(s, "a\"\\/\b\t\n\f\r\x01\x1f\x7f中");
  EXPECT_EQ(s, "\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f中\"");
}

}  // namespace

namespace {

// Runs one command through the dispatcher on this thread; gives (ok, reply).
std::pair<bool, std::string> call(const std::string& name, nlohmann::json args) {
  // A new state for every call, so a second call in a test cannot find a table kept in the state
  // of the first.
  AppState state;
  std::pair<bool, std::string> out{false, "not answered"};
  // The callback writes to a local by reference, so the handler has to answer before run_call
  // returns. If it does not answer by then, the caller gets "not answered".
  CommandCall c{name, std::move(args), [&](bool ok, std::string json) { out = {ok, std::move(json)}; }};
  const int index = command_index(name);
  if (index < 0 || !command_handler(index)) return {false, "no handler"};
  Dispatcher::run_call(state, command_handler(index), c);
  return out;
}

TEST(LogPatternCommand, ListsTheMergedTableFromTheDataFolder) {
  TempDir local;
  // Must be set before the command runs, as the command finds its data folder through this
  // variable.
  test::ScopedEnv env("LOCALAPPDATA", text::path_text(local.path()));
  auto [ok, reply] = call("zrv_list_log_patterns", nlohmann::json::object());
  ASSERT_TRUE(ok) << reply;
  auto list = nlohmann::json::parse(reply);
  ASSERT_EQ(list.size(), 20u);
  // dump() sorts the keys by name, so this text begins with "category", unlike the reply itself,
  // which keeps the order of the record's fields.
  EXPECT_EQ(
      list[8].dump(),
      R"({"category":"order","hintEn":"Requote received. Market-order slippage exceeded tolerance. Consider pending orders or a higher slippage value.","hintZh":"价格重报。市价单滑点超出容忍范围。考虑用 Pending 单或增大 slippage 参数。","id":"requote","pattern":"requote","severity":"info"})");

  zrv::test::write_file(
      local / "Zarvio" / "log-patterns.json",
      R"({"patterns":[{"id":"requote","pattern":"(","hintZh":"x"},{"id":"mine","pattern":"(?i)abc","action":{"kind":"open_dir"}}]})");
  std::tie(ok, reply) = call("zrv_list_log_patterns", nlohmann::json::object());
  ASSERT_TRUE(ok) << reply;
  list = nlohmann::json::parse(reply);
  ASSERT_EQ(list.size(), 20u);  // requote dropped (bad expression), mine appended
  // With requote gone from slot 8, the next built-in entry moves up from 9.
  EXPECT_EQ(list[8]["id"], "no_connection");
  const std::string last =
      R"({"id":"mine","pattern":"(?i)abc","category":"","severity":"","hintZh":"","hintEn":"","action":{"kind":"open_dir"}}])";
  // Checked on the raw reply to pin key order: an action given only a kind is written without
  // target and label, and the stored (?i) appears once.
  EXPECT_EQ(reply.substr(reply.size() - last.size()), last);
}

// Each user pattern whose expression does not compile is named on a line of its own, with the
// compiler's reason.
TEST(LogPatternCommand, EachBrokenPatternWarnsOnItsOwnLine) {
  TempDir local;
  test::ScopedEnv env("LOCALAPPDATA", text::path_text(local.path()));
  zrv::test::write_file(local / "Zarvio" / "log-patterns.json",
                        R"j({"patterns":[{"id":"first","pattern":"("},{"id":"fine","pattern":"ok"},)j"
                        R"j({"id":"second","pattern":"a)"},{"id":"third","pattern":"[z-a]"}]})j");
  LogCapture log;
  auto [ok, reply] = call("zrv_list_log_patterns", nlohmann::json::object());
  ASSERT_TRUE(ok) << reply;
  // 20 built-in entries plus "fine"; the three broken ones have new ids, so no built-in entry is
  // lost.
  EXPECT_EQ(nlohmann::json::parse(reply).size(), 21u);
  // The reason quotes the expression as compiled, with the added (?i), so it differs from what
  // stands in the user's file. The range error below quotes just the faulty range.
  EXPECT_TRUE(log.contains("[ZRV] skip bad regex 'first': missing ): (?i)(")) << log.text();
  EXPECT_TRUE(log.contains("[ZRV] skip bad regex 'second': unexpected ): (?i)a)")) << log.text();
  EXPECT_TRUE(log.contains("[ZRV] skip bad regex 'third': invalid character class range: z-a")) << log.text();
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

}  // namespace
