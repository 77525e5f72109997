// The log and diagnosis commands through the dispatcher, on terminals found by discovery.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sniffer/terminal_info.hpp"
#include "support/env.hpp"
#include "support/terminal_fixture.hpp"

using namespace zrv;
using test::TerminalMachine;
using test::write_file;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string error_json(const std::string& code, const std::string& message, bool recoverable) {
  return json{{"code", code}, {"details", nullptr}, {"message", message}, {"recoverable", recoverable}}.dump();
}

struct LogCommands : ::testing::Test {
  TerminalMachine m;
  fs::path mt4, mt5, data4;
  std::string id4, id5;

  void SetUp() override {
    test::set_env_path("LOCALAPPDATA", m / "AppData/Local");
    mt4 = m.make_install("apps/MT4", true, false);
    mt5 = m.make_install("apps/MT5", false, true);
    data4 = m.make_data(m / "d4", "MQL4");
    Settings s;
    s.custom_terminal_paths = {mt4.string(), mt5.string()};
    s.terminal_data_dir_overrides = {{mt4.string(), data4.string()}};
    m.set_settings(s);
    id4 = terminal_id(mt4, std::nullopt);
    id5 = terminal_id(mt5, std::nullopt);
  }
  void TearDown() override { test::unset_env("LOCALAPPDATA"); }

  // Arguments as the page sends them: JSON text, so non-negative numbers read as unsigned.
  test::CallResult call(const std::string& name, const json& args) { return m.call(name, json::parse(args.dump())); }

  json tail(const json& args) {
    auto r = call("zrv_tail_terminal_logs", args);
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  }
};

TEST_F(LogCommands, TailBoundsThroughTheDispatcher) {
  // 35 files of 6000 lines, no line feed at the end, nothing that matches.
  std::string body;
  for (int i = 1; i <= 6000; ++i)
    body += (i > 1 ? "\n" : "") + std::string("0\t10:00:00.000\ttick ") + std::to_string(i);
  for (int f = 0; f < 35; ++f) write_file(data4 / "MQL4" / "Logs" / ("2024050" + std::to_string(f) + ".log"), body);

  struct Case {
    json args;
    std::size_t files;
    std::uint64_t lines;
  };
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
    EXPECT_EQ(r.json, json(text).dump());
  }
}

TEST_F(LogCommands, TailMatchesWithUserPatternsAndErrors) {
  write_file(
      m / "AppData/Local/Zarvio/log-patterns.json",
      R"j({"patterns":[{"id":"margin_call","pattern":"margin call on (\\w+)","severity":"warn","hintEn":"Margin call on $1."}]})j");
  write_file(data4 / "MQL4" / "Logs" / "a.log",
             "2024.05.01 10:00:00.000\tGrid EURUSD,H1: Cannot open file 'a.csv'\r\n"
             "2024.05.02 08:30:00.000\tAccount: margin call on 12345\r\n");
  auto r = tail({{"terminalId", id4}});
  ASSERT_EQ(r["matches"].size(), 2u);
  EXPECT_EQ(
      r["matches"][0].dump(),
      R"({"captures":["12345"],"category":"","hintEn":"Margin call on 12345.","hintZh":"","lineNo":2,"originalLine":"[a.log] 2024.05.02 08:30:00.000\tAccount: margin call on 12345","patternId":"margin_call","severity":"warn","ts":"2024-05-02T08:30:00Z"})");
  EXPECT_EQ(r["matches"][1]["patternId"], "cannot_open_file");
  EXPECT_EQ(r["matches"][1]["originalLine"],
            "[a.log] 2024.05.01 10:00:00.000\tGrid EURUSD,H1: Cannot open file 'a.csv'");
  EXPECT_EQ(r["matches"][1]["hintEn"].get<std::string>().rfind("Cannot open file a.csv.", 0), 0u);
  EXPECT_EQ(r["matches"][1]["action"].dump(), R"({"kind":"open_mql_files","label":"MQL4/Files"})");

  // Unknown id (also one that differs only in letter case), then a terminal without a data folder.
  std::string upper = id4;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& id : {std::string("nope"), upper}) {
    auto e = m.call("zrv_tail_terminal_logs", {{"terminalId", id}});
    EXPECT_FALSE(e.ok);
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
  EXPECT_EQ(report["checks"][1]["detailsJson"].dump(), R"({"confidence":100,"dataDirSource":"manual_override"})");

  auto e = m.call("zrv_diagnose_terminal", {{"terminalId", "x" + id4}});
  EXPECT_EQ(e.json, error_json("DEPLOY.TERMINAL_NOT_FOUND", "DEPLOY.TERMINAL_NOT_FOUND: x" + id4, false));
  e = m.call("zrv_diagnose_terminal", json::object());
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.json, json("invalid args `terminalId` for command `zrv_diagnose_terminal`: command zrv_diagnose_terminal "
                         "missing required key terminalId")
                        .dump());

  auto all = m.call("zrv_diagnose_all_terminals");
  ASSERT_TRUE(all.ok) << all.json;
  auto reports = json::parse(all.json);
  auto list = json::parse(m.call("zrv_list_terminals").json);
  ASSERT_EQ(reports.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(reports[i]["terminalId"], list[i]["id"]);
  EXPECT_EQ(reports[1]["severity"], "error");
  EXPECT_EQ(reports[1]["checks"].size(), 5u);

  m.set_settings(Settings{});
  all = m.call("zrv_diagnose_all_terminals");
  EXPECT_EQ(all.json, "[]");
}

}  // namespace
