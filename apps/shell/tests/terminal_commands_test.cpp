// The terminal commands through the dispatcher: edits of the settings, their list replies, opening
// terminals and folders, and the failures the page receives as AppError JSON.
#include <gtest/gtest.h>

#include "sniffer/discovery.hpp"
#include "sniffer/terminal_info.hpp"
#include "support/terminal_fixture.hpp"

using namespace zrv;
using test::TerminalMachine;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json parse(const std::string& s) { return json::parse(s); }

std::string error_json(const std::string& code, const std::string& message, bool recoverable) {
  return json{{"code", code}, {"details", nullptr}, {"message", message}, {"recoverable", recoverable}}.dump();
}

struct TerminalCommands : ::testing::Test {
  TerminalMachine m;
  fs::path mt4, mt5;
  std::string id4, id5;

  void SetUp() override {
    mt4 = m.make_install("apps/MT4", true, false);
    mt5 = m.make_install("apps/MT5", false, true);
    Settings s;
    s.custom_terminal_paths = {mt4.string(), (mt5 / "terminal64.exe").string()};
    m.set_settings(s);
    id4 = terminal_id(mt4, std::nullopt);
    id5 = terminal_id(mt5, std::nullopt);
  }

  json list() {
    auto r = m.call("zrv_list_terminals");
    EXPECT_TRUE(r.ok) << r.json;
    return parse(r.json);
  }
};

