// The log and diagnosis commands through the dispatcher, on terminals found by discovery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "log_patterns/log_tail.hpp"
#include "sniffer/terminal_info.hpp"
#include "support/log_capture.hpp"
#include "support/env.hpp"
#include "support/terminal_fixture.hpp"
#include "support/terminal_logs.hpp"

using namespace zrv;
using test::set_age;
using test::TerminalMachine;
using test::write_file;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// nlohmann::json keeps object keys in alphabetical order, so the dumped text can be compared byte
// for byte with a command's reply; details is null in each error built here.
std::string error_json(const std::string& code, const std::string& message, bool recoverable) {
  return json{{"code", code}, {"details", nullptr}, {"message", message}, {"recoverable", recoverable}}.dump();
}

// Two installs with opposite setups: mt4 has a data folder with an MQL4 tree, mt5 has none, so one
// fixture serves both the reading and the refusal cases.
struct LogCommands : ::testing::Test {
  TerminalMachine m;
  fs::path mt4, mt5, data4;
  std::string id4, id5;

  void SetUp() override {
    // The user's own log patterns are looked up under this folder, so it has to point into the
    // test machine before a command runs; otherwise the real user's patterns could join the
    // matches.
    test::set_env_path("LOCALAPPDATA", m / "AppData/Local");
    mt4 = m.make_install("apps/MT4", true, false);
    mt5 = m.make_install("apps/MT5", false, true);
    data4 = m.make_data(m / "d4", "MQL4");
    Settings s;
    s.custom_terminal_paths = {mt4.string(), mt5.string()};
    // Only mt4 gets an override. The missing one for mt5 is what makes its tail end in
    // DEPLOY.DATA_DIR_UNRESOLVED.
    s.terminal_data_dir_overrides = {{mt4.string(), data4.string()}};
    m.set_settings(s);
    id4 = terminal_id(mt4, std::nullopt);
    id5 = terminal_id(mt5, std::nullopt);
  }
  void TearDown() override { test::unset_env("LOCALAPPDATA"); }

  // Arguments as the page sends them: JSON text, so non-negative numbers read as unsigned.
  test::CallResult call(const std::string& name, const json& args) { return m.call(name, json::parse(args.dump())); }

  // For calls that must succeed. It uses EXPECT because ASSERT needs a void function; a refused
  // call is reported with its text and its JSON is still parsed and returned.
  json tail(const json& args) {
    auto r = call("zrv_tail_terminal_logs", args);
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  }
};

