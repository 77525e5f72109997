// The library and backup commands through the dispatcher, with a discovered terminal whose data
// folder bounds what uninstall and roll-back may touch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "deploy/deploy.hpp"
#include "platform/links.hpp"
#include "deploy/terminal_journal.hpp"
#include "core/data_root.hpp"
#include "core/events.hpp"
#include "sniffer/discovery.hpp"
#include "sniffer/terminal_info.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_fixture.hpp"

using namespace zrv;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Makes the parent folders before writing, so a test can name a deep path in one call. Folders
// that already exist are no error, which lets the tests call it again to put back a file they
// damaged or deleted.
void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  test::write_file(p, content);
}

// Gives each test its own machine with one terminal that the real discovery has found. The tests
// write records and deployments under `id` and `data`, then drive the commands with the same id,
// so a record and the listed terminal agree unless a test makes them differ on purpose.
struct LibraryCommands : ::testing::Test {
  test::TerminalMachine m;
  fs::path install, data;
  std::string id;

  void SetUp() override {
    // Set before the settings are saved and the first command runs, so that whatever reads
    // LOCALAPPDATA sees the test machine's folder from the start.
    test::set_env_path("LOCALAPPDATA", m / "AppData/Local");
    install = m.make_install("apps/MT4", true, false);
    const fs::path dir = m.make_data(m / "AppData/Roaming/MetaQuotes/Terminal/ABCDEF", "MQL4");
    Settings s;
    // The override is keyed by the same string as the custom path. It ties this install to the
    // data folder made above.
    s.custom_terminal_paths = {install.string()};
    s.terminal_data_dir_overrides = {{install.string(), dir.string()}};
    m.set_settings(s);
    // The id and the data folder are read back from the listing and not built by hand, so the
    // records written later carry the values discovery reports. The assertions stop the set-up
    // before a missing entry or a null folder is used.
    auto list = json::parse(m.call("zrv_list_terminals").json);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    id = list[0]["id"];
    ASSERT_TRUE(list[0]["dataDir"].is_string()) << list.dump();
    data = fs::path(list[0]["dataDir"].get<std::string>());
  }
};

TEST_F(LibraryCommands, ListVerifyUninstall) {
  // Listing an empty library only reads: it answers an empty array and leaves no library.json
  // behind.
  auto r = m.call("zrv_list_library");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "[]");
  EXPECT_FALSE(fs::exists(data_root_dir() / "library.json"));

  // With no record for the indicator there is nothing to uninstall. The message repeats the code
  // and adds the indicator id after it.
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["code"], "STORE.INDICATOR_NOT_FOUND");
  EXPECT_EQ(json::parse(r.json)["message"], "STORE.INDICATOR_NOT_FOUND: rsi");

  const fs::path target = data / "MQL4";
  put(target / "Indicators/rsi.ex4", "x");
  // Deployed files are given relative to the deploy path, with forward slashes, so this one
  // resolves to the file just written under MQL4.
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
  // A second item under another terminal id gives the filter something to leave out, and later
  // shows that the uninstall removes one record and not the whole index.
  upsert_library_item(LibraryItem{"other", "macd", "1", 1, "elsewhere", "/x", {}, "t", 0, "a", {}});

  r = m.call("zrv_list_library", {{"terminalId", id}});
  ASSERT_TRUE(r.ok);
  // Compared as whole text, so field names, field order and compact spacing are all part of what
  // the page receives.
  EXPECT_EQ(r.json, "[" + record::write_compact(item) + "]");
  // A null terminal id means no filter: both items come back, where the call with `id` gave one.
  EXPECT_EQ(json::parse(m.call("zrv_list_library", {{"terminalId", nullptr}}).json).size(), 2u);

  r = m.call("zrv_verify_library_item", {{"itemId", item.id}});
  EXPECT_EQ(r.json, R"({"itemId":")" + item.id + R"(","totalFiles":1,"missingFiles":[],"ok":true})");

  // The file goes, but its top folder Indicators stays even though it is now empty. One of the two
  // records is left, the one for the other terminal.
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_FALSE(fs::exists(target / "Indicators/rsi.ex4"));
  EXPECT_TRUE(fs::exists(target / "Indicators"));
  EXPECT_EQ(json::parse(m.call("zrv_list_library").json).size(), 1u);
}

