/*
 * Sends calls through Dispatcher and checks the JSON answers: exact command names, argument types
 * and ranges, repeated keys, nesting depth, error forms and the size of quoted input. test_lookup
 * puts small stub handlers behind some names of the real command table and leaves the rest to
 * command_handler, so argument reading is tested without the real side effects of those commands.
 * A call passes the name lookup, then the checks on its arguments as a whole, then the handler,
 * and is answered through its callback. The stubs share the counter g_runs, which tests read
 * before and after a call. Timestamps and the ping reply are checked on their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "commands/system/ping_command.hpp"
#include "util/time.hpp"
#include "error/app_error.hpp"
#include "lib/dispatcher.hpp"
#include "support/app_state_fixture.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace zrv {
namespace {

// Never reset, so tests compare it with a value taken just before the call. It is atomic because a
// handler need not run on the thread of the test.
std::atomic<int> g_runs{0};

// Handlers that read their arguments the way the real ones do (names and types of the command table).
std::string open_terminal(AppState&, const ArgReader& a) {
  // Throws when the key is missing or is not a string, so the counter below is not reached for
  // refused arguments.
  auto id = a.text("terminalId");
  ++g_runs;  // counts the runs that got past their arguments
  return nlohmann::json(id).dump();
}
std::string prune_backups(AppState&, const ArgReader& a) {
  // Counted before the argument is read, unlike in open_terminal; the tests that compare g_runs
  // count only calls to zrv_open_terminal.
  ++g_runs;
  return std::to_string(a.u32("olderThanDays"));
}
std::string tail_logs(AppState&, const ArgReader& a) {
  ++g_runs;
  // Read only for its check: a missing or non-string terminalId fails the call, and the value is
  // dropped.
  a.text("terminalId");
  auto m = a.opt_u64("maxFiles");
  // Keeps "not given" apart from zero: null or no key answers "absent", while 0 answers 0.
  return m ? std::to_string(*m) : "\"absent\"";
}
std::string list_library(AppState&, const ArgReader& a) {
  ++g_runs;
  auto t = a.opt_text("terminalId");
  return t ? nlohmann::json(*t).dump() : "\"every\"";
}
std::string set_autostart(AppState&, const ArgReader& a) {
  ++g_runs;
  return a.boolean("enable") ? "true" : "false";
}
// Stands for a handler that accepts its arguments and then fails, which gives an error object
// instead of an argument error string.
std::string fails(AppState&, const ArgReader&) { throw AppError(ErrorKind::DeployTerminalNotFound, "t1"); }

// Gets the index of a name in kCommandNames and must be given a valid one, as the array access is
// not checked. Going by name keeps the stubs right when the table is reordered.
CommandHandler test_lookup(int i) {
  auto name = kCommandNames[static_cast<std::size_t>(i)];
  if (name == "zrv_open_terminal") return &open_terminal;
  if (name == "zrv_prune_backups") return &prune_backups;
  if (name == "zrv_tail_terminal_logs") return &tail_logs;
  if (name == "zrv_list_library") return &list_library;
  if (name == "zrv_set_autostart") return &set_autostart;
  if (name == "zrv_verify_library_item") return &fails;
  return command_handler(i);
}

// When handled is false the name must not be accepted at all, and ok and reply are not looked at.
struct Case {
  const char* name;
  const char* args;
  bool handled;
  bool ok;
  std::string reply;  // exact JSON, or a prefix when ending with "*"
};

TEST(Dispatcher, CommandTableEdgeCases) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path());
  Dispatcher d(state, &test_lookup);
  const std::string open_missing =
      "\"invalid args `terminalId` for command `zrv_open_terminal`: command zrv_open_terminal missing required key "
      "terminalId\"";
  // The name rows show that case, a trailing space, a shortened name and an empty one all miss.
  // The olderThanDays rows mark the 32-bit range: 4294967295 is the largest value and passes,
  // while 4294967296, -1 and 1.5 are refused.
  const Case cases[] = {
      {"zrv_ping", "{}", true, true, "{\"name\":\"Kelvra工具箱\",\"version\":\"1.0.6\",\"ts\":*"},
      {"ZRV_PING", "{}", false, false, ""},
      {"zrv_ping ", "{}", false, false, ""},
      {"zrv_pin", "{}", false, false, ""},
      {"", "{}", false, false, ""},
      {"zrv_open_terminal", "{}", true, false, open_missing},
      {"zrv_open_terminal", "{\"terminalId\":5}", true, false,
       "\"invalid args `terminalId` for command `zrv_open_terminal`: invalid type: integer `5`, expected a string\""},
      {"zrv_open_terminal", "{\"terminalId\":\"t1\",\"extra\":[1,2]}", true, true, "\"t1\""},
      {"zrv_prune_backups", "{\"olderThanDays\":-1}", true, false, "\"invalid args `olderThanDays`*"},
      {"zrv_prune_backups", "{\"olderThanDays\":4294967296}", true, false, "\"invalid args `olderThanDays`*"},
      {"zrv_prune_backups", "{\"olderThanDays\":1.5}", true, false, "\"invalid args `olderThanDays`*"},
      {"zrv_prune_backups", "{\"olderThanDays\":0}", true, true, "0"},
      {"zrv_prune_backups", "{\"olderThanDays\":4294967295}", true, true, "4294967295"},
      {"zrv_tail_terminal_logs", "{\"terminalId\":\"t\",\"maxFiles\":null}", true, true, "\"absent\""},
      {"zrv_tail_terminal_logs", "{\"terminalId\":\"t\",\"maxFiles\":0}", true, true, "0"},
      {"zrv_tail_terminal_logs", "{\"terminalId\":\"t\",\"maxFiles\":\"3\"}", true, false,
       "\"invalid args `maxFiles`*"},
      {"zrv_list_library", "{\"terminalId\":null}", true, true, "\"every\""},
      {"zrv_list_library", "{}", true, true, "\"every\""},
      {"zrv_set_autostart", "{}", true, false, "\"invalid args `enable` for command `zrv_set_autostart`*"},
      {"zrv_set_autostart", "{\"enable\":\"true\"}", true, false, "\"invalid args `enable`*"},
      {"zrv_set_autostart", "{\"enable\":false}", true, true, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = test::call_and_wait(d, c.name, nlohmann::json::parse(c.args));
    if (!c.handled) {
      // The helper returns this marker when no handler takes the call, so it cannot be confused
      // with a JSON answer.
      EXPECT_EQ(r.json, "<unhandled>");
      continue;
    }
    EXPECT_EQ(r.ok, c.ok);
    // The star is cut off and only that many bytes are compared. The ping row needs this because
    // its timestamp differs on every run.
    if (!c.reply.empty() && c.reply.back() == '*')
      EXPECT_EQ(r.json.substr(0, c.reply.size() - 1), c.reply.substr(0, c.reply.size() - 1)) << r.json;
    else EXPECT_EQ(r.json, c.reply);
  }
}

TEST(Dispatcher, NonNegativeSignedIntegerReadsAsUnsigned) {
  // nlohmann::json built from an int literal holds a signed integer; scripts and tests send that.
  test::TempDir dir;
  auto state = test::make_app_state(dir.path());
  Dispatcher d(state, &test_lookup);
  // Parsing the text 7 would store an unsigned number, while the int literal here stores a signed
  // one; both have to be read as the same u32.
  auto ok = test::call_and_wait(d, "zrv_prune_backups", nlohmann::json{{"olderThanDays", 7}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "7");
  auto bad = test::call_and_wait(d, "zrv_prune_backups", nlohmann::json{{"olderThanDays", -7}});
  EXPECT_FALSE(bad.ok);
}

TEST(Dispatcher, ArgumentErrorRunsNoHandlerAndHandlerErrorIsAnObject) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path());
  Dispatcher d(state, &test_lookup);
  int before = g_runs;
  auto r = test::call_and_wait(d, "zrv_open_terminal", nlohmann::json::object());
  EXPECT_FALSE(r.ok);
  // The unchanged counter shows that the handler did not get past its arguments; the valid call
  // after it raises the counter by exactly one.
  EXPECT_EQ(g_runs, before);
  EXPECT_TRUE(test::call_and_wait(d, "zrv_open_terminal", {{"terminalId", "t"}}).ok);
  EXPECT_EQ(g_runs, before + 1);

  auto e = test::call_and_wait(d, "zrv_verify_library_item", {{"itemId", "x"}});
  EXPECT_FALSE(e.ok);
  // A failing handler answers with an object of four keys, whereas an argument error is a plain
  // JSON string.
  auto j = nlohmann::json::parse(e.json);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 4u);
  EXPECT_EQ(j.at("code"), "DEPLOY.TERMINAL_NOT_FOUND");
  EXPECT_TRUE(j.contains("details") && j.contains("message") && j.contains("recoverable"));
}

TEST(Dispatcher, UnknownNameIsRejectedWithTheNotFoundText) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path());
  Dispatcher d(state);
  // Starts as true so that a callback that never runs fails the test. Both variables are read
  // straight after the call, so the rejection must arrive before dispatch_or_reject returns.
  bool ok = true;
  std::string json;
  d.dispatch_or_reject({"ZRV_PING", nlohmann::json::object(), [&](bool o, std::string j) {
                          ok = o;
                          json = std::move(j);
                        }});
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, "\"Command ZRV_PING not found\"");
}

TEST(Dispatcher, CommandIndexIsExact) {
  // Also proves that the table has no name twice: the second copy would be found at the index of
  // the first.
  for (std::size_t i = 0; i < kCommandCount; ++i) EXPECT_EQ(command_index(kCommandNames[i]), static_cast<int>(i));
  // The literal is read as a C string and ends at the zero byte, so both sides look up the same 8
  // characters. The next line passes the length 9 explicitly, which keeps the zero byte in the
  // name, and must miss.
  EXPECT_EQ(command_index("zrv_ping\0"), command_index("zrv_ping"));
  EXPECT_EQ(command_index(std::string_view("zrv_ping\0", 9)), -1);
  EXPECT_EQ(command_index("Zrv_ping"), -1);
}

TEST(Ping, ReplyHasFiveKeysInOrderAndRfc3339Time) {
  using namespace std::chrono;
  auto t = sys_days{year_month_day{year{2026}, month{12}, day{14}}} + hours{14} + minutes{3} + seconds{9};
  // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms gives .120
  // and 5 ns gives .000000005.
  EXPECT_EQ(rfc3339_utc(t), "2026-12-14T14:03:09+00:00");
  EXPECT_EQ(rfc3339_utc(t + milliseconds{120}), "2026-12-14T14:03:09.120+00:00");
  EXPECT_EQ(rfc3339_utc(t + microseconds{1}), "2026-12-14T14:03:09.000001+00:00");
  EXPECT_EQ(rfc3339_utc(t + nanoseconds{5}), "2026-12-14T14:03:09.000000005+00:00");
  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(ping_info_json(t));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "ts", "os", "arch"}));
  EXPECT_EQ(j["ts"], "2026-12-14T14:03:09+00:00");
#if defined(_WIN32) && defined(_M_X64)
  EXPECT_EQ(j["os"], "windows");
  EXPECT_EQ(j["arch"], "x86_64");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["arch"], "x86_64");
#endif
}

TEST(Dispatcher, ErrorTextThatIsNotUtf8IsStillAnsweredOnce) {
  // A system message in a legacy code page, say: the page still gets exactly one rejection.
  struct Case {
    CommandHandler handler;
    std::string code;
  };
  // The byte FF cannot occur in UTF-8, and BE cannot start a character. The default dump() of
  // nlohmann throws on such text, so the error answer itself could fail while it is being built.
  const Case cases[] = {
      {[](AppState&, const ArgReader&) -> std::string {
         throw AppError(ErrorKind::SystemIo, "\xBE\xDC\xBE\xF8 C:\\x");
       },
       "SYSTEM.IO"},
      {[](AppState&, const ArgReader&) -> std::string { throw std::runtime_error("\xFF broken"); }, "SYSTEM.INTERNAL"},
  };
  for (const auto& c : cases) {
    AppState state;
    int answers = 0;
    std::string text;
    CommandCall call{"zrv_ping", nlohmann::json::object(), [&](bool ok, std::string t) {
                       ++answers;
                       EXPECT_FALSE(ok);
                       text = std::move(t);
                     }};
    Dispatcher::run_call(state, c.handler, call);
    // Stops here when there was no answer, since parsing the empty text below would only throw a
    // less useful error.
    ASSERT_EQ(answers, 1);
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j.at("code"), c.code);
    // EF BF BD is the replacement character U+FFFD in UTF-8: invalid bytes are replaced and the
    // rest of the message is kept.
    EXPECT_NE(j.at("message").get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << text;
  }
}

// `levels` arrays one inside the other around `inner`, built without recursion.
nlohmann::json nested(std::size_t levels, nlohmann::json inner = 1) {
  // Each round wraps the value in one more array, so nested(2) is [[1]]. Moving keeps a round
  // cheap; copying would walk all inner levels again and recurse into them.
  nlohmann::json v = std::move(inner);
  for (std::size_t i = 0; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(Dispatcher, DeepArgumentsAreRefusedBeforeAnyHandlerRuns) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path());
  Dispatcher d(state, &test_lookup);
  const std::string refused = "\"invalid args `extra` for command `zrv_open_terminal`: nested deeper than 256 levels\"";
  struct Case {
    std::size_t levels;
    bool ok;
  };
  // Exactly at the limit, one past it, and far past it. The depth is counted inside each argument:
  // 256 arrays in extra pass although the argument object around them would make 257.
  for (const Case c : {Case{kMaxArgumentDepth, true}, Case{kMaxArgumentDepth + 1, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.levels);
    int before = g_runs;
    nlohmann::json args = {{"terminalId", "t1"}};
    args["extra"] = nested(c.levels);
    auto r = test::call_and_wait(d, "zrv_open_terminal", std::move(args));
    EXPECT_EQ(r.ok, c.ok) << r.json;
    // open_terminal never asks for extra, so the unchanged counter shows that the depth check
    // covers the whole call and comes before the handler.
    EXPECT_EQ(g_runs, before + (c.ok ? 1 : 0));
    if (!c.ok) {
      EXPECT_EQ(r.json, refused);
    }
  }
  // Objects count as levels too, and arguments that are not an object at all are measured whole.
  nlohmann::json deep_object = 1;
  for (int i = 0; i < 100000; ++i) {
    nlohmann::json outer = nlohmann::json::object();
    outer["k"] = std::move(deep_object);
    deep_object = std::move(outer);
  }
  auto obj = test::call_and_wait(d, "zrv_open_terminal", {{"terminalId", "t1"}, {"extra", std::move(deep_object)}});
  EXPECT_EQ(obj.json, refused);
  // There is no key to name when the arguments are a bare array, so the message uses `args` in its
  // place.
  auto bare = test::call_and_wait(d, "zrv_open_terminal", nested(100000));
  EXPECT_EQ(bare.json, "\"invalid args `args` for command `zrv_open_terminal`: nested deeper than 256 levels\"");

  // The command the deep value was first sent to, with its real handler: an answer, and the process on.
  auto telemetry =
      test::call_and_wait(d, "zrv_record_telemetry_event", {{"name", "page_view"}, {"data", nested(100000)}});
  EXPECT_FALSE(telemetry.ok);
  EXPECT_EQ(telemetry.json,
            "\"invalid args `data` for command `zrv_record_telemetry_event`: nested deeper than 256 levels\"");
  // The same dispatcher must still serve a normal call after all these refusals.
  EXPECT_TRUE(test::call_and_wait(d, "zrv_ping", nlohmann::json::object()).ok);
}

std::atomic<int> g_counted{0};
std::string counted(AppState&, const ArgReader&) {
  ++g_counted;
  return "null";
}
// Ignores the index, so every command name leads to the same harmless handler and the whole table
// can be tried.
CommandHandler counting_lookup(int) { return &counted; }

// A call whose arguments came as text, as the page sends them.
test::CallResult call_text(Dispatcher& d, std::string name, const std::string& text) {
  // Shared because a std::function must be copyable and a promise is not; it also keeps the
  // promise alive for as long as the callback exists.
  auto p = std::make_shared<std::promise<test::CallResult>>();
  auto f = p->get_future();
  // The call carries the parsed arguments and the raw text. The text is needed to notice a
  // repeated key, which is already lost in the parsed value.
  CommandCall call{std::move(name), nlohmann::json::parse(text),
                   [p](bool ok, std::string json) {
                     p->set_value({ok, std::move(json)});
                   },
                   text};
  // A refused call will not be answered, so waiting on the future would not give a result.
  if (!d.dispatch(std::move(call))) return {false, "<unhandled>"};
  return f.get();
}

// The parsed arguments keep only the last of a key given twice: such a call is refused for every
// command, naming the key, before its handler runs. A key repeated inside a value is that value's own
// business.
TEST(Dispatcher, ARepeatedKeyIsRefusedForEveryCommand) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path());
  Dispatcher counting(state, &counting_lookup);
  for (std::string_view name : kCommandNames) {
    for (const char* text : {R"({"path":"a","terminalId":"t","path":"b"})", R"({"path":"a","p\u0061th":"b"})"}) {
      auto r = call_text(counting, std::string(name), text);
      EXPECT_FALSE(r.ok) << name;
      EXPECT_EQ(
          r.json,
          nlohmann::json("invalid args `path` for command `" + std::string(name) + "`: duplicate field `path`").dump());
    }
  }
  EXPECT_EQ(g_counted, 0);
  // The key k is repeated one level down, inside inner, so the call goes through and the counter
  // rises to 1.
  EXPECT_TRUE(call_text(counting, "zrv_ping", R"({"path":"a","inner":{"k":1,"k":2}})").ok);
  EXPECT_EQ(g_counted, 1);

  // With the real handlers: a settings patch that repeats a key takes its last value.
  Dispatcher d(state);
  auto settings = call_text(d, "zrv_update_settings", R"({"patch":{"theme":"a","theme":"b"}})");
  ASSERT_TRUE(settings.ok) << settings.json;
  EXPECT_EQ(nlohmann::json::parse(settings.json)["theme"], "b");
  auto twice = call_text(d, "zrv_update_settings", R"({"patch":{"theme":"a"},"patch":{"theme":"c"}})");
  EXPECT_EQ(twice.json,
            nlohmann::json("invalid args `patch` for command `zrv_update_settings`: duplicate field `patch`").dump());
  // The refused call carried theme "c"; the stored "b" shows that it changed nothing.
  EXPECT_EQ(read_settings(*state).theme, "b");
}

TEST(Dispatcher, ErrorTextsQuoteOnlyAShortPrefixOfAnArgument) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path());
  Dispatcher d(state, &test_lookup);
  test::FakePlatform platform;  // an empty computer: no terminal is found
  state->platform = platform.platform();
  // 10u << 20 is 10,485,760 bytes, far more than any answer is allowed to echo.
  const std::string big(10u << 20, 'x');
  const std::string kept = std::string(kExcerptBytes, 'x') + "...";
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string quoted;  // found in the answer; empty: only its size is checked
  };
  // The quotes around a string argument are escaped in the expected text because the answer is
  // itself a JSON string. The rows cover both texts made while reading arguments and errors raised
  // by the commands.
  const Case cases[] = {
      {"zrv_set_autostart", {{"enable", big}}, "invalid type: string \\\"" + kept + "\\\", expected a boolean"},
      {"zrv_install_metaquotes_terminal", {{"platform", big}}, "unknown variant `" + kept + "`"},
      {"zrv_calc_margin", {{"input", big}}, "invalid type: string \\\"" + kept + "\\\""},
      {"zrv_diagnose_terminal", {{"terminalId", big}}, "DEPLOY.TERMINAL_NOT_FOUND: " + kept},
      {"zrv_get_indicator_detail", {{"indicatorId", big}}, ""},
      {"zrv_open_path", {{"path", big}}, "path not exists: " + kept},
      // Quoted whole by the module; bounded where the answer is made.
      {"zrv_rollback_to_backup", {{"backupId", big}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::call_and_wait(d, c.name, c.args);
    EXPECT_FALSE(r.ok);
    // Bounds the whole answer at under 8,392 bytes, including the rows that do not pin the quoted
    // text.
    EXPECT_LT(r.json.size(), 8192u + 200u);
    if (!c.quoted.empty()) {
      EXPECT_NE(r.json.find(c.quoted), std::string::npos) << r.json.substr(0, 400);
    }
  }
  // A long name is not echoed whole either.
  bool ok = true;
  std::string json;
  d.dispatch_or_reject({"zrv_" + big, nlohmann::json::object(), [&](bool o, std::string j) {
                          ok = o;
                          json = std::move(j);
                        }});
  // The limit counts the whole name: "zrv_" uses 4 bytes of it, so kExcerptBytes - 4 letters
  // follow before the dots.
  EXPECT_EQ(json, "\"Command zrv_" + std::string(kExcerptBytes - 4, 'x') + "... not found\"");
  // A cut never splits a character.
  EXPECT_EQ(excerpt(std::string(kExcerptBytes - 1, 'a') + "\xE5\xB7\xA5" + big),
            std::string(kExcerptBytes - 1, 'a') + "...");
}

}  // namespace
}  // namespace zrv