TEST_F(TerminalCommands, AddCustomTerminalComparesPathsAsWritten) {
  // Same path in another spelling: nothing added, settings.json still rewritten.
  auto r = m.call("zrv_add_custom_terminal", {{"path", mt4.string() + "//./"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(m.settings().custom_terminal_paths.size(), 2u);
  EXPECT_TRUE(fs::exists(m / "settings.json"));
  EXPECT_EQ(r.json, m.call("zrv_list_terminals").json);

  // Other letter case in a folder name is another entry (discovery still lists one terminal).
  std::string other_case = m.root().string() + "/apps/mt4";
  m.make_install("apps/mt4", true, false);
  ASSERT_TRUE(m.call("zrv_add_custom_terminal", {{"path", other_case}}).ok);
  auto paths = m.settings().custom_terminal_paths;
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[2], other_case);
  EXPECT_EQ(list().size(), 2u);
}

// A custom path is saved as given: one that does not exist yet (a drive not mounted) is kept for
// later, and a file that is not the terminal program lists the terminal of its folder. Only the root of
// a drive or of the file system is refused, and the settings stay as they were then.
TEST_F(TerminalCommands, AddCustomTerminalSavesThePathAsGiven) {
  std::vector<std::string> roots = {"/", "//", "/..", "/./"};
#ifdef _WIN32
  for (const char* r : {"C:\\", "c:/", "C:", "C:\\.."}) roots.push_back(r);
#endif
  for (const std::string& path : roots) {
    auto r = m.call("zrv_add_custom_terminal", {{"path", path}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.json, json("invalid args `path` for command `zrv_add_custom_terminal`: the root of a drive or of the "
                           "file system is not a terminal folder")
                          .dump())
        << path;
  }
  EXPECT_EQ(m.settings().custom_terminal_paths.size(), 2u);
  EXPECT_FALSE(fs::exists(m / "settings.json"));

  const fs::path other = m.make_install("apps/Other", false, true);
  test::write_file(other / "metaeditor64.exe", "MZ");
  const std::string missing = (m / "unmounted/MT5").string();
  const std::string editor = (other / "metaeditor64.exe").string();
  auto r = m.call("zrv_add_custom_terminal", {{"path", missing}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(parse(r.json).size(), 2u);  // nothing there to list yet
  r = m.call("zrv_add_custom_terminal", {{"path", editor}});
  ASSERT_TRUE(r.ok) << r.json;
  auto l = parse(r.json);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const json& t) {
    return t["id"] == terminal_id(other, std::nullopt);
  })) << r.json;
  EXPECT_EQ(m.settings().custom_terminal_paths,
            (std::vector<std::string>{mt4.string(), (mt5 / "terminal64.exe").string(), missing, editor}));

  // The drive comes back: the terminal saved for it is listed.
  m.make_install("unmounted/MT5", false, true);
  EXPECT_EQ(list().size(), 4u);
}

TEST_F(TerminalCommands, RemoveCustomTerminalTakesItsEntriesAndOverrides) {
  fs::path data = m.make_data(m / "d5", "MQL5");
  Settings s = m.settings();
  s.custom_terminal_paths.push_back(m.root().string() + "/unrelated");
  s.terminal_data_dir_overrides = {{mt5.string(), data.string()}, {mt4.string(), data.string()}};
  m.set_settings(s);

  auto r = m.call("zrv_remove_custom_terminal", {{"terminalId", id5}});
  ASSERT_TRUE(r.ok) << r.json;
  Settings after = m.settings();
  EXPECT_EQ(after.custom_terminal_paths, (std::vector<std::string>{mt4.string(), m.root().string() + "/unrelated"}));
  ASSERT_EQ(after.terminal_data_dir_overrides.size(), 1u);
  EXPECT_EQ(after.terminal_data_dir_overrides[0].install_path, mt4.string());
  auto l = parse(r.json);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["id"], id4);
}

TEST_F(TerminalCommands, RemoveRegistryTerminalLeavesCustomPathsAlone) {
  fs::path reg = m.make_install("reg/MT4", true, false);
  m.fake.registry->set_text(platform::RegistryHive::CurrentUser,
                            "Software\\MetaQuotes\\Terminal\\BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "Path", reg.string());
  Settings s = m.settings();
  s.terminal_data_dir_overrides = {{reg.string() + "/", (m / "x").string()}};
  m.set_settings(s);
  auto r = m.call("zrv_remove_custom_terminal", {{"terminalId", terminal_id(reg, std::nullopt)}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(m.settings().custom_terminal_paths.size(), 2u);
  EXPECT_TRUE(m.settings().terminal_data_dir_overrides.empty());
  EXPECT_EQ(parse(r.json).size(), 3u);  // still found through the registry
}

TEST_F(TerminalCommands, SetDataDirStoresTheFolderAboveTheMqlFolder) {
  fs::path data = m.make_data(m / "data/Five", "MQL5");
  auto r = m.call("zrv_set_terminal_data_dir", {{"terminalId", id5}, {"dataDir", (data / "MQL5").string() + "/"}});
  ASSERT_TRUE(r.ok) << r.json;
  // Twice for the same terminal: one override, the newer one, at the end.
  fs::path data2 = m.make_data(m / "data" / "Five2", "MQL5");  // in the system's own form, as it is stored
  Settings s = m.settings();
  s.terminal_data_dir_overrides.insert(s.terminal_data_dir_overrides.begin(), {mt4.string(), (m / "data/x").string()});
  m.set_settings(s);
  r = m.call("zrv_set_terminal_data_dir", {{"terminalId", id5}, {"dataDir", data2.string()}});
  ASSERT_TRUE(r.ok) << r.json;
  auto overrides = m.settings().terminal_data_dir_overrides;
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[1].install_path, mt5.string());
  EXPECT_EQ(overrides[1].data_dir, data2.string());
  auto l = parse(r.json);
  EXPECT_EQ(l[1]["dataDir"], data2.string());
  EXPECT_EQ(l[1]["dataDirSource"], "manual_override");
  EXPECT_EQ(l[1]["dataDirConfidence"], 100);
  EXPECT_EQ(l[1]["installStatus"], "ready");
  EXPECT_TRUE(fs::is_empty(data2 / "MQL5"));  // the probe left nothing behind
}

TEST_F(TerminalCommands, SetDataDirRefusesFoldersWithoutTheMqlFolderOrNotWritable) {
  const std::string unresolved5 =
      error_json("DEPLOY.DATA_DIR_UNRESOLVED",
                 "DEPLOY.DATA_DIR_UNRESOLVED: 所选目录不是有效的 MT5 数据目录：缺少 MQL5 子目录", true);
  fs::path only4 = m.make_data(m / "data/Only4", "MQL4");
  auto r = m.call("zrv_set_terminal_data_dir", {{"terminalId", id5}, {"dataDir", only4.string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, unresolved5);
  // An MQL5 folder chosen for an MT4 terminal is kept as it is, and lacks MQL4.
  fs::create_directories(m / "data/Five/MQL5/MQL4x");
  r = m.call("zrv_set_terminal_data_dir", {{"terminalId", id4}, {"dataDir", (m / "data/Five/MQL5").string()}});
  EXPECT_EQ(r.json, error_json("DEPLOY.DATA_DIR_UNRESOLVED",
                               "DEPLOY.DATA_DIR_UNRESOLVED: 所选目录不是有效的 MT4 数据目录：缺少 MQL4 子目录", true));
  r = m.call("zrv_set_terminal_data_dir", {{"terminalId", id5}, {"dataDir", (m / "no/such").string()}});
  EXPECT_EQ(r.json, unresolved5);
  // A chosen path under a file is not a folder at all.
  test::write_file(m / "file", "x");
  r = m.call("zrv_set_terminal_data_dir", {{"terminalId", id5}, {"dataDir", (m / "file/MQL5").string()}});
  EXPECT_EQ(r.json, unresolved5);

  // A folder whose probe cannot be created: the MQL folder sits so deep that the probe's path is too long.
  fs::path deep = m.make_deep_folder("deep", 4045);
  fs::create_directories(deep / "MQL5");
  r = m.call("zrv_set_terminal_data_dir", {{"terminalId", id5}, {"dataDir", deep.string()}});
#ifdef _WIN32
  // Which error an over-long path gives on Windows depends on its version and long-path setting.
  const auto refused = parse(r.json);
  EXPECT_EQ(refused["code"], "DEPLOY.DATA_DIR_NOT_WRITABLE");
  EXPECT_EQ(refused["recoverable"], true);
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("DEPLOY.DATA_DIR_NOT_WRITABLE: 所选数据目录不可写 " +
                                                                deep.string() + "："))
      << r.json;
#else
  EXPECT_EQ(r.json, error_json("DEPLOY.DATA_DIR_NOT_WRITABLE",
                               "DEPLOY.DATA_DIR_NOT_WRITABLE: 所选数据目录不可写 " + deep.string() +
                                   "：File name too long (os error 36)",
                               true));
#endif
  EXPECT_TRUE(m.settings().terminal_data_dir_overrides.empty());
}

TEST_F(TerminalCommands, ClearDataDirWithoutOverridesStillSaves) {
  auto before = m.call("zrv_list_terminals").json;
  auto r = m.call("zrv_clear_terminal_data_dir", {{"terminalId", id4}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, before);
  EXPECT_TRUE(fs::exists(m / "settings.json"));
}

TEST_F(TerminalCommands, UnknownIdsAreNotFound) {
  std::string upper = id4;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* cmd : {"zrv_remove_custom_terminal", "zrv_clear_terminal_data_dir", "zrv_open_terminal",
                          "zrv_open_terminal_data_dir"}) {
    auto r = m.call(cmd, {{"terminalId", upper}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, error_json("DEPLOY.TERMINAL_NOT_FOUND", "DEPLOY.TERMINAL_NOT_FOUND: " + upper, false)) << cmd;
  }
  auto r = m.call("zrv_set_terminal_data_dir", {{"terminalId", "nope"}, {"dataDir", "/"}});
  EXPECT_EQ(r.json, error_json("DEPLOY.TERMINAL_NOT_FOUND", "DEPLOY.TERMINAL_NOT_FOUND: nope", false));
  r = m.call("zrv_open_terminal", {{"terminalId", 5}});
  EXPECT_EQ(
      r.json,
      json("invalid args `terminalId` for command `zrv_open_terminal`: invalid type: integer `5`, expected a string")
          .dump());
}

TEST_F(TerminalCommands, OpenTerminalStartsTheRightProgram) {
  // MT4 without terminal.exe is started through terminal64.exe.
  fs::path odd = m.make_install("apps/Odd4", false, true);
  fs::create_directories(odd / "MQL4");
  Settings s = m.settings();
  s.custom_terminal_paths.push_back(odd.string());
  m.set_settings(s);
  auto r = m.call("zrv_open_terminal", {{"terminalId", terminal_id(odd, std::nullopt)}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  r = m.call("zrv_open_terminal", {{"terminalId", id4}});
  ASSERT_TRUE(r.ok) << r.json;
  auto started = m.fake.processes->started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].program, odd / "terminal64.exe");
  EXPECT_EQ(started[0].working_dir, odd);
  EXPECT_TRUE(started[0].arguments.empty());
  EXPECT_FALSE(started[0].wait);
  EXPECT_EQ(started[1].program, mt4 / "terminal.exe");

  // A portable terminal (its data in its own folder) is started with /portable, or it would open with a
  // data folder under %APPDATA% instead.
  fs::path portable = m.make_install("apps/Portable4", true, false);
  fs::create_directories(portable / "MQL4");
  fs::create_directories(portable / "config");
  s.custom_terminal_paths.push_back(portable.string());
  m.set_settings(s);
  r = m.call("zrv_open_terminal", {{"terminalId", terminal_id(portable, std::nullopt)}});
  ASSERT_TRUE(r.ok) << r.json;
  started = m.fake.processes->started();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].program, portable / "terminal.exe");
  EXPECT_EQ(started[2].arguments, std::vector<std::string>{"/portable"});

  // A running terminal is left alone.
  m.fake.processes->entries.push_back({9, mt5 / "terminal64.exe", {}});
  r = m.call("zrv_open_terminal", {{"terminalId", id5}});
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(m.fake.processes->started().size(), 3u);

  m.fake.processes->start_error = std::make_error_code(std::errc::permission_denied);
  r = m.call("zrv_open_terminal", {{"terminalId", id4}});
  EXPECT_EQ(r.json, error_json("SYSTEM.IO", "SYSTEM.IO: Permission denied (os error 13)", false));
}

TEST_F(TerminalCommands, OpenDataDirNeedsAKnownFolder) {
  auto r = m.call("zrv_open_terminal_data_dir", {{"terminalId", id4}});
  EXPECT_EQ(r.json,
            error_json("DEPLOY.DATA_DIR_UNRESOLVED",
                       "DEPLOY.DATA_DIR_UNRESOLVED: 真实数据目录尚未确认，请先重新检测或手动指定数据目录", true));
  fs::path data = m.make_data(m / "d4", "MQL4");
  ASSERT_TRUE(m.call("zrv_set_terminal_data_dir", {{"terminalId", id4}, {"dataDir", data.string()}}).ok);
  r = m.call("zrv_open_terminal_data_dir", {{"terminalId", id4}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(m.fake.opener->opened(), std::vector<std::string>{data.string()});
  m.fake.opener->error = std::make_error_code(std::errc::no_such_file_or_directory);
  r = m.call("zrv_open_terminal_data_dir", {{"terminalId", id4}});
  EXPECT_EQ(r.json, error_json("SYSTEM.IO", "SYSTEM.IO: No such file or directory (os error 2)", false));
}

TEST_F(TerminalCommands, FailedSaveIsReportedAndStaysInMemory) {
  m.state_->settings_path = m / "settings.json/inside-a-file";
  test::write_file(m / "settings.json", "{}");
  auto r = m.call("zrv_add_custom_terminal", {{"path", mt5.string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(parse(r.json)["code"], "SETTINGS.IO");
  EXPECT_EQ(m.settings().custom_terminal_paths.back(), mt5.string());
}

}  // namespace