// A running terminal is no reason to refuse an uninstall: a file it holds open cannot be deleted, and
// that file fails the uninstall as any such file does, staying in the record; the others go.
TEST_F(LibraryCommands, AnUninstallWhileTheTerminalRunsDeletesWhatItCan) {
  // The fake process runs the executable inside the install folder, which is what makes the
  // listing report the terminal as running. The assertion checks that precondition, since without
  // it the test would show nothing about a running terminal.
  m.fake.processes->entries.push_back({9, install / "terminal.exe", {}});
  ASSERT_TRUE(json::parse(m.call("zrv_list_terminals").json)[0]["isRunning"].get<bool>());
  const fs::path target = data / "MQL4";
  put(target / "Indicators/rsi.ex4", "x");
  put(target / "Indicators/held.ex4", "x");
  upsert_library_item(LibraryItem{"rsi-" + id + "-1.0",
                                  "rsi",
                                  "1.0",
                                  1,
                                  id,
                                  target.string(),
                                  {"Indicators/rsi.ex4", "Indicators/held.ex4"},
                                  "t",
                                  0,
                                  "a",
                                  {}});
  const fs::path held = target / "Indicators/held.ex4";
  // Stands in for a file held open, which Linux would let go without complaint. The hook answers
  // with an error for the held file and with an empty code for others. The paths are compared as
  // files on disk, so a different spelling of the same path still matches.
  change_recovery(*m.state_).set_file_change_hook([&](const fs::path& f) {
    return fs::equivalent(f, held) ? std::make_error_code(std::errc::permission_denied) : std::error_code();
  });
  auto r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  // Cleared as soon as the call returns: the lambda refers to a local of this test, and the second
  // uninstall below has to be able to delete the file.
  change_recovery(*m.state_).set_file_change_hook(nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["code"], "DEPLOY.PERMISSION_DENIED") << r.json;
  EXPECT_FALSE(fs::exists(target / "Indicators/rsi.ex4"));
  EXPECT_TRUE(fs::exists(held));
  // The failed uninstall still saves its progress. The record listed two files, one was deleted,
  // and the one that remains on disk is the one that remains in the record.
  auto listed = json::parse(m.call("zrv_list_library").json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["deployedFiles"], json::array({"Indicators/held.ex4"}));

  // Running the command again finishes the work from the shortened record, and with no file left
  // the record goes too.
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(m.call("zrv_list_library").json, "[]");
}

// Files deleted by hand leave their folders empty: the uninstall takes those folders too.
TEST_F(LibraryCommands, AnUninstallRemovesTheFoldersFilesDeletedByHandLeftEmpty) {
  const fs::path target = data / "MQL4";
  put(target / "Indicators/Hand/a.ex4", "a");
  put(target / "Indicators/Hand/Deeper/b.ex4", "b");
  put(target / "Indicators/c.ex4", "c");
  upsert_library_item(LibraryItem{"rsi-" + id + "-1.0",
                                  "rsi",
                                  "1.0",
                                  1,
                                  id,
                                  target.string(),
                                  {"Indicators/Hand/a.ex4", "Indicators/Hand/Deeper/b.ex4", "Indicators/c.ex4"},
                                  "t",
                                  0,
                                  "a",
                                  {}});
  // Deleted behind the library's back: the record still lists three files, while Hand and
  // Hand/Deeper stay on disk as empty folders. The uninstall must treat the two missing files as
  // already gone and not as a failure.
  fs::remove(target / "Indicators/Hand/a.ex4");
  fs::remove(target / "Indicators/Hand/Deeper/b.ex4");
  auto r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  ASSERT_TRUE(r.ok) << r.json;
  // Hand can go only after Deeper inside it has gone, so this covers both levels. Indicators is
  // kept although c.ex4 was its last file.
  EXPECT_FALSE(fs::exists(target / "Indicators/Hand"));
  EXPECT_FALSE(fs::exists(target / "Indicators/c.ex4"));
  EXPECT_TRUE(fs::is_directory(target / "Indicators"));
  EXPECT_EQ(m.call("zrv_list_library").json, "[]");
}

