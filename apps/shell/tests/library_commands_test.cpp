// The library and backup commands through the dispatcher, with a discovered terminal whose data
// folder bounds what uninstall and roll-back may touch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "deploy/deploy.hpp"
#include "core/data_root.hpp"
#include "sniffer/discovery.hpp"
#include "sniffer/terminal_info.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_fixture.hpp"

using namespace zrv;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  test::write_file(p, content);
}

struct LibraryCommands : ::testing::Test {
  test::TerminalMachine m;
  fs::path install, data;
  std::string id;

  void SetUp() override {
    test::set_env_path("LOCALAPPDATA", m / "AppData/Local");
    install = m.make_install("apps/MT4", true, false);
    const fs::path dir = m.make_data(m / "AppData/Roaming/MetaQuotes/Terminal/ABCDEF", "MQL4");
    Settings s;
    s.custom_terminal_paths = {install.string()};
    s.terminal_data_dir_overrides = {{install.string(), dir.string()}};
    m.set_settings(s);
    auto list = json::parse(m.call("zrv_list_terminals").json);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    id = list[0]["id"];
    ASSERT_TRUE(list[0]["dataDir"].is_string()) << list.dump();
    data = fs::path(list[0]["dataDir"].get<std::string>());
  }
};

TEST_F(LibraryCommands, ListVerifyUninstall) {
  auto r = m.call("zrv_list_library");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "[]");
  EXPECT_FALSE(fs::exists(data_root_dir() / "library.json"));

  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["code"], "STORE.INDICATOR_NOT_FOUND");
  EXPECT_EQ(json::parse(r.json)["message"], "STORE.INDICATOR_NOT_FOUND: rsi");

  const fs::path target = data / "MQL4";
  put(target / "Indicators/rsi.ex4", "x");
  LibraryItem item{"rsi-" + id + "-1.0",
                   "rsi",
                   "1.0",
                   1,
                   id,
                   target.string(),
                   {"Indicators/rsi.ex4"},
                   "2024-01-01T00:00:00+00:00",
                   10,
                   "ab",
                   {DeployType::Indicator}};
  upsert_library_item(item);
  upsert_library_item(LibraryItem{"other", "macd", "1", 1, "elsewhere", "/x", {}, "t", 0, "a", {}});

  r = m.call("zrv_list_library", {{"terminalId", id}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "[" + record::write_compact(item) + "]");
  EXPECT_EQ(json::parse(m.call("zrv_list_library", {{"terminalId", nullptr}}).json).size(), 2u);

  r = m.call("zrv_verify_library_item", {{"itemId", item.id}});
  EXPECT_EQ(r.json, R"({"itemId":")" + item.id + R"(","totalFiles":1,"missingFiles":[],"ok":true})");

  // A running terminal holds its files: refused as an install is, with nothing deleted.
  m.fake.processes->entries.push_back({9, install / "terminal.exe", {}});
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["code"], "DEPLOY.MT4_RUNNING") << r.json;
  EXPECT_TRUE(fs::exists(target / "Indicators/rsi.ex4"));
  m.fake.processes->entries.clear();

  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_FALSE(fs::exists(target / "Indicators/rsi.ex4"));
  EXPECT_TRUE(fs::exists(target / "Indicators"));
  EXPECT_EQ(json::parse(m.call("zrv_list_library").json).size(), 1u);
}

TEST_F(LibraryCommands, BackupCommands) {
  const fs::path target = data / "MQL4";
  put(target / "Indicators/rsi.ex4", "v1");
  upsert_library_item(
      LibraryItem{"rsi-" + id + "-1.0", "rsi", "1.0", 1, id, target.string(), {"Indicators/rsi.ex4"}, "t", 0, "a", {}});

  const fs::path stage = m / "stage";
  put(stage / "Indicators/rsi.ex4", "v2");
  PackageDeployment d{stage, {}, data, "MQL4", "rsi", id, "2.0", 2, 10, "ab"};
  auto out = deploy_package_with_backup(d, std::chrono::system_clock::now());
  EXPECT_EQ(test::read_file(target / "Indicators/rsi.ex4"), "v2");

  auto list = json::parse(m.call("zrv_list_backups").json);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], out.backup.id);
  EXPECT_EQ(list[0]["hasMetadata"], true);
  auto summary = json::parse(m.call("zrv_get_backups_summary").json);
  EXPECT_EQ(summary["totalCount"], 1);

  auto r = m.call("zrv_rollback_to_backup", {{"backupId", out.backup.id}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(out.backup.previous_item);  // the roll-back's own, not the page's
  EXPECT_FALSE(list[0].contains("previousItem"));
  out.backup.previous_item.reset();
  EXPECT_EQ(r.json, write_backup_entry(out.backup));
  EXPECT_EQ(test::read_file(target / "Indicators/rsi.ex4"), "v1");

  r = m.call("zrv_rollback_to_backup", {{"backupId", ".."}});
  EXPECT_EQ(json::parse(r.json)["message"], "SYSTEM.INTERNAL: backup '..' not found");

  r = m.call("zrv_prune_backups", {{"olderThanDays", 0u}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "[\"" + out.backup.id + "\"]");
  EXPECT_EQ(m.call("zrv_list_backups").json, "[]");
  EXPECT_FALSE(m.call("zrv_prune_backups", {{"olderThanDays", -1}}).ok);
}

TEST_F(LibraryCommands, RecordsOfATerminalWhoseIdChangedStillReachItsFiles) {
  // The terminal's id changes with its last login; its data folder still holds the files.
  const fs::path target = data / "MQL4";
  put(target / "Indicators/rsi.ex4", "v1");
  const fs::path stage = m / "stage";
  put(stage / "Indicators/rsi.ex4", "v2");
  put(stage / "Indicators/extra.ex4", "new");
  auto out = deploy_package_with_backup(PackageDeployment{stage, {}, data, "MQL4", "rsi", "old-id", "2.0", 2, 10, "ab"},
                                        std::chrono::system_clock::now());
  auto r = m.call("zrv_rollback_to_backup", {{"backupId", out.backup.id}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(test::read_file(target / "Indicators/rsi.ex4"), "v1");
  EXPECT_FALSE(fs::exists(target / "Indicators/extra.ex4"));

  put(target / "Indicators/macd.ex4", "m");
  upsert_library_item(LibraryItem{
      "macd-old-id-1", "macd", "1", 1, "old-id", target.string(), {"Indicators/macd.ex4"}, "t", 0, "a", {}});
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "macd"}, {"targetTerminalId", "old-id"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_FALSE(fs::exists(target / "Indicators/macd.ex4"));
  EXPECT_TRUE(load_library_index().items.empty());
}

#ifndef _WIN32
TEST_F(LibraryCommands, APipeAsBackupMetadataHoldsNoCommand) {
  const fs::path folder = data_root_dir() / "backups" / "rsi-t-20260101-000000";
  fs::create_directories(folder);
  test::make_fifo(folder / "_backup-meta.json");
  EXPECT_TRUE(test::finishes_despite_fifo(folder / "_backup-meta.json", [&] {
    auto r = m.call("zrv_rollback_to_backup", {{"backupId", "rsi-t-20260101-000000"}});
    EXPECT_EQ(json::parse(r.json)["message"], "SYSTEM.IO: not a regular file") << r.json;
    r = m.call("zrv_list_backups");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(json::parse(r.json).at(0)["hasMetadata"], false);
  }));
}
#endif

}  // namespace