TEST_F(LogCommands, TailBoundsThroughTheDispatcher) {
  // 35 files of 6000 lines, no line feed at the end, nothing that matches.
  std::string body;
  // The line feed goes before each line but the first, so the file ends without one and a limit of
  // 500 counts exactly 500 lines.
  for (int i = 1; i <= 6000; ++i)
    body += (i > 1 ? "\n" : "") + std::string("0\t10:00:00.000\ttick ") + std::to_string(i);
  // Both supplies exceed their ceilings, 35 files against 30 and 6000 lines against 5000, so the
  // counts in the replies show the limits and not what ran out.
  for (int f = 0; f < 35; ++f) write_file(data4 / "MQL4" / "Logs" / ("2024050" + std::to_string(f) + ".log"), body);

  struct Case {
    json args;
    std::size_t files;
    std::uint64_t lines;
  };
  // Absent and null both mean the defaults, 3 files and 500 lines. Numbers out of range are
  // clamped, not refused: maxFiles 0 becomes 1 and 100 becomes 30, perFileLines 10 becomes 50 and
  // 100000 becomes 5000. Unknown keys are ignored.
  const Case cases[] = {
      {{{"terminalId", id4}}, 3, 3 * 500},
      {{{"terminalId", id4}, {"maxFiles", nullptr}, {"perFileLines", nullptr}}, 3, 3 * 500},
      {{{"terminalId", id4}, {"maxFiles", 0}}, 1, 500},
      {{{"terminalId", id4}, {"maxFiles", 100}, {"perFileLines", 10}}, 30, 30 * 50},
      {{{"terminalId", id4}, {"maxFiles", 2}, {"perFileLines", 100000}}, 2, 2 * 5000},
      {{{"terminalId", id4}, {"maxFiles", 1}, {"perFileLines", 777}, {"other", "ignored"}}, 1, 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = tail(c.args);
    EXPECT_EQ(r["terminalId"], id4);
    EXPECT_EQ(r["scannedFiles"].size(), c.files);
    EXPECT_EQ(r["linesScanned"], c.lines);
    EXPECT_TRUE(r["matches"].empty());
  }

  // Arguments of the wrong kind are refused before any clamping: -1 is an error although 0 is
  // raised to 1, and neither 1.5 nor the string "50" is converted.
  const std::pair<json, std::string> refused[] = {
      {{{"maxFiles", 3}},
       "invalid args `terminalId` for command `zrv_tail_terminal_logs`: command zrv_tail_terminal_logs missing "
       "required key terminalId"},
      {{{"terminalId", 5}},
       "invalid args `terminalId` for command `zrv_tail_terminal_logs`: invalid type: integer `5`, expected a string"},
      {{{"terminalId", id4}, {"maxFiles", -1}},
       "invalid args `maxFiles` for command `zrv_tail_terminal_logs`: invalid value: integer `-1`, expected u64"},
      {{{"terminalId", id4}, {"maxFiles", 1.5}},
       "invalid args `maxFiles` for command `zrv_tail_terminal_logs`: invalid type: floating point `1.5`, expected "
       "u64"},
      {{{"terminalId", id4}, {"perFileLines", "50"}},
       "invalid args `perFileLines` for command `zrv_tail_terminal_logs`: invalid type: string \"50\", expected u64"},
  };
  for (const auto& [args, text] : refused) {
    auto r = call("zrv_tail_terminal_logs", args);
    EXPECT_FALSE(r.ok);
    // An argument error is a bare JSON string, not the object error_json builds; dumping the text
    // also escapes the quotes around "50".
    EXPECT_EQ(r.json, json(text).dump());
  }
}

TEST_F(LogCommands, TailMatchesWithUserPatternsAndErrors) {
  // The raw string leaves the JSON escape in place, so the pattern read from it is margin call on
  // (\w+), and $1 in the hint stands for its first capture. No Chinese hint or category is given,
  // so both come back empty.
  write_file(
      m / "AppData/Local/Zarvio/log-patterns.json",
      R"j({"patterns":[{"id":"margin_call","pattern":"margin call on (\\w+)","severity":"warn","hintEn":"Margin call on $1."}]})j");
  // The later line stands second in the file, so finding it first in the reply proves the sorting
  // by time.
  write_file(data4 / "MQL4" / "Logs" / "a.log",
             "2024.05.01 10:00:00.000\tGrid EURUSD,H1: Cannot open file 'a.csv'\r\n"
             "2024.05.02 08:30:00.000\tAccount: margin call on 12345\r\n");
  auto r = tail({{"terminalId", id4}});
  ASSERT_EQ(r["matches"].size(), 2u);
  // The whole object is compared, so a key added to or dropped from a match fails here. A line
  // with its own full date gives a time without milliseconds, unlike the lines dated by their file
  // name in the GBK test.
  EXPECT_EQ(
      r["matches"][0].dump(),
      R"({"captures":["12345"],"category":"","hintEn":"Margin call on 12345.","hintZh":"","lineNo":2,"originalLine":"[a.log] 2024.05.02 08:30:00.000\tAccount: margin call on 12345","patternId":"margin_call","severity":"warn","ts":"2024-05-02T08:30:00Z"})");
  EXPECT_EQ(r["matches"][1]["patternId"], "cannot_open_file");
  EXPECT_EQ(r["matches"][1]["originalLine"],
            "[a.log] 2024.05.01 10:00:00.000\tGrid EURUSD,H1: Cannot open file 'a.csv'");
  // rfind with position 0 tests for a prefix, so the advice after the first sentence may change
  // freely.
  EXPECT_EQ(r["matches"][1]["hintEn"].get<std::string>().rfind("Cannot open file a.csv.", 0), 0u);
  EXPECT_EQ(r["matches"][1]["action"].dump(), R"({"kind":"open_mql_files","label":"MQL4/Files"})");

  // Unknown id (also one that differs only in letter case), then a terminal without a data folder.
  std::string upper = id4;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& id : {std::string("nope"), upper}) {
    auto e = m.call("zrv_tail_terminal_logs", {{"terminalId", id}});
    EXPECT_FALSE(e.ok);
    // The message repeats the id exactly as asked, which shows that it was not folded to the known
    // one.
    EXPECT_EQ(e.json, error_json("DEPLOY.TERMINAL_NOT_FOUND", "DEPLOY.TERMINAL_NOT_FOUND: " + id, false));
  }
  auto e = m.call("zrv_tail_terminal_logs", {{"terminalId", id5}});
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(json::parse(e.json)["message"], "DEPLOY.DATA_DIR_UNRESOLVED: 真实数据目录尚未确认，无法读取 MQL 日志");
}