// MetaTrader's own uninstaller removes the program and leaves the data folder with everything installed
// in it. An uninstall and a roll-back then work in the data folder the record names; nothing outside it
// is touched, and a record that names no terminal's data folder is still refused.
TEST_F(LibraryCommands, UninstallAndRollBackWorkWhenOnlyTheDataFolderIsLeft) {
  const fs::path target = data / "MQL4";
  put(target / "Indicators/rsi.ex4", "user's");
  // Builds a chain of versions for one file: version 1 replaces the user's own file and version 2
  // replaces version 1. The digit of the version string doubles as the version number, so "2"
  // gives 2. part.ex4 has no earlier version outside the package.
  for (const std::string v : {"1", "2"}) {
    const fs::path stage = m / ("stage-" + v);
    put(stage / "Indicators/rsi.ex4", "rsi " + v);
    put(stage / "Indicators/Rsi/part.ex4", "part " + v);
    deploy_package_with_backup(
        PackageDeployment{stage, {}, data, "MQL4", "rsi", id, v, static_cast<std::uint32_t>(v[0] - '0'), 1, "a"},
        std::chrono::system_clock::now(), change_recovery(*m.state_));
  }
  const fs::path stage = m / "stage-macd";
  put(stage / "Experts/macd.ex4", "macd");
  deploy_package_with_backup(PackageDeployment{stage, {}, data, "MQL4", "macd", id, "1", 1, 1, "a"},
                             std::chrono::system_clock::now(), change_recovery(*m.state_));
  put(m / "outside.txt", "keep");
  update_library_index([&](LibraryIndex& index) {
    find_library_item_mut(index.items, "macd", id)->deployed_files.push_back("../../../../../outside.txt");
  });

  // Both ways to the terminal are taken away, the program folder and the settings that pointed at
  // it. The empty listing proves that the commands below cannot get the data folder from discovery
  // and must work from the record.
  fs::remove_all(install);
  m.set_settings(Settings{});
  ASSERT_EQ(m.call("zrv_list_terminals").json, "[]");

  // Picks the backup made by the update from 1 to 2 by its previous version. The backup of the
  // first install holds the user's file and must not be taken here.
  std::string update_backup;
  for (const auto& b : json::parse(m.call("zrv_list_backups").json))
    if (b["indicatorId"] == "rsi" && b["previousVersion"] == "1") update_backup = b["id"];
  ASSERT_FALSE(update_backup.empty());
  // Rolling back changes the files and the library together: the file reads "rsi 1" again and the
  // record says version 1.
  auto r = m.call("zrv_rollback_to_backup", {{"backupId", update_backup}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(test::read_file(target / "Indicators/rsi.ex4"), "rsi 1");
  EXPECT_EQ(json::parse(m.call("zrv_list_library", {{"terminalId", id}}).json)[0]["version"], "1");

  // The uninstall goes one step further back than the roll-back: it restores the file that was
  // there before version 1. The Rsi folder has no such earlier content, so it disappears.
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "rsi"}, {"targetTerminalId", id}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(test::read_file(target / "Indicators/rsi.ex4"), "user's");  // the user's file is back
  EXPECT_FALSE(fs::exists(target / "Indicators/Rsi"));
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "macd"}, {"targetTerminalId", id}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_FALSE(fs::exists(target / "Experts/macd.ex4"));
  EXPECT_EQ(test::read_file(m / "outside.txt"), "keep");
  EXPECT_EQ(m.call("zrv_list_library").json, "[]");

  // A deploy path that is no package folder of a data folder: nothing is deleted, the record stays.
  put(m / "loose/a.ex4", "a");
  upsert_library_item(
      LibraryItem{"x-" + id + "-1", "x", "1", 1, id, (m / "loose").string(), {"a.ex4"}, "t", 0, "a", {}});
  // The same terminal id was accepted just above, so the refusal comes from the record's deploy
  // path and not from the id.
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "x"}, {"targetTerminalId", id}});
  EXPECT_EQ(json::parse(r.json)["code"], "DEPLOY.TERMINAL_NOT_FOUND") << r.json;
  EXPECT_TRUE(fs::exists(m / "loose/a.ex4"));
  EXPECT_EQ(json::parse(m.call("zrv_list_library").json).size(), 1u);
}

// An update or a reinstall keeps the item's place in the library: the page lists items in library order
// and groups them by terminal in the order of their first items.
TEST_F(LibraryCommands, AnUpdateKeepsTheItemsPlaceInTheLibrary) {
  // Stages and deploys one file for an item. The stage folder is named after item and version, so
  // deploying the same pair twice reuses the folder and acts as a reinstall.
  const auto deploy = [&](const std::string& item, const std::string& v) {
    const fs::path stage = m / ("stage-" + item + v);
    put(stage / ("Indicators/" + item + ".ex4"), v);
    deploy_package_with_backup(PackageDeployment{stage, {}, data, "MQL4", item, id, v, 1, 1, "a"},
                               std::chrono::system_clock::now(), change_recovery(*m.state_));
  };
  // Returns the item ids as the command lists them, without sorting, because the order itself is
  // under test.
  const auto order = [&] {
    std::vector<std::string> out;
    for (const auto& i : json::parse(m.call("zrv_list_library").json)) out.push_back(i["id"]);
    return out;
  };
  deploy("rsi", "1");
  deploy("macd", "1");
  // The item id contains the version, so the update changes rsi's id from one ending in 1 to one
  // ending in 2. Its place must therefore be kept by indicator and terminal: rsi stays ahead of
  // macd, where removing and appending would put it last.
  deploy("rsi", "2");
  EXPECT_EQ(order(), (std::vector<std::string>{"rsi-" + id + "-2", "macd-" + id + "-1"}));
  // Deploying the version already installed keeps the id as well as the place.
  deploy("rsi", "2");
  EXPECT_EQ(order(), (std::vector<std::string>{"rsi-" + id + "-2", "macd-" + id + "-1"}));
}

TEST_F(LibraryCommands, BackupCommands) {
  const fs::path target = data / "MQL4";
  // File and record are set up by hand as version 1.0, so the deployment of 2.0 finds an installed
  // item to replace and has a file to copy into its backup.
  put(target / "Indicators/rsi.ex4", "v1");
  upsert_library_item(
      LibraryItem{"rsi-" + id + "-1.0", "rsi", "1.0", 1, id, target.string(), {"Indicators/rsi.ex4"}, "t", 0, "a", {}});

  const fs::path stage = m / "stage";
  put(stage / "Indicators/rsi.ex4", "v2");
  PackageDeployment d{stage, {}, data, "MQL4", "rsi", id, "2.0", 2, 10, "ab"};
  auto out = deploy_package_with_backup(d, std::chrono::system_clock::now(), change_recovery(*m.state_));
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
  // Dropped before the comparison, since the reply is matched as whole text against an entry
  // written without it.
  out.backup.previous_item.reset();
  EXPECT_EQ(r.json, write_backup_entry(out.backup));
  EXPECT_EQ(test::read_file(target / "Indicators/rsi.ex4"), "v1");

  // Taken as a path, ".." would lead from the backups folder to the data root. It is answered like
  // any unknown backup id.
  r = m.call("zrv_rollback_to_backup", {{"backupId", ".."}});
  EXPECT_EQ(json::parse(r.json)["message"], "SYSTEM.INTERNAL: backup '..' not found");

  // An age limit of zero days takes even the backup made moments ago. After the roll-back no
  // installed item needs it, so it is listed as deleted and nothing is kept.
  r = m.call("zrv_prune_backups", {{"olderThanDays", 0u}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"deleted":[")" + out.backup.id + R"("],"kept":[]})");
  EXPECT_EQ(m.call("zrv_list_backups").json, "[]");
  // A negative age is refused outright and not read as zero or as a very large number.
  EXPECT_FALSE(m.call("zrv_prune_backups", {{"olderThanDays", -1}}).ok);
}