TEST_F(LogCommands, DiagnoseOneAndAll) {
  auto r = m.call("zrv_diagnose_terminal", {{"terminalId", id4}});
  ASSERT_TRUE(r.ok) << r.json;
  auto report = json::parse(r.json);
  EXPECT_EQ(report["terminalId"], id4);
  std::vector<std::string> ids;
  for (const auto& c : report["checks"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids[0], "terminal_exe_exists");
  EXPECT_EQ(ids[1], "data_dir_exists");
  // The source is the override from SetUp, which counts with full confidence.
  EXPECT_EQ(report["checks"][1]["detailsJson"].dump(), R"({"confidence":100,"dataDirSource":"manual_override"})");

  // The known id with one character in front must not match, so a search by suffix or substring
  // would fail here.
  auto e = m.call("zrv_diagnose_terminal", {{"terminalId", "x" + id4}});
  EXPECT_EQ(e.json, error_json("DEPLOY.TERMINAL_NOT_FOUND", "DEPLOY.TERMINAL_NOT_FOUND: x" + id4, false));
  // A missing key is refused as an argument error, a plain string, before any terminal is looked
  // up.
  e = m.call("zrv_diagnose_terminal", json::object());
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.json, json("invalid args `terminalId` for command `zrv_diagnose_terminal`: command zrv_diagnose_terminal "
                         "missing required key terminalId")
                        .dump());

  auto all = m.call("zrv_diagnose_all_terminals");
  ASSERT_TRUE(all.ok) << all.json;
  auto reports = json::parse(all.json);
  auto list = json::parse(m.call("zrv_list_terminals").json);
  // This has to be an ASSERT: the loop below indexes both arrays by the length of the list.
  ASSERT_EQ(reports.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(reports[i]["terminalId"], list[i]["id"]);
  EXPECT_EQ(reports[1]["severity"], "error");
  EXPECT_EQ(reports[1]["checks"].size(), 5u);

  // With no terminal paths in the settings the next call finds nothing, which is an empty array
  // and no error.
  m.set_settings(Settings{});
  all = m.call("zrv_diagnose_all_terminals");
  EXPECT_EQ(all.json, "[]");
}

TEST_F(LogCommands, GbkLogsAsTheTerminalWritesThem) {
  // The system's ANSI code page decodes them: on Windows the system's own, elsewhere 936.
  if (log_code_page() != 936) GTEST_SKIP() << "the system's ANSI code page is " << log_code_page() << ", not 936";
  const auto logs = data4 / "MQL4" / "Logs";
  // The names are GBK bytes from macros, joined to the ASCII text as adjacent literals. Three of
  // the four lines in the two files match a pattern; the "initialized" one does not.
  write_file(logs / "20260501.log",
             "0\t09:00:00.000\t" ZRV_GBK_GOLD_EA " XAUUSD,M5: cannot open file '" ZRV_GBK_FILE_NAME
             "'\r\n"
             "0\t09:30:00.000\t" ZRV_GBK_GOLD_EA
             " XAUUSD,M5: initialized\r\n"
             "1\t11:00:00.000\t" ZRV_GBK_GOLD_EA " XAUUSD,M5: not enough money\r\n");
  write_file(logs / "20260502.log", "0\t08:00:00.000\t" ZRV_GBK_GOLD_EA " XAUUSD,M5: requote\r\n");
  // Makes the file of 1 May older on disk as well, so its age and the date in its name agree.
  set_age(logs / "20260501.log", 60 * 24);
  auto r = tail({{"terminalId", id4}});
  ASSERT_EQ(r["matches"].size(), 3u);
  // Newest first, by the time of the line and the day of its file.
  EXPECT_EQ(r["matches"][0]["patternId"], "requote");
  // The date comes from 20260502.log and the time from the line. Sorted by clock time alone, 08:00
  // would fall behind the 11:00 of the day before.
  EXPECT_EQ(r["matches"][0]["ts"], "2026-05-02T08:00:00.000Z");
  EXPECT_EQ(r["matches"][1]["patternId"], "not_enough_money");
  EXPECT_EQ(r["matches"][1]["ts"], "2026-05-01T11:00:00.000Z");
  const auto& open = r["matches"][2];
  // The expected text is UTF-8: the line, the capture and the hint built from it must all have
  // been decoded from GBK.
  EXPECT_EQ(open["originalLine"],
            "[20260501.log] 0\t09:00:00.000\t黄金EA XAUUSD,M5: cannot open file '交易记录_黄金.csv'");
  EXPECT_EQ(open["captures"], json::array({"交易记录_黄金.csv"}));
  EXPECT_EQ(open["hintZh"].get<std::string>().rfind("文件 交易记录_黄金.csv 打不开。", 0), 0u);
  EXPECT_EQ(open["ts"], "2026-05-01T09:00:00.000Z");
  EXPECT_EQ(open["lineNo"], 1);
  // What was read: every line of both files.
  EXPECT_EQ(r["perFileLines"], 500);
  EXPECT_EQ(r["logFilesFound"], 2);
  EXPECT_EQ(r["spanFrom"], "2026-05-01T09:00:00.000Z");
  EXPECT_EQ(r["spanTo"], "2026-05-02T08:00:00.000Z");
  EXPECT_EQ(r["olderLinesUnread"], false);
}

TEST_F(LogCommands, ScanSaysWhatItReadAndShowsTheMatchOfALongLine) {
  // Five day files of 800 lines, one every minute from 08:00; the newest ends in a line of 200 KiB
  // with the error at its end.
  const auto logs = data4 / "MQL4" / "Logs";
  for (int day = 1; day <= 5; ++day) {
    std::string body;
    for (int i = 0; i < 800; ++i) {
      char line[64];
      // The last line, i = 799, is at 21:19, so the long line at 23:00 is the newest of its day.
      std::snprintf(line, sizeof line, "0\t%02d:%02d:00.000\tGrid EURUSD,H1: tick %d\r\n", 8 + i / 60, i % 60, i);
      body += line;
    }
    if (day == 5) body += "2\t23:00:00.000\tGrid EURUSD,H1: " + std::string(200 * 1024, 'x') + " not enough money\r\n";
    const auto file = logs / ("2026050" + std::to_string(day) + ".log");
    write_file(file, body);
    // Ages fall from 50 for day 1 to 10 for day 5, so the three newest files are those of 3, 4 and
    // 5 May.
    set_age(file, 10 * (6 - day));
  }
  auto r = tail({{"terminalId", id4}});
  EXPECT_EQ(r["scannedFiles"].size(), 3u);
  // These files end with a line feed, and the limit of 500 then yields 499 lines; the files of the
  // bounds test, without one, yield all 500.
  EXPECT_EQ(r["linesScanned"], 3 * 499);
  EXPECT_EQ(r["perFileLines"], 500);
  EXPECT_EQ(r["logFilesFound"], 5);
  // The last 499 lines of 3 May start at 08:00 + 301 minutes; the newest line is the long one.
  EXPECT_EQ(r["spanFrom"], "2026-05-03T13:01:00.000Z");
  EXPECT_EQ(r["spanTo"], "2026-05-05T23:00:00.000Z");
  // Two files were not opened for reading lines, and the first 301 lines of 3 May were left out
  // too.
  EXPECT_EQ(r["olderLinesUnread"], true);
  ASSERT_EQ(r["matches"].size(), 1u);
  const std::string shown = r["matches"][0]["originalLine"];
  // The start of the line is cut and marked with an ellipsis, while the file name in front stays;
  // the error at the far end must remain visible.
  EXPECT_EQ(shown.rfind("[20260505.log] \u2026xxx", 0), 0u);
  // 17 is the length of " not enough money" with its leading space.
  EXPECT_EQ(shown.substr(shown.size() - 17), " not enough money");
  EXPECT_EQ(r["truncated"], true);

  // One small file read whole: nothing older was left.
  fs::remove_all(logs);
  write_file(logs / "20260506.log", "0\t08:00:00.000\tGrid EURUSD,H1: started\r\n");
  r = tail({{"terminalId", id4}});
  EXPECT_EQ(r["logFilesFound"], 1);
  EXPECT_EQ(r["olderLinesUnread"], false);
  // With a single line read, both ends of the span are the time of that line.
  EXPECT_EQ(r["spanFrom"], r["spanTo"]);
}

TEST_F(LogCommands, LogsDeletedAndMadeAnewWhileScanningAreSkipped) {
  const auto logs = data4 / "MQL4" / "Logs";
  for (int i = 0; i < 20; ++i)
    write_file(logs / ("202604" + std::to_string(10 + i) + ".log"), "0\t08:00:00.000\tEA: requote\r\n");
  write_file(logs / "20260501.log", "0\t09:00:00.000\tEA: not enough money\r\n");
  // Links that lead nowhere, where the system has them.
  std::error_code ec;
  // The error_code form does not throw where links are not permitted; the link checks are then
  // left out. The two links made next point at each other, so following them never reaches a file.
  fs::create_symlink(logs / "gone.log", logs / "dangling.log", ec);
  const bool links = !ec;
  if (links) {
    fs::create_symlink(logs / "loop2.log", logs / "loop1.log");
    fs::create_symlink(logs / "loop1.log", logs / "loop2.log");
  }
  // A cleaner deletes the old logs and they are made again, all along.
  std::atomic<bool> stop{false};
  // The thread uses logs and stop by reference, so it must be joined before either goes out of
  // scope.
  std::thread churn([&] {
    for (int round = 0; !stop; ++round) {
      const auto p = logs / ("202604" + std::to_string(10 + round % 20) + ".log");
      // An exception leaving a thread ends the whole program, so a failed removal is only noted
      // here and the round goes on.
      std::error_code e;
      fs::remove(p, e);
      // The temporary stream closes at the end of the statement. Between its opening and the write
      // a scan can meet an empty file.
      std::ofstream(p, std::ios::binary) << "0\t08:00:00.000\tEA: requote\r\n";
    }
  });
  int failed = 0;
  for (int i = 0; i < 30; ++i) {
    // 30 is more than the 21 real files, so every scan also tries the ones being deleted.
    auto r = call("zrv_tail_terminal_logs", {{"terminalId", id4}, {"maxFiles", 30}});
    if (!r.ok) {
      // Failures are counted and the loop goes on: leaving the test here would destroy a thread
      // not yet joined, which ends the program.
      ++failed;
      ADD_FAILURE() << r.json;
      continue;
    }
    // The newest file is always there and read.
    const json reply = json::parse(r.json);
    bool newest = false;
    for (const auto& m : reply["matches"]) newest = newest || m["patternId"] == "not_enough_money";
    EXPECT_TRUE(newest) << r.json;
  }
  // The order matters: without the flag the join would never return. After it the last round is
  // complete and all 20 files exist again.
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0);
  if (links) {
    test::LogCapture log;
    auto r = tail({{"terminalId", id4}, {"maxFiles", 30}});
    // 20 files of April and the one of May; none of the three links is counted.
    EXPECT_EQ(r["logFilesFound"], 21);
    EXPECT_TRUE(log.contains("[ZRV] log file passed over: " + (logs / "dangling.log").string())) << log.text();
  }
}

}  // namespace