TEST_F(LibraryCommands, RecordsOfATerminalWhoseIdChangedStillReachItsFiles) {
  // The terminal's id changes with its last login; its data folder still holds the files.
  const fs::path target = data / "MQL4";
  put(target / "Indicators/rsi.ex4", "v1");
  const fs::path stage = m / "stage";
  put(stage / "Indicators/rsi.ex4", "v2");
  put(stage / "Indicators/extra.ex4", "new");
  // Deployed under "old-id", which the discovered terminal does not have, but into that terminal's
  // data folder. The roll-back can therefore reach the files only through the folder, not by
  // matching the id.
  auto out = deploy_package_with_backup(PackageDeployment{stage, {}, data, "MQL4", "rsi", "old-id", "2.0", 2, 10, "ab"},
                                        std::chrono::system_clock::now(), change_recovery(*m.state_));
  auto r = m.call("zrv_rollback_to_backup", {{"backupId", out.backup.id}});
  ASSERT_TRUE(r.ok) << r.json;
  // The two files show both halves of a roll-back: rsi.ex4 had an earlier version and gets it
  // back, while extra.ex4 came with the package and is removed.
  EXPECT_EQ(test::read_file(target / "Indicators/rsi.ex4"), "v1");
  EXPECT_FALSE(fs::exists(target / "Indicators/extra.ex4"));

  put(target / "Indicators/macd.ex4", "m");
  upsert_library_item(LibraryItem{
      "macd-old-id-1", "macd", "1", 1, "old-id", target.string(), {"Indicators/macd.ex4"}, "t", 0, "a", {}});
  // The command has to name the id the record was written with, since that is how the item is
  // found in the library.
  r = m.call("zrv_uninstall_indicator", {{"indicatorId", "macd"}, {"targetTerminalId", "old-id"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_FALSE(fs::exists(target / "Indicators/macd.ex4"));
  // Empty for both indicators: rsi had no installed item before its deployment, so the roll-back
  // took its record away, and the uninstall removed macd's.
  EXPECT_TRUE(load_library_index().items.empty());
}

#ifndef _WIN32
// Opening a pipe for reading waits until someone writes to it, so a command that simply opened the
// metadata would hang. The roll-back must refuse it as no regular file, and the listing must still
// show the folder, without metadata.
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

// A backup whose copies are not all there whole (a prune cut short, a copy deleted or cut short by hand)
// would roll the terminal back to a mix of two versions: it is listed as damaged, refused for a
// roll-back with nothing changed, and can still be deleted.
// A folder inside a backup swapped for a link to a folder outside (the trader's, holding files) while the
// backup is deleted, by the delete command and by a prune: the link goes as a link, nothing outside is
// deleted, and each reply says deleted only what is gone. Links on Linux only: Wine makes none.
TEST_F(LibraryCommands, AFolderSwappedForALinkWhileABackupIsDeletedLeavesWhatItLeadsToWhole) {
  const fs::path outside = m / "outside", backups = data_root_dir() / "backups";
  put(outside / "keep.ex4", "keep");
  put(outside / "Sub/keep.ex4", "keep");
  // Tries out a link first and removes it again, so that a system that refuses links skips the
  // test before any backup is made.
  if (!test::try_make_symlink(outside, m / "probe", true)) GTEST_SKIP() << test::kNoSymlinks;
  fs::remove(m / "probe");
  for (const bool prune : {false, true}) {
    SCOPED_TRACE(prune);
    // Each pass gets its own id, so the folder moved aside in the first pass does not stand in the
    // way of the rename in the second.
    const std::string backup_id = "rsi-" + id + (prune ? "-20240101-000001" : "-20240101-000000");
    const fs::path folder = backups / backup_id;
    put(folder / "Indicators/a.ex4", "a");
    put(folder / "Indicators/Trend/b.ex4", "b");
    put(folder / "Indicators/Trend/Deep/c.ex4", "c");
    int swaps = 0;
    // The hook gets paths relative to the backups folder, hence the backup id as the first part.
    // At Trend it moves the real folder aside and puts a link of the same name in its place, so
    // the deletion meets a link where a folder stood a moment earlier.
    set_owned_tree_hook([&](const fs::path& rel) {
      if (rel != fs::path(backup_id) / "Indicators" / "Trend") return;
      fs::rename(folder / "Indicators/Trend", m / ("moved-" + backup_id));
      fs::create_directory_symlink(outside, folder / "Indicators/Trend");
      ++swaps;
    });
    const auto r = prune ? m.call("zrv_prune_backups", {{"olderThanDays", 0u}})
                         : m.call("zrv_delete_backup", {{"backupId", backup_id}});
    set_owned_tree_hook({});
    // Proves that the swap really took place, and once. Without it the checks below would also
    // pass if the hook had never reached Trend.
    EXPECT_EQ(swaps, 1);
    ASSERT_TRUE(r.ok) << r.json;
    if (prune) {
      EXPECT_EQ(json::parse(r.json)["deleted"], json::array({backup_id})) << r.json;
    }
    // Looks at the entry itself and does not follow it, so a link left under this name would count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(test::read_file(outside / "keep.ex4"), "keep");
    EXPECT_EQ(test::read_file(outside / "Sub/keep.ex4"), "keep");
  }
}

// Adds an update from 1.0 to 2.0 to the base set-up and keeps its backup for the tests to damage.
// The helpers find that backup in the listing and show that a refused roll-back left the terminal
// as it was.
struct DamagedBackups : LibraryCommands {
  fs::path target;
  DeploymentOutcome update;  // 1.0 -> 2.0, holding the copies of a.ex4 and Sub/b.ex4 at 1.0

  void SetUp() override {
    // Must come first: it fills in the data folder and the terminal id that the deployments below
    // use.
    LibraryCommands::SetUp();
    target = data / "MQL4";
    // `update` is overwritten on each pass and ends up holding the outcome of 2.0, whose backup
    // has the 1.0 copies. The contents differ in length, 5 bytes for "a 1.0" and 6 for "bb 1.0",
    // so a size tells which copy is meant.
    for (const std::string v : {"1.0", "2.0"}) {
      const fs::path stage = m / ("stage-" + v);
      put(stage / "Indicators/a.ex4", "a " + v);
      put(stage / "Indicators/Sub/b.ex4", "bb " + v);
      update = deploy_package_with_backup(
          PackageDeployment{stage, {}, data, "MQL4", "rsi", id, v, v == "1.0" ? 1u : 2u, 10, "ab"},
          std::chrono::system_clock::now(), change_recovery(*m.state_));
    }
  }
  fs::path folder() const { return data_root_dir() / "backups" / update.backup.id; }
  // Gives the listing's entry for this backup, or a null value when it is not listed, which a test
  // uses to show that a backup is gone.
  json listed() {
    for (const auto& e : json::parse(m.call("zrv_list_backups").json))
      if (e["id"] == update.backup.id) return e;
    return nullptr;
  }
  // The terminal's files and library.json, to show that a refused roll-back changed nothing.
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(target))
      if (e.is_regular_file()) out[e.path().string()] = test::read_file(e.path());
    out["library.json"] = test::read_file(data_root_dir() / "library.json");
    return out;
  }
  // Compares the state before and after the attempt, then checks that a.ex4 still has its 2.0
  // content. A failed assertion here leaves only this helper, and the calling test goes on.
  void expect_refused(const std::string& what) {
    const auto before = state();
    auto r = m.call("zrv_rollback_to_backup", {{"backupId", update.backup.id}});
    ASSERT_FALSE(r.ok) << what;
    EXPECT_EQ(json::parse(r.json)["code"], "DEPLOY.BACKUP_FAILED") << what << r.json;
    EXPECT_NE(r.json.find("is damaged, cannot rollback"), std::string::npos) << what << r.json;
    EXPECT_EQ(state(), before) << what;
    EXPECT_EQ(test::read_file(target / "Indicators/a.ex4"), "a 2.0") << what;
  }
};

TEST_F(DamagedBackups, ACopyMissingOrCutShortIsListedDamagedAndNeverRolledBackTo) {
  const auto meta = json::parse(test::read_file(folder() / "_backup-meta.json"));
  // The copies are listed by path in byte order, where the capital S of Sub comes before the small
  // a.
  EXPECT_EQ(meta["copies"], json::parse(R"([{"path":"Indicators/Sub/b.ex4","sizeBytes":6},
                                             {"path":"Indicators/a.ex4","sizeBytes":5}])"));
  EXPECT_EQ(listed()["damaged"], false);

  // One way of damaging the backup, with the piece of the error message that must name the
  // affected copies.
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string named;
  };
  const fs::path b = folder() / "Indicators/Sub/b.ex4";
  // Each case starts from a whole backup. Cutting b.ex4 to "bb" leaves 2 of its 6 bytes, so a
  // check for mere presence would miss it. The last case loses both copies and must name both.
  const std::vector<Case> cases = {
      {"copy deleted by hand", [&] { fs::remove(b); }, "Indicators/Sub/b.ex4 (missing)"},
      {"copy cut short", [&] { test::write_file(b, "bb"); }, "Indicators/Sub/b.ex4 (2 of 6 bytes)"},
      // What a prune that deleted copies before the metadata left when it was killed.
      {"every copy gone, metadata left", [&] { fs::remove_all(folder() / "Indicators"); },
       "Indicators/Sub/b.ex4 (missing), Indicators/a.ex4 (missing)"},
  };
  for (const auto& c : cases) {
    c.damage();
    EXPECT_EQ(listed()["damaged"], true) << c.what;
    EXPECT_EQ(listed()["hasMetadata"], true) << c.what;
    expect_refused(c.what);
    // A second attempt, made to read the message. It can be repeated because a refusal changes
    // nothing.
    EXPECT_NE(m.call("zrv_rollback_to_backup", {{"backupId", update.backup.id}}).json.find(c.named), std::string::npos)
        << c.what;
    // Both copies are put back whatever the case did, so the damage does not add up. After the
    // last case this also has to create the Indicators folder again.
    put(folder() / "Indicators/a.ex4", "a 1.0");
    put(b, "bb 1.0");
  }

  // Whole again: rolled back as before.
  EXPECT_EQ(listed()["damaged"], false);
  ASSERT_TRUE(m.call("zrv_rollback_to_backup", {{"backupId", update.backup.id}}).ok);
  EXPECT_EQ(test::read_file(target / "Indicators/Sub/b.ex4"), "bb 1.0");
}

TEST_F(DamagedBackups, MetadataWithoutTheListOfCopiesIsJudgedByTheirTotalSize) {
  BackupEntry old = update.backup;
  // Without the list, the metadata looks like that of a backup which never recorded its copies one
  // by one. The assertion below makes sure the field is really absent from the file and not
  // written as an empty list.
  old.copies.reset();
  test::write_file(folder() / "_backup-meta.json", write_backup_meta(old));
  ASSERT_EQ(test::read_file(folder() / "_backup-meta.json").find("copies"), std::string::npos);
  EXPECT_EQ(listed()["damaged"], false);

  // The whole copies add up to 5 + 6 = 11 bytes. With a.ex4 cut to one byte the sum is 7, and with
  // it deleted the sum is 6, so either way the total gives the damage away.
  test::write_file(folder() / "Indicators/a.ex4", "a");
  EXPECT_EQ(listed()["damaged"], true);
  expect_refused("old metadata, a copy cut short");
  fs::remove(folder() / "Indicators/a.ex4");
  expect_refused("old metadata, a copy deleted");

  put(folder() / "Indicators/a.ex4", "a 1.0");
  auto r = m.call("zrv_rollback_to_backup", {{"backupId", update.backup.id}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(test::read_file(target / "Indicators/a.ex4"), "a 1.0");
}

TEST_F(DamagedBackups, APruneOrDeleteTakesTheMetadataFirstAndADamagedBackupCanBeDeleted) {
  // Cut short once the metadata is gone: the copies left behind are no backup to roll back to.
  bool copies_left = false;
  // Runs in the middle of a deletion and notes what is on disk at that moment: metadata gone, copy
  // still there. The exception then ends the deletion at that point, as a killed program would.
  set_backup_delete_hook([&](const fs::path& f) {
    copies_left = fs::exists(f / "Indicators/a.ex4") && !fs::exists(f / "_backup-meta.json");
    throw std::runtime_error("killed");
  });
  // Called directly and not through the dispatcher, so the exception reaches the test. The hook is
  // cleared right after, because it refers to a local and would stop the deletions below as well.
  EXPECT_THROW(prune_backups(0, std::chrono::system_clock::now(), change_recovery(*m.state_)), std::runtime_error);
  set_backup_delete_hook({});
  EXPECT_TRUE(copies_left);
  EXPECT_EQ(listed()["hasMetadata"], false);
  // The half-deleted backup is still listed, but without its metadata the roll-back refuses it and
  // the terminal stays at 2.0.
  auto r = m.call("zrv_rollback_to_backup", {{"backupId", update.backup.id}});
  EXPECT_NE(r.json.find("has no metadata, cannot rollback"), std::string::npos) << r.json;
  EXPECT_EQ(test::read_file(target / "Indicators/a.ex4"), "a 2.0");

  // A damaged backup goes on its own, whatever its age.
  fs::remove(folder() / "Indicators/a.ex4");
  r = m.call("zrv_delete_backup", {{"backupId", update.backup.id}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(listed().is_null());
  // Deleting it again reports an unknown backup and not a second success. The id ".." is refused
  // too, and the backups folder itself is still there afterwards.
  r = m.call("zrv_delete_backup", {{"backupId", update.backup.id}});
  EXPECT_EQ(json::parse(r.json)["message"], "SYSTEM.INTERNAL: backup '" + update.backup.id + "' not found");
  EXPECT_FALSE(m.call("zrv_delete_backup", {{"backupId", ".."}}).ok);
  EXPECT_TRUE(fs::exists(data_root_dir() / "backups"));

  // One that holds the only earlier version of a file an installed item replaced stays.
  put(target / "Experts/mine.ex4", "the user's own");
  const fs::path stage = m / "stage-macd";
  put(stage / "Experts/mine.ex4", "macd");
  // macd replaces a file the user made, so its backup now holds the one copy of that file. An
  // uninstall of macd would need it to put the file back.
  const auto macd = deploy_package_with_backup(PackageDeployment{stage, {}, data, "MQL4", "macd", id, "1", 1, 1, "a"},
                                               std::chrono::system_clock::now(), change_recovery(*m.state_));
  r = m.call("zrv_delete_backup", {{"backupId", macd.backup.id}});
  EXPECT_EQ(json::parse(r.json)["code"], "DEPLOY.BACKUP_FAILED") << r.json;
  EXPECT_EQ(test::read_file(data_root_dir() / "backups" / macd.backup.id / "Experts/mine.ex4"), "the user's own");

  // A prune of every backup keeps it too, and says which item needs it and why.
  r = m.call("zrv_prune_backups", {{"olderThanDays", 0u}});
  ASSERT_TRUE(r.ok) << r.json;
  // The kept entry names the backup, the reason and the installed item by indicator and terminal.
  // Even an age limit of zero does not override that need.
  EXPECT_EQ(json::parse(r.json)["kept"],
            json::parse(R"([{"id":")" + macd.backup.id +
                        R"(","reason":"installed-item","indicatorId":"macd","terminalId":")" + id + R"("}])"))
      << r.json;
  EXPECT_TRUE(fs::exists(data_root_dir() / "backups" / macd.backup.id / "Experts/mine.ex4"));
}

// library.json that cannot be read (emptied by a power cut, garbled) comes back from the good copy the
// last save left beside it, and the page is told once; with no good copy the library starts empty and
// the page is told that too.
struct UnreadableLibrary : LibraryCommands {
  // Records the events the commands send, so the tests can read the toasts meant for the page.
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  void SetUp() override {
    LibraryCommands::SetUp();
    // Put in place after the base set-up, so the recording starts empty. The library notice is not
    // part of the test machine and has to be cleared separately, or one from an earlier test could
    // show up here.
    m.state_->events = events;
    clear_library_notice();
  }
  std::vector<json> toasts() const {
    std::vector<json> out;
    for (const auto& [name, payload] : events->events())
      if (name == "zarvio://toast") out.push_back(json::parse(payload));
    return out;
  }
  // Collects the unreadable files that were set aside, recognised by their name prefix. Their
  // number shows whether a repair took place.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_root_dir()))
      if (e.path().filename().string().starts_with("library.json.unreadable-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(UnreadableLibrary, ComesBackFromItsGoodCopyOrStartsAfreshAndThePageIsTold) {
  const fs::path file = data_root_dir() / "library.json";
  const fs::path good = data_root_dir() / "library.json.last-good";
  upsert_library_item(
      LibraryItem{"rsi-" + id + "-1", "rsi", "1", 1, id, (data / "MQL4").string(), {}, "t", 0, "a", {}});
  const std::string saved = test::read_file(file);
  // Saving writes both files with the same content, so the good copy is in place before anything
  // goes wrong. A healthy listing sends no toast.
  EXPECT_EQ(test::read_file(good), saved);
  const std::string listed = m.call("zrv_list_library").json;
  ASSERT_EQ(json::parse(listed).size(), 1u);
  EXPECT_TRUE(toasts().empty());

  // Three kinds of damage: an empty file, the first half of the saved text, and complete brackets
  // around a string with the byte 0xFF, which is not valid UTF-8.
  for (const std::string& bad : {std::string(), std::string(saved.substr(0, saved.size() / 2)),
                                 std::string("{\"version\":1,\"items\":[\"\xff\"]}")}) {
    test::write_file(file, bad);
    // The listing does the repair itself: it answers as before, writes library.json back, and
    // keeps the broken content in a file of its own so that nothing is lost.
    EXPECT_EQ(m.call("zrv_list_library").json, listed);
    EXPECT_EQ(test::read_file(file), saved);
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), bad);
    ASSERT_FALSE(toasts().empty());
    const json t = toasts().back();
    EXPECT_EQ(t["key"], "library.notice_restored");
    EXPECT_EQ(t["level"], "warning");
    EXPECT_EQ(t["params"]["file"], aside[0].filename().string());
    // The toast id is built from the name of the file set aside, so it is the same for repeats of
    // one notice and differs between incidents with different files.
    EXPECT_EQ(t["id"], "library-notice:" + aside[0].filename().string());
    // Told again with the next listing (the page may not have listened yet), under the same id.
    const auto told = toasts().size();
    EXPECT_EQ(m.call("zrv_list_library").json, listed);
    ASSERT_EQ(toasts().size(), told + 1);
    EXPECT_EQ(toasts().back(), t);
    // Removed so that the next kind of damage again finds exactly one file set aside.
    fs::remove(aside[0]);
  }

  // No good copy: an empty library, said so.
  fs::remove(good);
  test::write_file(file, "");
  EXPECT_EQ(m.call("zrv_list_library").json, "[]");
  EXPECT_EQ(toasts().back()["key"], "library.notice_started_afresh");
  EXPECT_EQ(toasts().back()["level"], "error");
  EXPECT_EQ(kept_aside().size(), 1u);
  // The second listing finds a readable library and sets nothing more aside. If the empty start
  // were not saved, each listing would meet the broken file again.
  EXPECT_EQ(m.call("zrv_list_library").json, "[]");
  EXPECT_EQ(kept_aside().size(), 1u);
}

}  // namespace
