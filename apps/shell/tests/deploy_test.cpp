// Deploying with backup, the library index, backups, roll-back and pruning, against real temporary
// data folders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "deploy/deploy_job.hpp"
#include "util/crypto.hpp"
#include "util/file_copy.hpp"
#include "util/file_identity.hpp"
#include "util/flush.hpp"
#include "deploy/deploy.hpp"
#include "deploy/change_plan.hpp"
#include "deploy/terminal_journal.hpp"
#include "deploy/terminal_lock.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "core/events.hpp"
#include "platform/file_presence.hpp"
#include "platform/links.hpp"
#include "lib/setup.hpp"
#include "support/app_state_fixture.hpp"
#include "support/child_process.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_drive.hpp"
#include "support/zip_builder.hpp"
#include "util/text.hpp"

using namespace zrv;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The recovery of unfinished changes that these tests' changes are handed, as the program's state owns
// its own; a test that runs the commands hands it to their state.
const std::shared_ptr<ChangeRecovery>& shared_recovery() {
  static const auto recovery = std::make_shared<ChangeRecovery>();
  return recovery;
}
ChangeRecovery& recovery() { return *shared_recovery(); }

// Every file below `root` with its content; folders as "<dir>".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = e.path().lexically_relative(root).generic_string();
    out[rel] = e.is_directory() ? "<dir>" : test::read_file(e.path());
  }
  return out;
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  test::write_file(p, content);
}

struct Deploy : ::testing::Test {
  test::TempDir tmp;
  fs::path data = tmp / "terminal";  // the terminal's data folder
  fs::path target = data / "MQL4";
  fs::path stage = tmp / "stage";
  void SetUp() override {
    test::set_env_path("LOCALAPPDATA", tmp / "appdata");
    fs::create_directories(target);
    fs::create_directories(stage);
  }
  fs::path root() { return data_root_dir(); }
  fs::path backup() { return tmp / "backup"; }

  DeploymentOutcome install(const std::string& version, std::uint32_t code, const PackageInnerManifest& inner = {}) {
    PackageDeployment d;
    d.stage = stage;
    d.inner = inner;
    d.data_dir = data;
    d.extract_to = "MQL4";
    d.indicator_id = "rsi";
    d.terminal_id = "t1";
    d.version = version;
    d.version_code = code;
    d.package_size = 10;
    d.package_sha256 = std::string(64, 'a');
    return deploy_package_with_backup(d, system_clock::now() + seconds(code), recovery());
  }
  DataDirForTerminal data_dir_fn() {
    return [this](const std::string& id, const fs::path&) {
      EXPECT_EQ(id, "t1");
      return data;
    };
  }
};

TEST_F(Deploy, CopiesBacksUpPreservesAndSkipsTheTopManifest) {
  put(target / "Indicators/A.ex4", "old A");
  put(target / "Presets/My.set", "user settings");
  put(target / "Untouched.txt", "mine");
  put(stage / "zarvio-manifest.json", "{}");
  put(stage / "docs/zarvio-manifest.json", "{}");
  put(stage / "Indicators/A.ex4", "new A");
  put(stage / "Indicators/B.ex4", "new B");
  put(stage / "Presets/My.set", "package default");
  put(stage / "Presets/Other.set", "package other");

  auto deployed = deploy_with_backup(stage, target, backup(), {"Presets/My.set", "Presets/Other.set", "presets/my.set"},
                                     recovery());
  EXPECT_EQ(deployed, (std::vector<std::string>{"Indicators/A.ex4", "Indicators/B.ex4", "Presets/My.set",
                                                "Presets/Other.set", "docs/zarvio-manifest.json"}));
  EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "new A");
  EXPECT_EQ(test::read_file(target / "Presets/My.set"), "user settings");
  EXPECT_EQ(test::read_file(target / "Presets/Other.set"), "package other");
  EXPECT_FALSE(fs::exists(target / "zarvio-manifest.json"));
  EXPECT_EQ(test::read_file(target / "Untouched.txt"), "mine");
  EXPECT_EQ(snapshot(backup()),
            (std::map<std::string, std::string>{{"Indicators", "<dir>"}, {"Indicators/A.ex4", "old A"}}));

  // A stage folder holding only the inner manifest deploys nothing and succeeds.
  fs::remove_all(stage);
  put(stage / "zarvio-manifest.json", "{}");
  EXPECT_TRUE(deploy_with_backup(stage, target, tmp / "backup2", {}, recovery()).empty());
}

TEST_F(Deploy, FailureHalfWayLeavesTheDataFolderAsItWas) {
  // Root can write anywhere, so the failure is a folder standing where the package has a file: the
  // walk (in name order) overwrites A, creates B and the folder New, and then cannot replace Z.ex4.
  put(target / "Indicators/A.ex4", "old A");
  put(target / "Indicators/Z.ex4/inside.txt", "a folder where a file should go");
  put(stage / "Indicators/A.ex4", "new A");
  put(stage / "Indicators/B.ex4", "new B");
  put(stage / "Indicators/New/deep/n.ex4", "new N");
  put(stage / "Indicators/Z.ex4", "new Z");
  const auto before = snapshot(data);

  EXPECT_THROW(deploy_with_backup(stage, target, backup(), {}, recovery()), AppError);
  EXPECT_EQ(snapshot(data), before);

  // The same through the whole deployment: no library record, a backup folder without metadata.
  EXPECT_THROW(install("1.0", 1), AppError);
  EXPECT_EQ(snapshot(data), before);
  EXPECT_TRUE(load_library_index().items.empty());
  auto list = list_backup_entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].has_metadata);
}

// The folder links a trader makes (MQL4 moved to another drive, an Indicators folder kept elsewhere)
// are followed by every change, also for an item installed before the link was made; a file that is
// itself a link stays the user's: never replaced, written or deleted through.
TEST_F(Deploy, FolderLinksOfTheTraderAreFollowedAndAFileLinkIsNeverReplaced) {
  const fs::path outside = tmp / "outside", drive = tmp / "drive";
  put(outside / "X.ex4", "outside X");
  put(stage / "Indicators/X.ex4", "new X");
  fs::create_directories(target / "Indicators");
  if (!test::try_make_symlink(outside / "X.ex4", target / "Indicators/X.ex4", false)) GTEST_SKIP() << test::kNoSymlinks;
  const auto outside_before = snapshot(outside);
  try {
    install("1.0", 1);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath);
    EXPECT_NE(e.text().find("'" + (target / "Indicators/X.ex4").string() + "'"), std::string::npos) << e.text();
    // The page names the link and says what to do from these.
    EXPECT_EQ(e.reason(), "link");
    EXPECT_EQ(e.path(), text::path_text(target / "Indicators/X.ex4"));
  }
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_TRUE(load_library_index().items.empty());
  fs::remove(target / "Indicators/X.ex4");
  fs::remove_all(stage);

  const auto uninstall = [&] {
    uninstall_library_item(
        "rsi", "t1", [this](const std::string&, const fs::path&) -> std::optional<fs::path> { return data; },
        recovery());
  };
  const std::function<void()> links[] = {
      [&] {  // MQL4 moved to another drive, a link left in its place
        fs::rename(target, drive / "MQL4");
        ASSERT_TRUE(test::try_make_symlink(drive / "MQL4", target, true));
      },
      [&] {  // the Indicators folder kept elsewhere
        fs::rename(target / "Indicators", drive / "Indicators");
        ASSERT_TRUE(test::try_make_symlink(drive / "Indicators", target / "Indicators", true));
      },
  };
  for (const bool before_the_link : {false, true}) {
    for (const auto& make_link : links) {
      SCOPED_TRACE(before_the_link ? "installed before the link" : "installed through the link");
      fs::remove_all(data);
      fs::remove_all(drive);
      fs::remove_all(root());
      fs::create_directories(target / "Indicators");
      fs::create_directories(drive);
      put(target / "Indicators/Mine.ex4", "the user's");
      if (!before_the_link) make_link();
      put(stage / "Indicators/A.ex4", "A1");
      const auto first = install("1.0", 1);
      if (before_the_link) make_link();
      fs::remove_all(stage);
      put(stage / "Indicators/A.ex4", "A2");
      put(stage / "Indicators/New/B.ex4", "B2");
      install("2.0", 2);
      fs::remove_all(stage);
      EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "A2");
      EXPECT_EQ(test::read_file(target / "Indicators/New/B.ex4"), "B2");
      EXPECT_TRUE(verify_library_item(load_library_index().items.at(0).id).ok);
      // Back to the first version, then out of the terminal: the user's file stays, the links too.
      const auto backups = list_backup_entries();
      ASSERT_EQ(backups.size(), 2u);
      rollback_to_backup(backups[0].id, data_dir_fn(), recovery());
      EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "A1");
      EXPECT_FALSE(fs::exists(target / "Indicators/New/B.ex4"));
      uninstall();
      EXPECT_TRUE(load_library_index().items.empty());
      EXPECT_FALSE(fs::exists(target / "Indicators/A.ex4"));
      EXPECT_EQ(test::read_file(target / "Indicators/Mine.ex4"), "the user's");
      EXPECT_TRUE(fs::is_symlink(target) || fs::is_symlink(target / "Indicators"));
      (void)first;
    }
  }

  // A deployed file replaced by a link: the uninstall deletes nothing through it, and the link stays.
  put(stage / "Indicators/A.ex4", "A1");
  install("3.0", 3);
  fs::remove(target / "Indicators/A.ex4");
  ASSERT_TRUE(test::try_make_symlink(outside / "X.ex4", target / "Indicators/A.ex4", false));
  try {
    uninstall();
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath) << e.message();
  }
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_TRUE(fs::is_symlink(target / "Indicators/A.ex4"));
  EXPECT_EQ(load_library_index().items.size(), 1u);
}

TEST_F(Deploy, InstallThatFailsBeforeCopyingLeavesNoBackupFolder) {
  put(stage / "Indicators/A.ex4", "new A");
  const auto before = snapshot(data);
  // library.json cannot be reached (the program's data folder cannot be made): refused before anything
  // is written.
  put(tmp / "a-file", "");
  {
    test::ScopedEnv below_a_file("LOCALAPPDATA", text::path_text(tmp / "a-file/appdata"));
    EXPECT_THROW(install("1.0", 1), AppError);
  }
  EXPECT_EQ(snapshot(data), before);
  EXPECT_TRUE(list_backup_entries().empty());
  // The one file cannot be backed up (a folder stands where it goes): undone with no copy made.
  put(target / "Indicators/A.ex4/inside.txt", "a folder");
  const auto with_folder = snapshot(data);
  EXPECT_THROW(install("1.0", 1), AppError);
  EXPECT_EQ(snapshot(data), with_folder);
  EXPECT_TRUE(list_backup_entries().empty());
  EXPECT_TRUE(fs::is_empty(backups_dir()));
}

// The files below a folder whose names end with `suffix` (or begin with it, for "stage-").
int count_named(const fs::path& dir, const std::string& part) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(part) || name.ends_with(part)) ++n;
  }
  return n;
}

// The install job with its package already in the cache, so no request is made.
InstallResult run_cached_job(const fs::path& data, const fs::path& zips, const std::string& version, std::uint32_t code,
                             const std::vector<test::ZipEntry>& files) {
  const fs::path zip = zips / (version + ".zip");
  fs::create_directories(zips);
  test::write_zip(zip, files);
  DeployJob job;
  job.indicator_id = "rsi";
  job.version = version;
  job.version_code = code;
  job.package.sha256 = file_sha256_hex(zip);
  job.package.extract_to = "MQL4";
  job.terminal.id = "t1";
  job.terminal.data_dir = data;
  const fs::path cached = data_root_dir() / "cache/packages" / (job.package.sha256 + ".zip");
  fs::create_directories(cached.parent_path());
  std::error_code ec;
  copy_file_replacing(zip, cached, ec);
  if (ec) throw fs::filesystem_error("cannot copy the package into the cache", zip, cached, ec);
  return run_deploy_job(job, new_install_job_id(), recovery());
}

// The install that the kill cuts short: version 2.0 of four files, held for good once the second is
// written, after saying "mid-way".
int install_until_killed(const fs::path& data, const fs::path& zips) {
  set_deploy_file_hook([](std::string_view written) {
    if (written != "Indicators/B.ex4") return;
#ifdef _WIN32
    std::fputs("mid-way\n", stdout);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(hours(1));
#else
    // A forked child: only the system call, no stdio lock another thread might have held.
    (void)!::write(1, "mid-way\n", 8);
    for (;;) ::pause();
#endif
  });
  run_cached_job(data, zips, "2.0", 2,
                 {{"Indicators/A.ex4", "v2 A"},
                  {"Indicators/B.ex4", "v2 B"},
                  {"Indicators/C.ex4", "v2 C"},
                  {"Indicators/New/D.ex4", "v2 D"}});
  return 1;
}

TEST_F(Deploy, InstallCutShortByAKillIsRolledBackBeforeTheLibraryIsUsedAgain) {
  if (test::child_role() == "install-until-killed") {
    // The re-run test program (Windows): the install goes into the folders of the test that started it.
    const fs::path parent = text::path_from_text(test::get_env("ZRV_TEST_PARENT_FOLDER").value_or(""));
    test::set_env_path("LOCALAPPDATA", parent / "appdata");
    std::exit(install_until_killed(parent / "terminal", parent / "zips"));
  }
  run_cached_job(data, tmp / "zips", "1.0", 1, {{"Indicators/A.ex4", "v1 A"}, {"Indicators/B.ex4", "v1 B"}});
  const LibraryIndex v1 = load_library_index();
  const auto before = snapshot(data);
  const fs::path packages = root() / "cache/packages";

  // Killed after the second of four files, once before a start-up and once before a library command.
  for (const bool at_start_up : {true, false}) {
#ifdef _WIN32
    test::ChildProcess child =
        test::rerun_this_test("install-until-killed", {"ZRV_TEST_PARENT_FOLDER=" + text::path_text(tmp.path())});
#else
    test::ChildProcess child([&] { return install_until_killed(data, tmp / "zips"); });
#endif
    // A re-run test program prints the test framework's lines first.
    std::string line, seen;
    while (child.read_line(line) && line != "mid-way") seen += line + "\n";
    ASSERT_EQ(line, "mid-way") << seen;
    child.kill();
    ASSERT_EQ(child.wait(), test::kKilledStatus);
    ASSERT_EQ(test::read_file(target / "Indicators/B.ex4"), "v2 B");
    ASSERT_EQ(count_named(backups_dir(), ".journal"), 1);
    ASSERT_GE(count_named(packages, "stage-"), 1);
    // What a kill during a copy leaves: a half-made copy beside a file it writes.
    put(target / "Indicators/C.ex4.zrv-copy-0badc0de", "half");

    test::LogCapture log;
    if (at_start_up) {
      SetupHooks hooks;
      hooks.data_dir = root();
      auto state = setup_app(std::move(hooks));
      EXPECT_EQ(count_named(packages, "stage-"), 0);
    } else {
      auto state = test::make_app_state(root());
      state->modules.set(shared_recovery());
      Dispatcher dispatcher(state);
      const auto r = test::call_and_wait(dispatcher, "zrv_list_library", nlohmann::json::object());
      ASSERT_TRUE(r.ok) << r.json;
      EXPECT_NE(r.json.find("\"version\":\"1.0\""), std::string::npos) << r.json;
    }
    EXPECT_EQ(snapshot(data), before);
    EXPECT_EQ(load_library_index(), v1);
    EXPECT_TRUE(verify_library_item("rsi-t1-1.0").ok);
    EXPECT_EQ(count_named(backups_dir(), ".journal"), 0);
    // The recovery names the operation it undid.
    EXPECT_TRUE(log.contains("WARN zarvio_shell_lib::deploy: [ZRV] an update of 'rsi' into")) << log.text();
  }

  // A journal, its undo folder and a stage folder held by a job of this process are left alone; an undo
  // folder that no journal names (a roll-back's, whose removal after its reply a kill cut short) goes.
  put(target / "Indicators/held.ex4", "being written");
  const fs::path stage_dir = packages / "stage-held";
  fs::create_directories(stage_dir);
  put(root() / "cache/undo-00000000000000aa/0", "the journal's");
  put(root() / "cache/undo-00000000000000bb/0", "stale");
  {
    ChangeJournalRecord r;
    r.indicator_id = "held";
    r.terminal_id = "t1";
    r.data_dir = path_record_text(data);
    r.deploy_path = path_record_text(target);
    r.undo_dir = path_record_text(root() / "cache/undo-00000000000000aa");
    r.files = {{path_record_text(target / "Indicators/held.ex4"), {}, false, PreviousContent::None, {}}};
    const HeldJournal journal(journal_path("held-t1-20990101-000000"), r, recovery());
    const HeldStageFolder held_stage(stage_dir, recovery());
    clean_up_after_ended_process(root(), recovery());
    EXPECT_TRUE(fs::exists(target / "Indicators/held.ex4"));
    EXPECT_TRUE(fs::exists(stage_dir));
    EXPECT_TRUE(fs::exists(root() / "cache/undo-00000000000000aa/0"));
    EXPECT_FALSE(fs::exists(root() / "cache/undo-00000000000000bb"));
    EXPECT_EQ(count_named(backups_dir(), ".journal"), 1);
  }
  EXPECT_EQ(count_named(backups_dir(), ".journal"), 0);
}

TEST_F(Deploy, InstallUpdateRecordsAndRollBack) {
  put(target / "Indicators/A.ex4", "user A");
  put(stage / "Indicators/A.ex4", "v1 A");
  put(stage / "Indicators/B.ex4", "v1 B");
  auto first = install("1.0", 1);
  EXPECT_EQ(first.item.deploy_types, std::vector<DeployType>{DeployType::Indicator});
  EXPECT_EQ(first.backup.previous_version, "");
  EXPECT_TRUE(fs::exists(first.backup_dir / "_backup-meta.json"));
  EXPECT_EQ(read_backup_entry(test::read_file(first.backup_dir / "_backup-meta.json")), first.backup);

  put(stage / "Indicators/A.ex4", "v2 A");
  auto second = install("2.0", 2);
  EXPECT_EQ(second.backup.previous_version, "1.0");
  EXPECT_EQ(second.backup.previous_version_code, 1u);
  auto index = load_library_index();
  ASSERT_EQ(index.items.size(), 1u);
  EXPECT_EQ(index.version, 1u);
  EXPECT_EQ(index.items[0].id, "rsi-t1-2.0");
  EXPECT_EQ(index.items[0].deployed_files, (std::vector<std::string>{"Indicators/A.ex4", "Indicators/B.ex4"}));

  // Back to 1.0: the file content and the library record.
  auto e = rollback_to_backup(second.backup.id, data_dir_fn(), recovery());
  EXPECT_EQ(e, second.backup);
  EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "v1 A");
  index = load_library_index();
  ASSERT_EQ(index.items.size(), 1u);
  EXPECT_EQ(index.items[0].version, "1.0");
  EXPECT_EQ(index.items[0].version_code, 1u);

  // Back before the first install: the item's files go, the user's own A.ex4 comes back and stays.
  rollback_to_backup(first.backup.id, data_dir_fn(), recovery());
  EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "user A");
  EXPECT_FALSE(fs::exists(target / "Indicators/B.ex4"));
  EXPECT_TRUE(load_library_index().items.empty());
  // The backup stays and can be rolled back again.
  EXPECT_NO_THROW(rollback_to_backup(first.backup.id, data_dir_fn(), recovery()));
  // The roll-backs' undo folders go once they replied.
  wait_for_later_removals();
  EXPECT_EQ(count_named(root() / "cache", "undo-"), 0);
}

TEST_F(Deploy, RollBackRefusals) {
  auto code = [&](const std::string& id, DataDirForTerminal fn = nullptr) {
    try {
      rollback_to_backup(id, fn ? fn : data_dir_fn(), recovery());
      return std::string("<ok>");
    } catch (const AppError& e) {
      return std::string(app_error_code(e)) + " " + e.text();
    }
  };
  const fs::path dir = backups_dir();
  EXPECT_EQ(code(""), "SYSTEM.INTERNAL backup '' not found");
  EXPECT_EQ(code(".."), "SYSTEM.INTERNAL backup '..' not found");
  EXPECT_EQ(code("a\\b"), "SYSTEM.INTERNAL backup 'a\\b' not found");
  EXPECT_EQ(code("../backups"), "SYSTEM.INTERNAL backup '../backups' not found");
  fs::create_directories(dir / "rsi-t1-20240501-083005");
  EXPECT_EQ(code("rsi-t1-20240501-083005"),
            "DEPLOY.INVALID_PATH backup 'rsi-t1-20240501-083005' has no metadata, cannot rollback");
  test::write_file(dir / "rsi-t1-20240501-083005/_backup-meta.json", "not json");
  EXPECT_TRUE(code("rsi-t1-20240501-083005").starts_with("MANIFEST.PARSE_ERROR "));

  BackupEntry b{"rsi-t1-20240501-083005",    "rsi", "t1", "1.0", 1,   "2.0", 2,
                "2024-05-01T08:30:05+00:00", 0,     "",   {},    true};
  test::write_file(dir / b.id / "_backup-meta.json", write_backup_meta(b));
  EXPECT_EQ(code(b.id), "DEPLOY.INVALID_PATH backup deploy_path is empty");
  for (const std::string& outside : std::vector<std::string>{
           (tmp / "elsewhere").string(), (data / "../elsewhere").string(), std::string("relative/MQL4")}) {
    b.deploy_path = outside;
    test::write_file(dir / b.id / "_backup-meta.json", write_backup_meta(b));
    EXPECT_TRUE(code(b.id).starts_with("DEPLOY.INVALID_PATH backup deploy path")) << outside;
  }
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));

  // A file that cannot be restored (a folder stands in its place) fails the roll-back, naming it, and
  // nothing else is restored either; the top-level metadata file is never copied, one in a sub-folder is.
  b.deploy_path = target.string();
  test::write_file(dir / b.id / "_backup-meta.json", write_backup_meta(b));
  put(dir / b.id / "Indicators/A.ex4", "backup A");
  put(dir / b.id / "Indicators/Good.ex4", "backup good");
  put(dir / b.id / "sub/_backup-meta.json", "nested");
  put(target / "Indicators/A.ex4/blocker", "x");
  put(target / "Indicators/Good.ex4", "current good");
  const auto before = snapshot(data);
  // Windows refuses to replace a folder with "access denied": the code an uninstall gives for it too.
#ifdef _WIN32
  const std::string folder_in_the_way = "DEPLOY.PERMISSION_DENIED";
#else
  const std::string folder_in_the_way = "SYSTEM.IO";
#endif
  EXPECT_EQ(code(b.id), folder_in_the_way +
                            " backup 'rsi-t1-20240501-083005' was not restored, the terminal is as it was; files "
                            "not restored: Indicators/A.ex4");
  EXPECT_EQ(snapshot(data), before);
  fs::remove_all(target / "Indicators/A.ex4");
  EXPECT_EQ(code(b.id), "<ok>");
  EXPECT_EQ(test::read_file(target / "Indicators/Good.ex4"), "backup good");
  EXPECT_TRUE(fs::exists(target / "sub/_backup-meta.json"));
  EXPECT_FALSE(fs::exists(target / "_backup-meta.json"));
}

// A link in the backups folder, here to a folder that holds the backups folder itself, is no backup:
// it is not listed, its size is not counted and pruning never deletes through it.
TEST_F(Deploy, LinkInTheBackupsFolderIsNeitherListedNorFollowed) {
  const fs::path dir = backups_dir();
  put(dir / "rsi-t1-20240501-083005/x.ex4", "12345");
  put(tmp / "elsewhere/keep.bin", "1234567890");
  if (!test::try_make_symlink(tmp.path(), dir / "link-t1-20240501-083005", true)) GTEST_SKIP() << test::kNoSymlinks;

  auto list = list_backup_entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "rsi-t1-20240501-083005");
  EXPECT_EQ(backups_summary().total_size_bytes, 5u);
  EXPECT_EQ(prune_backups(0, system_clock::now(), recovery()).deleted,
            std::vector<std::string>{"rsi-t1-20240501-083005"});
  EXPECT_EQ(test::read_file(tmp / "elsewhere/keep.bin"), "1234567890");
}

// The program's backups folder as a link to elsewhere (moved to another drive by the user): the
// backups are written, listed, rolled back to and pruned there.
TEST_F(Deploy, ALinkedBackupsFolderIsFollowed) {
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(root());
  if (!test::try_make_symlink(tmp / "elsewhere", root() / "backups", true)) GTEST_SKIP() << test::kNoSymlinks;
  put(target / "Indicators/A.ex4", "old A");
  put(stage / "Indicators/A.ex4", "new A");
  const auto out = install("2.0", 2);
  EXPECT_EQ(test::read_file(tmp / "elsewhere" / out.backup.id / "Indicators/A.ex4"), "old A");
  ASSERT_EQ(list_backup_entries().size(), 1u);
  rollback_to_backup(out.backup.id, data_dir_fn(), recovery());
  EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "old A");
  EXPECT_EQ(prune_backups(0, system_clock::now(), recovery()).deleted, std::vector<std::string>{out.backup.id});
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / out.backup.id));
  EXPECT_TRUE(fs::is_symlink(root() / "backups"));
}

TEST_F(Deploy, BackupListSummaryAndPrune) {
  const fs::path dir = backups_dir();
  EXPECT_TRUE(list_backup_entries().empty());
  EXPECT_EQ(backups_summary().total_count, 0u);
  EXPECT_TRUE(prune_backups(0, system_clock::now(), recovery()).deleted.empty());

  put(dir / "rsi-t1-20240501-083005/x.ex4", "12345");
  fs::create_directories(dir / "rsi-mt4-x1-20240502-083005");
  fs::create_directories(dir / "a-b");
  fs::create_directories(dir / "rsi-t1-20241399-083005");
  put(dir / "loose.txt", "123");

  auto list = list_backup_entries();
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, BackupEntry> by_id;
  for (auto& e : list) by_id[e.id] = e;
  EXPECT_EQ(
      by_id["rsi-t1-20240501-083005"],
      (BackupEntry{"rsi-t1-20240501-083005", "rsi", "t1", "", 0, "", 0, "2024-05-01T08:30:05Z", 5, "", {}, false}));
  EXPECT_EQ(by_id["rsi-mt4-x1-20240502-083005"].terminal_id, "mt4-x1");
  EXPECT_EQ(by_id["a-b"].indicator_id, "a-b");
  EXPECT_TRUE(by_id["a-b"].created_at.ends_with("+00:00"));
  EXPECT_EQ(by_id["rsi-t1-20241399-083005"].created_at, "2024-13-99T08:30:05Z");
  EXPECT_EQ(list.back().id, "rsi-t1-20240501-083005");  // newest first

  auto summary = backups_summary();
  EXPECT_EQ(summary.total_count, 4u);
  EXPECT_EQ(summary.total_size_bytes, 8u);  // the loose file counts

  // Exactly the limit is due; one second younger stays; an unreadable date is always due.
  const auto t = sys_days(year{2024} / 5 / 11) + hours(8) + minutes(30) + seconds(5);
  EXPECT_EQ(prune_backups(10, t - seconds(1), recovery()).deleted, std::vector<std::string>{"rsi-t1-20241399-083005"});
  EXPECT_EQ(prune_backups(10, t, recovery()).deleted, std::vector<std::string>{"rsi-t1-20240501-083005"});
  EXPECT_TRUE(fs::exists(dir / "loose.txt"));
  EXPECT_TRUE(fs::exists(tmp.path()));

  // A metadata id that names something outside the backups folder is passed over.
  BackupEntry evil{"..", "x", "y", "", 0, "", 0, "2000-01-01T00:00:00Z", 0, "", {}, true};
  put(dir / "x-y-20000101-000000/_backup-meta.json", write_backup_meta(evil));
  auto deleted = prune_backups(0, system_clock::now(), recovery()).deleted;
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), ".."), 0);
  EXPECT_TRUE(fs::exists(dir));

  // Centuries old (an age beyond what nanoseconds hold) is due, not wrapped round to young.
  fs::create_directories(dir / "old-t1-00010101-000000");
  EXPECT_EQ(prune_backups(36500, system_clock::now(), recovery()).deleted,
            std::vector<std::string>{"old-t1-00010101-000000"});
}

TEST_F(Deploy, BackupFoldersAreExclusiveAndIdsArePlainNames) {
  const auto now = system_clock::now();
  auto a = create_backup_folder("rsi", "t1", now);
  auto b = create_backup_folder("rsi", "t1", now);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), b.parent_path());
  for (std::string bad : {"", ".", "..", "a/b", "a\\b", "c:x", "../../etc"}) {
    EXPECT_THROW(create_backup_folder(bad, "t1", now), AppError) << bad;
    EXPECT_THROW(create_backup_folder("rsi", bad, now), AppError) << bad;
  }
}

TEST_F(Deploy, RfcTimes) {
  EXPECT_EQ(parse_rfc3339("2024-05-01T08:30:05Z"), sys_days(year{2024} / 5 / 1) + hours(8) + minutes(30) + seconds(5));
  EXPECT_EQ(parse_rfc3339("2024-05-01T10:30:05.5+02:00"),
            sys_days(year{2024} / 5 / 1) + hours(8) + minutes(30) + seconds(5) + milliseconds(500));
  // A blank between date and time is allowed, as RFC 3339 permits.
  EXPECT_EQ(parse_rfc3339("2024-05-01 08:30:05Z"), parse_rfc3339("2024-05-01T08:30:05Z"));
  for (auto bad : {"", "2024-13-99T08:30:05Z", "2024-05-01_08:30:05Z", "2024-05-01T08:30:05", "2024-02-30T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

TEST_F(Deploy, DeployTypesAreDerived) {
  using T = DeployType;
  PackageInnerManifest m;
  m.deploy_types = {T::Indicator};
  EXPECT_EQ(derive_deploy_types(m, {"Experts/x.ex4"}), std::vector<T>{T::Indicator});
  m.deploy_types.clear();
  m.assets = {{"MQL4/Indicators/a", T::Indicator, "", 0}, {"MQL4/Experts/b", T::Expert, "", 0}};
  EXPECT_EQ(derive_deploy_types(m, {}), (std::vector<T>{T::Expert, T::Indicator}));
  EXPECT_EQ(derive_deploy_types({}, {"Indicators/A.ex4"}), std::vector<T>{T::Indicator});
  EXPECT_TRUE(derive_deploy_types({}, {"Gold.tpl"}).empty());
}

// A change looks each of its files up among a record's: one key a file however the record spells its
// name (either separator), letter case one name only where the volume ignores it, and an unsafe name
// (climbing out of the deploy path) never listed.
TEST_F(Deploy, ARecordsFilesAreLookedUpByOneKeyEach) {
  const fs::path base = fs::temp_directory_path() / "data" / "MQL4";
  struct Case {
    NameCase names;
    std::string listed, asked;
    bool found;
  };
  for (const Case& c : std::initializer_list<Case>{
           {NameCase::Exact, "Indicators/Trend.ex4", "Indicators/Trend.ex4", true},
           {NameCase::Exact, "Indicators\\Trend.ex4", "Indicators/Trend.ex4", true},
           {NameCase::Exact, "Indicators/Trend.ex4", "Indicators/TREND.ex4", false},
           {NameCase::Ignored, "Indicators/Trend.ex4", "indicators/TREND.ex4", true},
           {NameCase::Ignored, "Indicators/\xD0\xA2\xD1\x80\xD0\xB5\xD0\xBD\xD0\xB4.ex4",
            "indicators/\xD1\x82\xD1\x80\xD0\xB5\xD0\xBD\xD0\xB4.ex4", true},  // Тренд, тренд
           {NameCase::Ignored, "Indicators/Trend.ex4", "Indicators/Trend2.ex4", false},
           {NameCase::Ignored, "../Trend.ex4", "../Trend.ex4", false},
           // exFAT's own table joins ς and Σ and keeps U+023F and U+2C7E apart; where the volume's table
           // is not known, whatever either table joins is one name.
           {NameCase::ExfatTable, "Indicators/\xCF\x82.ex4", "Indicators/\xCE\xA3.ex4", true},
           {NameCase::ExfatTable, "Indicators/\xC8\xBF.ex4", "Indicators/\xE2\xB1\xBE.ex4", false},
           {NameCase::EitherTable, "Indicators/\xCF\x82.ex4", "Indicators/\xCE\xA3.ex4", true},
#ifdef _WIN32
           {NameCase::EitherTable, "Indicators/\xC8\xBF.ex4", "Indicators/\xE2\xB1\xBE.ex4", true},
#endif
           {NameCase::EitherTable, "Indicators/Trend.ex4", "INDICATORS/trend.EX4", true},
           {NameCase::EitherTable, "Indicators/Trend.ex4", "Indicators/Trend2.ex4", false},
       }) {
    SCOPED_TRACE(c.listed + " " + c.asked);
    const auto keys = deployed_file_keys({"Experts/Other.ex4", c.listed}, base, c.names);
    EXPECT_EQ(keys.contains(deployed_file_key(join_deployed(base, c.asked), c.names)), c.found);
  }
  // Two notes on one file: the first counts.
  LibraryItem item;
  item.deploy_path = text::path_text(base);
  item.replaced_files = {{"Indicators/A.ex4", "first", ""}, {"indicators/a.ex4", "second", "rsi"}};
  const auto ignored = replaced_files_by_key(item, NameCase::Ignored);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored.begin()->second->backup_id, "first");
  EXPECT_EQ(replaced_files_by_key(item, NameCase::Exact).size(), 2u);
  // A volume that ignores case compares names by its own table: exFAT's on exFAT, the system's on the
  // system's own file systems, and where the file system is not known either's.
  for (const auto& [file_system, names] : std::initializer_list<std::pair<std::string, NameCase>>{
           {"exFAT", NameCase::ExfatTable},
           {"exfat", NameCase::ExfatTable},
           {"NTFS", NameCase::Ignored},
           {"FAT32", NameCase::Ignored},
           {"vfat", NameCase::Ignored},
           {"ReFS", NameCase::Ignored},
           {"fuse", NameCase::EitherTable},
           {"", NameCase::EitherTable},
       })
    EXPECT_EQ(ignored_name_case_of(file_system), names) << file_system;
}

TEST_F(Deploy, LibraryFileReadingAndWriting) {
  const fs::path file = root() / "library.json";
  EXPECT_TRUE(load_library_index().items.empty());
  EXPECT_FALSE(fs::exists(file));

  const std::string item10 = R"(["i1","rsi","1.0",1,"t1","/d",["a"],"2024-01-01T00:00:00+00:00",5,"ab"])";
  test::write_file(file, "[0,[" + item10 + "]]");
  ASSERT_EQ(load_library_index().items.size(), 1u);
  EXPECT_TRUE(load_library_index().items[0].deploy_types.empty());
  for (
      const std::string& bad : std::vector<std::string>{
          "{}", "[0,[" + item10.substr(0, item10.size() - 1) + ",[],1]]]",
          R"({"version":1,"items":[{"id":"i","indicatorId":"r","version":"1","versionCode":1,"terminalId":"t","deployPath":"/d","deployedFiles":[],"installedAt":"x","sha256Zip":"a"}]})",
          R"({"version":1,"items":[]} x)", R"({"version":1,"items":[],"items":[]})"}) {
    test::write_file(file, bad);
    EXPECT_TRUE(load_library_index().items.empty()) << bad;
  }

  // A file that does not parse, or is not UTF-8, is kept aside; without a good copy of the last save the
  // library starts empty (library_commands_test has the good copy).
  for (auto& e : fs::directory_iterator(root())) {
    if (e.path().filename().string().starts_with("library.json.unreadable-")) fs::remove(e.path());
  }
  for (const std::string& unreadable : {std::string("{broken"), std::string("{\"version\":1,\"items\":[\"\xff\"]}")}) {
    fs::remove(root() / "library.json.last-good");
    test::write_file(file, unreadable);
    EXPECT_TRUE(load_library_index().items.empty());
    upsert_library_item(LibraryItem{"i", "rsi", "1", 1, "t1", "/d", {}, "x", 0, "a", {}});
    int aside = 0;
    for (auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("library.json.unreadable-")) {
        ++aside;
        EXPECT_EQ(test::read_file(e.path()), unreadable);
        fs::remove(e.path());
      }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(load_library_index().items.size(), 1u);
  }
  const std::string text = test::read_file(file);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"deployTypes\": []"), std::string::npos);

  save_library_index(LibraryIndex{});
  EXPECT_EQ(test::read_file(file), "{\n  \"version\": 0,\n  \"items\": []\n}");
}

TEST_F(Deploy, ConcurrentChangesLoseNoItemAndReadersNeverFail) {
  // Readers run beside the writers: on Windows a file open for reading cannot be replaced, and one being
  // replaced cannot be opened ("access denied"); an install failed on that.
  std::atomic<bool> writing{true};
  std::atomic<int> failed_reads{0}, failed_writes{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        try {
          (void)load_library_index();
        } catch (const AppError&) {
          ++failed_reads;
        }
      }
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i, &failed_writes] {
      for (int round = 0; round < 4; ++round) {
        try {
          upsert_library_item(LibraryItem{"id" + std::to_string(i),
                                          "ind" + std::to_string(i),
                                          std::to_string(round),
                                          1,
                                          "t1",
                                          "/d",
                                          {},
                                          "x",
                                          0,
                                          "a",
                                          {}});
        } catch (const AppError&) {
          ++failed_writes;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(failed_reads, 0);
  EXPECT_EQ(load_library_index().items.size(), 16u);
}

TEST_F(Deploy, UninstallDeletesOnlyInsideTheDataFolderAndPrunes) {
  put(target / "Indicators/Sub/x.ex4", "x");
  put(target / "Indicators/y.ex4", "y");
  put(tmp / "outside.txt", "keep");
  upsert_library_item(LibraryItem{"i",
                                  "rsi",
                                  "1",
                                  1,
                                  "t1",
                                  target.string(),
                                  {"Indicators/Sub/x.ex4", "Indicators\\y.ex4", "../../outside.txt", "/etc/hostname"},
                                  "x",
                                  0,
                                  "a",
                                  {}});
  auto known = [this](const std::string&, const fs::path& p) -> std::optional<fs::path> {
    if (path_is_within(p, data)) return data;
    return std::nullopt;
  };
  uninstall_library_item("rsi", "t1", known, recovery());
  EXPECT_FALSE(fs::exists(target / "Indicators/Sub"));
  EXPECT_FALSE(fs::exists(target / "Indicators/y.ex4"));
  EXPECT_TRUE(fs::is_directory(target / "Indicators"));
  EXPECT_EQ(test::read_file(tmp / "outside.txt"), "keep");
  EXPECT_TRUE(load_library_index().items.empty());

  // A deploy path that no known data folder holds: nothing is deleted, and while a file is there the
  // uninstall is refused and the record stays; once the files are gone the record goes.
  put(tmp / "elsewhere/a.ex4", "a");
  upsert_library_item(LibraryItem{"i", "rsi", "1", 1, "t1", (tmp / "elsewhere").string(), {"a.ex4"}, "x", 0, "a", {}});
  try {
    uninstall_library_item("rsi", "t1", known, recovery());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "DEPLOY.TERMINAL_NOT_FOUND: t1");
  }
  EXPECT_TRUE(fs::exists(tmp / "elsewhere/a.ex4"));
  EXPECT_EQ(load_library_index().items.size(), 1u);
  fs::remove_all(tmp / "elsewhere");
  uninstall_library_item("rsi", "t1", known, recovery());
  EXPECT_TRUE(load_library_index().items.empty());

  try {
    uninstall_library_item("rsi", "t1", known, recovery());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "STORE.INDICATOR_NOT_FOUND: rsi");
  }

  // Below a deploy path that is not MQL4/MQL5 an emptied folder goes too; the deploy path stays.
  put(data / "templates/sub/t.tpl", "t");
  fs::remove(data / "templates/sub/t.tpl");
  HeldFolders held(data, {});
  prune_empty_dirs(held, data / "templates", {"sub/t.tpl"});
  EXPECT_FALSE(fs::exists(data / "templates/sub"));
  EXPECT_TRUE(fs::exists(data / "templates"));
}

TEST_F(Deploy, VerifyReportsMissingFiles) {
  put(target / "a.ex4", "a");
  fs::create_directories(target / "folder");
  upsert_library_item(
      LibraryItem{"item-1", "rsi", "1", 1, "t1", target.string(), {"a.ex4", "gone.ex4", "folder"}, "x", 0, "a", {}});
  auto r = verify_library_item("item-1");
  EXPECT_EQ(r.total_files, 3u);
  EXPECT_EQ(r.missing_files, std::vector<std::string>{"gone.ex4"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(record::write_compact(r), R"({"itemId":"item-1","totalFiles":3,"missingFiles":["gone.ex4"],"ok":false})");
  EXPECT_THROW(verify_library_item("ITEM-1"), AppError);
}

// ---------------------------------------------------------------------------------------------------
// Files as Windows keeps them: held by another program for a moment (a virus scanner, the search
// indexer), or read-only. Wine shows both. On Linux the same cases pass without waiting: nothing there
// stops a replace or delete of a file held open or without write permission.

// Longer than an update of a few files takes, shorter than the wait for a passing hold.
constexpr int kHoldMs = 1500;

// Opens `file` without sharing it (on Windows no one else may read, write, rename or delete it), says
// "held", keeps it so for kHoldMs and ends.
int hold_file(const fs::path& file) {
#ifdef _WIN32
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  std::cout << "held" << std::endl;
  std::this_thread::sleep_for(milliseconds(kHoldMs));
  CloseHandle(h);
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  std::cout << "held" << std::endl;
  std::this_thread::sleep_for(milliseconds(kHoldMs));
  ::close(fd);
#endif
  return 0;
}

// The backup copy of the installed file meets the hold first ("DEPLOY.BACKUP_FAILED: Sharing violation"
// when it gave up at once), then the replace of it.
TEST_F(Deploy, AnUpdateWaitsOutAProgramHoldingTheInstalledFile) {
  if (test::child_role() == "hold-file") std::exit(hold_file(text::path_from_text(*test::get_env("ZRV_TEST_HELD"))));
  const fs::path installed = target / "Indicators/A.ex4";
  put(stage / "Indicators/A.ex4", "v1 A");
  install("1.0", 1);
  put(stage / "Indicators/A.ex4", "v2 A");
#ifdef _WIN32
  test::ChildProcess child = test::rerun_this_test("hold-file", {"ZRV_TEST_HELD=" + text::path_text(installed)});
#else
  test::ChildProcess child([&] { return hold_file(installed); });
#endif
  // A re-run test program prints the test framework's lines first.
  std::string line, seen;
  while (child.read_line(line) && line != "held") seen += line + "\n";
  ASSERT_EQ(line, "held") << seen;

  const DeploymentOutcome second = install("2.0", 2);
  EXPECT_EQ(test::read_file(installed), "v2 A");
  EXPECT_EQ(test::read_file(second.backup_dir / "Indicators/A.ex4"), "v1 A");
  EXPECT_EQ(child.wait(), 0);
}

// MetaTrader's files, and a user's, may be read-only: an update replaces such a file (it was rolled
// back with "access denied"), a roll-back puts it back as it was, and its read-only copy in a backup
// is pruned with the rest (pruning left it behind), as an uninstall deletes the file.
TEST_F(Deploy, ReadOnlyInstalledFilesAndBackupsAreReplacedAndPruned) {
  const fs::path installed = target / "Indicators/A.ex4";
  put(stage / "Indicators/A.ex4", "v1 A");
  install("1.0", 1);
  test::make_read_only(installed);
  put(stage / "Indicators/A.ex4", "v2 A");

  const DeploymentOutcome second = install("2.0", 2);
  EXPECT_EQ(test::read_file(installed), "v2 A");
  const fs::path kept = second.backup_dir / "Indicators/A.ex4";
  EXPECT_EQ(test::read_file(kept), "v1 A");
  EXPECT_TRUE(test::is_read_only(kept));

  rollback_to_backup(
      second.backup.id, [this](const std::string&, const fs::path&) { return data; }, recovery());
  EXPECT_EQ(test::read_file(installed), "v1 A");
  EXPECT_TRUE(test::is_read_only(installed));

  EXPECT_EQ(prune_backups(0, system_clock::now() + hours(1), recovery()).deleted.size(), 2u);
  EXPECT_TRUE(fs::is_empty(backups_dir()));

  uninstall_library_item(
      "rsi", "t1", [this](const std::string&, const fs::path&) -> std::optional<fs::path> { return data; }, recovery());
  EXPECT_FALSE(fs::exists(installed));
}

}  // namespace

// ---- What an item owns, one change per terminal at a time, journals for uninstall and roll-back ----

namespace {

// Installs `files` as item `id` at `version` into the fixture's terminal, from a stage of its own.
DeploymentOutcome install_item(const fs::path& stage_root, const fs::path& data, const std::string& id,
                               const std::string& version, const std::map<std::string, std::string>& files,
                               const std::vector<std::string>& preserve = {}, const std::string& terminal = "t1") {
  static std::atomic<int> n{0};
  const fs::path stage = stage_root / ("stage-" + std::to_string(++n));
  for (const auto& [rel, content] : files) put(stage / text::path_from_text(rel), content);
  PackageDeployment d;
  d.stage = stage;
  d.inner.preserve_files = preserve;
  d.data_dir = data;
  d.extract_to = "MQL4";
  d.indicator_id = id;
  d.terminal_id = terminal;
  d.version = version;
  d.version_code = static_cast<std::uint32_t>(std::stoul(version));
  d.package_sha256 = std::string(64, 'a');
  d.stage_disposable = true;  // as the install job's: files are moved into place
  auto out = deploy_package_with_backup(d, system_clock::now(), recovery());
  fs::remove_all(stage);
  return out;
}

// `count` files named f<i>.ex4 below Indicators/Many, each holding `tag`.
std::map<std::string, std::string> many_files(int count, const std::string& tag) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) files["Indicators/Many/f" + std::to_string(i) + ".ex4"] = tag;
  return files;
}

// The tags the files below `folder` hold, each once (a backup's metadata aside).
std::set<std::string> tags_in(const fs::path& folder) {
  std::set<std::string> tags;
  for (const auto& [rel, content] : snapshot(folder)) {
    if (content != "<dir>" && rel != kBackupMetaName) tags.insert(content);
  }
  return tags;
}

std::optional<LibraryItem> item_of(const std::string& id) {
  for (auto& item : load_library_index().items) {
    if (item.indicator_id == id) return item;
  }
  return std::nullopt;
}

}  // namespace

struct TerminalChanges : Deploy {
  DeploymentOutcome install_as(const std::string& id, const std::string& version,
                               const std::map<std::string, std::string>& files,
                               const std::vector<std::string>& preserve = {}) {
    return install_item(tmp / "stages", data, id, version, files, preserve);
  }
  DataDirHolding known() {
    return [this](const std::string&, const fs::path&) -> std::optional<fs::path> { return data; };
  }
  void uninstall(const std::string& id) { uninstall_library_item(id, "t1", known(), recovery()); }
  // Two items whose names differ only in case, on a volume that ignores it (see the test of that name).
  void names_that_differ_only_in_case_are_one_file() {
    fs::create_directories(target / "Indicators");  // a standard folder: it stays
    const auto before = snapshot(data);
    struct Names {
      std::string a, b;
    };
    for (const Names& n : std::initializer_list<Names>{
             {"Indicators/Trend.ex4", "indicators/trend.ex4"},
             {"Indicators/\xD0\xA2\xD1\x80\xD0\xB5\xD0\xBD\xD0\xB4.ex4",
              "indicators/\xD1\x82\xD1\x80\xD0\xB5\xD0\xBD\xD0\xB4.ex4"},  // Тренд, тренд
         }) {
      SCOPED_TRACE(n.a);
      const fs::path file = target / text::path_from_text(n.a);
      // Whichever goes first, the other keeps the file; once both have gone nothing of either comes back.
      for (const bool a_first : {true, false}) {
        install_as("a", "1", {{n.a, "a"}});
        install_as("b", "1", {{n.b, "b"}});
        const std::string first = a_first ? "a" : "b", second = a_first ? "b" : "a";
        uninstall(first);
        EXPECT_EQ(test::read_file(file), second) << first;
        EXPECT_TRUE(verify_library_item(second + "-t1-1").ok) << first;
        uninstall(second);
        EXPECT_EQ(snapshot(data), before) << a_first;
        EXPECT_TRUE(load_library_index().items.empty());
      }
    }
    // An update that spells a name in other case replaces the item's own file, which goes with the item.
    for (const Names& n : std::initializer_list<Names>{
             {"Indicators/Trend.ex4", "Indicators/TREND.ex4"},
             {"Indicators/\xC3\x84rger.ex4", "Indicators/\xC3\xA4rger.ex4"},  // Ärger, ärger
         }) {
      SCOPED_TRACE(n.b);
      install_as("rsi", "1", {{n.a, "v1"}});
      const auto update = install_as("rsi", "2", {{n.b, "v2"}});
      EXPECT_EQ(test::read_file(target / text::path_from_text(n.b)), "v2");
      EXPECT_TRUE(update.item.replaced_files.empty());
      EXPECT_FALSE(update.kept_edits);
      EXPECT_TRUE(verify_library_item(update.item.id).ok);
      uninstall("rsi");
      EXPECT_EQ(snapshot(data), before);
    }
  }
};

TEST_F(TerminalChanges, AFileTwoItemsShareStaysWithTheOtherItemsVersion) {
  put(target / "Indicators/Mine.mq4", "the user's");
  fs::create_directories(target / "Include");  // a standard folder: it stays
  const auto before = snapshot(data);
  const std::string common = "Include/Kelvra/Common.mqh";
  // Whichever goes first, the other keeps the shared file with its own version in it; once both have
  // gone the terminal is as it was.
  for (const bool a_first : {true, false}) {
    install_as("a", "1", {{common, "a's common"}, {"Indicators/A.ex4", "a"}});
    install_as("b", "1", {{common, "b's common"}, {"Indicators/B.ex4", "b"}});
    const std::string first = a_first ? "a" : "b", second = a_first ? "b" : "a";
    uninstall(first);
    EXPECT_EQ(test::read_file(target / common), second + "'s common") << first;
    EXPECT_FALSE(fs::exists(target / ("Indicators/" + std::string(first == "a" ? "A" : "B") + ".ex4")));
    EXPECT_TRUE(verify_library_item(second + "-t1-1").ok);
    uninstall(second);
    EXPECT_EQ(snapshot(data), before) << first;
    EXPECT_TRUE(load_library_index().items.empty());
  }
}

// An update that no longer has a file another item replaced gives the file up: the other item takes over
// what the update's item had replaced there (the user's file), so that when it goes no version comes back
// that no record lists.
TEST_F(TerminalChanges, AFileAnUpdateGivesUpGoesWithTheLastItemThatListsIt) {
  fs::create_directories(target / "Indicators");  // a standard folder: it stays
  for (const bool users_file : {false, true}) {
    SCOPED_TRACE(users_file);
    if (users_file) put(target / "Indicators/F.ex4", "the user's");
    const auto before = snapshot(data);
    install_as("a", "1", {{"Indicators/F.ex4", "a's"}, {"Indicators/A.ex4", "a"}});
    install_as("b", "1", {{"Indicators/F.ex4", "b's"}});
    install_as("a", "2", {{"Indicators/A.ex4", "a 2"}});
    EXPECT_EQ(test::read_file(target / "Indicators/F.ex4"), "b's");
    uninstall("b");
    EXPECT_EQ(fs::exists(target / "Indicators/F.ex4"), users_file);
    uninstall("a");
    EXPECT_EQ(snapshot(data), before);
  }
}

// A shared file keeps the content of the installed item that wrote it last: an uninstall puts back only
// what no installed item has written since.
TEST_F(TerminalChanges, ASharedFileKeepsTheContentOfTheItemThatWroteItLast) {
  const std::string common = "Include/Kelvra/Common.mqh";
  install_as("a", "1", {{common, "a 1"}, {"Indicators/A.ex4", "a"}});
  install_as("b", "1", {{common, "b 1"}, {"Indicators/B.ex4", "b"}});
  install_as("a", "2", {{common, "a 2"}, {"Indicators/A.ex4", "a"}});
  uninstall("b");
  EXPECT_EQ(test::read_file(target / common), "a 2");
  EXPECT_TRUE(verify_library_item("a-t1-2").ok);
}

TEST_F(TerminalChanges, TheUsersFilesComeBackOrStay) {
  put(target / "Indicators/MyOwn.mq4", "the user's indicator");
  put(target / "Presets/My.set", "the user's settings");
  const auto before = snapshot(data);
  install_as("rsi", "1", {{"Indicators/MyOwn.mq4", "v1"}, {"Presets/My.set", "default"}, {"Presets/New.set", "v1"}},
             {"Presets/My.set", "Presets/New.set"});
  EXPECT_EQ(test::read_file(target / "Presets/My.set"), "the user's settings");
  auto item = item_of("rsi");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kept_files, std::vector<std::string>{"Presets/My.set"});
  ASSERT_EQ(item->replaced_files.size(), 1u);
  EXPECT_EQ(item->replaced_files[0].path, "Indicators/MyOwn.mq4");
  EXPECT_EQ(item->replaced_files[0].previous_owner, "");

  // An update keeps the note of what the first install replaced; pruning every backup keeps the one
  // that holds the user's file.
  install_as("rsi", "2", {{"Indicators/MyOwn.mq4", "v2"}, {"Presets/My.set", "default"}, {"Presets/New.set", "v2"}},
             {"Presets/My.set", "Presets/New.set"});
  EXPECT_EQ(item_of("rsi")->replaced_files, item->replaced_files);
  EXPECT_EQ(item_of("rsi")->kept_files, item->kept_files);
  const auto pruned = prune_backups(0, system_clock::now() + hours(24), recovery()).deleted;
  EXPECT_EQ(pruned.size(), 1u);
  EXPECT_EQ(std::count(pruned.begin(), pruned.end(), item->replaced_files[0].backup_id), 0);

  // The package's own preserved file (it created it) goes; the user's kept one stays; the user's
  // replaced indicator comes back.
  uninstall("rsi");
  EXPECT_EQ(snapshot(data), before);

  // A record written before the ownership keys owns every file it lists, as it did.
  put(target / "Indicators/Old.ex4", "old");
  LibraryIndex index;
  index.items.push_back(
      LibraryItem{"old-t1-1", "old", "1", 1, "t1", target.string(), {"Indicators/Old.ex4"}, "x", 0, "a", {}});
  save_library_index(index);
  uninstall("old");
  EXPECT_FALSE(fs::exists(target / "Indicators/Old.ex4"));
}

TEST_F(TerminalChanges, AFileThatCannotBeDeletedFailsTheUninstallAndStaysInTheRecord) {
  install_as("rsi", "1", {{"Indicators/A.ex4", "a"}, {"Indicators/B.ex4", "b"}, {"Indicators/C.ex4", "c"}});
  const fs::path held = target / "Indicators/B.ex4";
#ifdef _WIN32
  // As a running terminal holds its files: open without leave to delete.
  HANDLE h = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
#else
  recovery().set_file_change_hook([&](const fs::path& dest) {
    return dest == held ? std::make_error_code(std::errc::permission_denied) : std::error_code();
  });
#endif
  try {
    uninstall("rsi");
    ADD_FAILURE();
  } catch (const AppError& e) {
#ifndef _WIN32
    EXPECT_EQ(e.kind(), ErrorKind::DeployPermissionDenied) << e.message();
#endif
    EXPECT_NE(e.text().find("B.ex4"), std::string::npos) << e.text();
  }
#ifdef _WIN32
  CloseHandle(h);
#else
  recovery().set_file_change_hook(nullptr);
#endif
  EXPECT_FALSE(fs::exists(target / "Indicators/A.ex4"));
  EXPECT_TRUE(fs::exists(held));
  ASSERT_TRUE(item_of("rsi"));
  EXPECT_EQ(item_of("rsi")->deployed_files, std::vector<std::string>{"Indicators/B.ex4"});
  uninstall("rsi");  // once the file can go, so does the record
  EXPECT_FALSE(fs::exists(held));
  EXPECT_FALSE(item_of("rsi"));
}

#ifdef _WIN32
// Another program that has a folder open with delete access (Explorer moving it, a sync client applying a
// rename) is waited out, as a passing hold on a file is; one that keeps it past the wait fails the change,
// naming the folder as in use (not "data folder not confirmed", a bare sharing violation, or the
// program's backups judged outside the terminal), and the terminal stays as it was.
TEST_F(TerminalChanges, AFolderAnotherProgramHoldsIsWaitedOutThenNamedAsInUse) {
  install_as("rsi", "1", {{"Indicators/A.ex4", "v1"}});
  int version = 1;
  for (const fs::path& folder : {data, target / "Indicators", root() / "backups"}) {
    SCOPED_TRACE(text::path_text(folder));
    const auto hold = [&] {
      return CreateFileW(folder.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };
    HANDLE h = hold();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread let_go([h] {
      std::this_thread::sleep_for(milliseconds(kHoldMs));
      CloseHandle(h);
    });
    const std::string now = "v" + std::to_string(++version);
    EXPECT_NO_THROW(install_as("rsi", std::to_string(version), {{"Indicators/A.ex4", now}}));
    let_go.join();
    EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), now);

    const auto before = snapshot(data);
    h = hold();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    try {
      install_as("rsi", std::to_string(version + 1), {{"Indicators/A.ex4", "next"}});
      ADD_FAILURE() << "the change ran while the folder was held";
    } catch (const AppError& e) {
      EXPECT_EQ(e.reason(), "in_use") << e.message();
      EXPECT_EQ(e.path(), text::path_text(folder)) << e.message();
      EXPECT_NE(e.text().find("in use by another program"), std::string::npos) << e.text();
    }
    CloseHandle(h);
    EXPECT_EQ(snapshot(data), before);
    ASSERT_TRUE(item_of("rsi"));
    EXPECT_EQ(item_of("rsi")->version, std::to_string(version));
  }
  uninstall("rsi");
  EXPECT_FALSE(fs::exists(target / "Indicators/A.ex4"));
}

// A record may name the data folder in another spelling than the one the change holds it by: its short
// 8.3 name, or other letter case beyond ASCII. Such an item is updated and uninstalled all the same, and
// a folder it empties is removed whatever it is spelled as.
TEST_F(TerminalChanges, ARecordThatSpellsTheDataFolderOtherwiseIsUpdatedAndUninstalled) {
  const fs::path spaced = tmp / "Terminal Data Folder";
  const fs::path cyrillic =
      tmp.path() / text::path_from_text("\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5");  // Данные
  fs::create_directories(spaced / "MQL4" / "Indicators");
  fs::create_directories(cyrillic / "MQL4" / "Indicators");
  const fs::path short_name = test::short_name_of(spaced);
  ASSERT_FALSE(short_name.empty()) << "this system gives the folder no short name";
  const fs::path upper =
      tmp.path() / text::path_from_text("\xD0\x94\xD0\x90\xD0\x9D\xD0\x9D\xD0\xAB\xD0\x95");  // ДАННЫЕ
  ASSERT_TRUE(fs::is_directory(upper / "MQL4")) << "this system tells Cyrillic letter case apart";

  struct Spelling {
    fs::path held, recorded;
  };
  for (const Spelling& s : {Spelling{spaced, short_name}, Spelling{cyrillic, upper}}) {
    SCOPED_TRACE(text::path_text(s.recorded));
    const auto before = snapshot(s.held);
    data = s.recorded;
    install_as("rsi", "1", {{"Indicators/A.ex4", "v1"}, {"Indicators/Sub/B.ex4", "b"}});
    ASSERT_TRUE(item_of("rsi"));
    ASSERT_EQ(item_of("rsi")->deploy_path, text::path_text(s.recorded / "MQL4"));
    data = s.held;
    target = s.held / "MQL4";
    const auto update = install_as("rsi", "2", {{"Indicators/A.ex4", "v2"}});
    EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "v2");
    EXPECT_FALSE(fs::exists(target / "Indicators/Sub")) << "a folder the update emptied is left";
    EXPECT_TRUE(verify_library_item(update.item.id).ok);

    data = s.recorded;
    install_as("rsi", "3", {{"Indicators/A.ex4", "v3"}, {"Indicators/Sub/C.ex4", "c"}});
    data = s.held;
    uninstall("rsi");
    EXPECT_FALSE(item_of("rsi"));
    EXPECT_EQ(snapshot(s.held), before);
  }
}
#endif

// Stands in for a disk that keeps only what was flushed: each time library.json reaches the disk, every
// file of the terminal's package folder and of the backups must have had its bytes flushed (under the
// stage's name for a file moved into place) and its folder flushed after that.
struct FlushRecorder {
  fs::path stages, terminal, backups;
  std::map<fs::path, int> data, folders;  // when each reached the disk
  int clock = 0;
  std::vector<std::string> faults;

  fs::path key(const fs::path& p) const {
    fs::path k = p.lexically_normal();
    const fs::path rel = k.lexically_relative(stages);
    if (!rel.empty() && *rel.begin() != ".." && std::distance(rel.begin(), rel.end()) > 1)
      k = terminal / rel.lexically_relative(*rel.begin());
    std::string name = k.filename().string();
    if (name.ends_with(kPartialCopySuffix)) k.replace_filename(name.substr(0, name.size() - kPartialCopySuffix.size()));
    return k;
  }
  void check_tree(const fs::path& root) {
    if (!fs::exists(root)) return;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const fs::path f = e.path().lexically_normal();
      const auto d = data.find(f);
      const auto dir = folders.find(f.parent_path());
      if (d == data.end()) faults.push_back("bytes not flushed: " + f.string());
      else if (dir == folders.end() || dir->second < d->second) faults.push_back("folder not flushed: " + f.string());
    }
  }
  void seen(Flushed what, const fs::path& p) {
    ++clock;
    if (what == Flushed::Folder) {
      folders[p.lexically_normal()] = clock;
      return;
    }
    data[key(p)] = clock;
    if (p.filename() == "library.json") {
      check_tree(terminal);
      check_tree(backups);
    }
  }
};

TEST_F(TerminalChanges, WhatLibraryJsonNamesIsOnTheDiskBeforeIt) {
  FlushRecorder disk;
  disk.stages = (tmp / "stages").lexically_normal();
  disk.terminal = target.lexically_normal();
  disk.backups = (root() / "backups").lexically_normal();
  set_flush_observer([&](Flushed what, const fs::path& p) { disk.seen(what, p); });
  put(target / "Indicators/Mine.mq4", "the user's");
  install_as("rsi", "1", {{"Indicators/Mine.mq4", "v1"}, {"Indicators/Deep/New/A.ex4", "v1"}});
  auto v2 = many_files(20, "v2");  // one flush of the file system
  v2["Indicators/Mine.mq4"] = v2["Indicators/Deep/New/A.ex4"] = "v2";
  const auto update = install_as("rsi", "2", v2);
  rollback_to_backup(update.backup.id, data_dir_fn(), recovery());
  uninstall("rsi");
  set_flush_observer(nullptr);
  EXPECT_EQ(test::read_file(target / "Indicators/Mine.mq4"), "the user's");
  EXPECT_EQ(disk.faults, std::vector<std::string>{});
}

// The record lists exactly the files of the version the terminal holds: an update takes away what the
// new version no longer has (the user's file it had replaced comes back), a roll-back takes away what
// the restored version did not have and restores its record, also after an uninstall.
TEST_F(TerminalChanges, UpdatesAndRollBacksLeaveExactlyTheFilesOfTheVersionTheRecordNames) {
  put(target / "Indicators/Mine.mq4", "the user's");
  const auto before = snapshot(data);
  const std::map<std::string, std::string> v1_files{
      {"Indicators/A.mq4", "v1"}, {"Indicators/Old/B.mq4", "v1"}, {"Indicators/Mine.mq4", "v1"}};
  const std::map<std::string, std::string> v2_files{{"Indicators/A.mq4", "v2"}, {"Indicators/C.mq4", "v2"}};
  const std::vector<std::string> v1_list{"Indicators/A.mq4", "Indicators/Mine.mq4", "Indicators/Old/B.mq4"};
  for (const bool uninstalled_between : {false, true}) {
    install_as("rsi", "1", v1_files);
    const auto v1 = snapshot(data);
    const auto update = install_as("rsi", "2", v2_files);
    EXPECT_FALSE(fs::exists(target / "Indicators/Old")) << uninstalled_between;
    EXPECT_EQ(test::read_file(target / "Indicators/Mine.mq4"), "the user's");
    EXPECT_EQ(item_of("rsi")->deployed_files, (std::vector<std::string>{"Indicators/A.mq4", "Indicators/C.mq4"}));
    if (uninstalled_between) {
      uninstall("rsi");
      EXPECT_EQ(snapshot(data), before);
    }
    rollback_to_backup(update.backup.id, data_dir_fn(), recovery());
    EXPECT_EQ(snapshot(data), v1) << uninstalled_between;
    const auto item = item_of("rsi");
    ASSERT_TRUE(item) << uninstalled_between;
    EXPECT_EQ(item->version, "1");
    auto files = item->deployed_files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, v1_list);
    EXPECT_TRUE(verify_library_item(item->id).ok);
    uninstall("rsi");
    EXPECT_EQ(snapshot(data), before) << uninstalled_between;
  }
}

// A change holds the folders it acts in, but never all of them at once: an item of more folders than the
// program may open (here a soft limit of 256 open files, 400 folders) installs, updates, rolls back and
// goes, each step leaving exactly the files its record names.
TEST_F(TerminalChanges, AnItemOfMoreFoldersThanTheProgramMayOpenAtOnceIsChangedAndRemoved) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows sets no limit on open handles that a change of many folders could meet";
#else
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit lowered = was;
  lowered.rlim_cur = std::min<rlim_t>(256, was.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::unique_ptr<rlimit, void (*)(rlimit*)> restore(&was, [](rlimit* r) { ::setrlimit(RLIMIT_NOFILE, r); });
  put(target / "Files/Sets/s7/mine.set", "the user's");
  const auto before = snapshot(data);
  std::map<std::string, std::string> v1, v2;
  for (int k = 0; k < 400; ++k) {
    const std::string folder = "Files/Sets/s" + std::to_string(k) + "/";
    v1[folder + "a.set"] = "v1 " + std::to_string(k);
    v2[folder + "a.set"] = "v2 " + std::to_string(k);
    if (k % 2 == 0) v1[folder + "old.set"] = "dropped by v2";
  }
  install_as("sets", "1", v1);
  const auto at_v1 = snapshot(data);
  const auto update = install_as("sets", "2", v2);
  EXPECT_EQ(test::read_file(target / "Files/Sets/s399/a.set"), "v2 399");
  EXPECT_FALSE(fs::exists(target / "Files/Sets/s0/old.set"));
  EXPECT_TRUE(verify_library_item("sets-t1-2").ok);
  rollback_to_backup(update.backup.id, data_dir_fn(), recovery());
  EXPECT_EQ(snapshot(data), at_v1);
  uninstall("sets");
  EXPECT_EQ(snapshot(data), before);
  EXPECT_EQ(count_named(backups_dir(), ".journal"), 0);
#endif
}

#ifndef _WIN32
// Every act of a change names its file through a held folder's descriptor, never through a name of the
// system's own: in a mount namespace whose /proc is an empty file system (as in a container or sandbox
// without one) an install, an update, its roll-back, an uninstall and a prune each do all they report, and
// none reports success for files it left.
TEST_F(TerminalChanges, ChangesNeedNoProcFileSystem) {
  put(target / "Indicators/Mine.mq4", "the user's");
  const auto before = snapshot(data);
  test::ChildProcess child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, "size=16k") != 0) {
      std::printf("skip %s\n", std::strerror(errno));
      return 77;
    }
    if (fs::exists("/proc/self")) return 2;
    try {
      install_as("rsi", "1", {{"Indicators/A.mq4", "v1"}, {"Indicators/Old/B.mq4", "v1"}});
      const auto v1 = snapshot(data);
      const auto update = install_as("rsi", "2", {{"Indicators/A.mq4", "v2"}, {"Indicators/New/C.mq4", "v2"}});
      if (test::read_file(target / "Indicators/A.mq4") != "v2" || fs::exists(target / "Indicators/Old")) {
        std::printf("the update left the earlier version\n");
        return 3;
      }
      rollback_to_backup(update.backup.id, data_dir_fn(), recovery());
      if (snapshot(data) != v1) {
        std::printf("the roll-back left another version\n");
        return 4;
      }
      uninstall("rsi");
      if (snapshot(data) != before || !load_library_index().items.empty()) {
        std::printf("the uninstall left files or its record\n");
        return 5;
      }
      const auto listed = list_backup_entries();
      const auto deleted = prune_backups(0, system_clock::now() + hours(24), recovery()).deleted;
      if (deleted.size() != listed.size() || listed.empty()) {
        std::printf("prune deleted %zu of %zu backups\n", deleted.size(), listed.size());
        return 6;
      }
      for (const auto& id : deleted) {
        if (fs::exists(backups_dir() / id)) {
          std::printf("prune reported %s deleted and left it\n", id.c_str());
          return 7;
        }
      }
    } catch (const std::exception& e) {
      std::printf("failed: %s\n", e.what());
      return 1;
    }
    return 0;
  });
  const std::string out = child.read_rest(120000);
  const int rc = child.wait(120000);
  if (rc == 77) GTEST_SKIP() << "no mount namespace of its own can be made here: " << out;
  EXPECT_EQ(rc, 0) << out;
}
#endif

std::size_t journals_in(const fs::path& backups) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(backups)) n += e.path().extension() == ".journal";
  return n;
}

// A failed update whose undo cannot put a file back keeps its journal and says which file: the next
// recovery finishes the undo once it can, and library.json never names a version the terminal lacks.
TEST_F(TerminalChanges, AnUndoThatCannotPutAFileBackKeepsItsJournalUntilItCan) {
  install_as("rsi", "1", {{"Indicators/A.ex4", "v1"}, {"Indicators/B.ex4", "v1"}});
  const auto v1 = snapshot(data);
  const fs::path a = target / "Indicators/A.ex4";
  set_deploy_file_hook([&](std::string_view rel) {
    if (rel != "Indicators/B.ex4") return;
    // The disk fills up; A.ex4 cannot be put back for now (a folder has taken its name).
    fs::remove(a);
    fs::create_directories(a / "x");
    throw AppError(ErrorKind::DeployDiskFull, "no space left on device");
  });
  try {
    install_as("rsi", "2", {{"Indicators/A.ex4", "v2"}, {"Indicators/B.ex4", "v2"}});
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployDiskFull);
    EXPECT_NE(e.text().find("not put back yet"), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("Indicators/A.ex4"), std::string::npos) << e.text();
  }
  set_deploy_file_hook(nullptr);
  EXPECT_EQ(test::read_file(target / "Indicators/B.ex4"), "v1");
  EXPECT_EQ(journals_in(root() / "backups"), 1u);
  recover_unfinished_deploys(recovery());  // still in the way: the journal stays
  EXPECT_EQ(journals_in(root() / "backups"), 1u);
  // Meanwhile a prune passes over the backup the journal names: it holds the only copy of A.ex4's v1.
  prune_backups(0, system_clock::now() + hours(1), recovery());
  EXPECT_EQ(journals_in(root() / "backups"), 1u);
  EXPECT_EQ(item_of("rsi")->version, "1");
  fs::remove_all(a);
  recover_unfinished_deploys(recovery());
  EXPECT_EQ(journals_in(root() / "backups"), 0u);
  EXPECT_EQ(snapshot(data), v1);
  EXPECT_TRUE(verify_library_item("rsi-t1-1").ok);
}

// An update whose undo cannot finish (descriptors run out, a disk fills, a file is held) keeps its journal
// until the undo is finished, says which files are not put back yet, and the next start finishes it: the
// library, the files and the backups agree again, and the item can still be uninstalled.
TEST_F(TerminalChanges, AnUpdateWhoseUndoCannotFinishIsFinishedAtTheNextStart) {
  fs::create_directories(target / "Indicators");  // a standard folder: it stays
  const auto untouched = snapshot(data);
  install_as("rsi", "1", many_files(6, "v1"));
  const auto v1 = snapshot(data);
  const auto backups_before = list_backup_entries();
  const auto folders = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root() / "backups"))
      if (e.is_directory()) out.insert(e.path().filename().string());
    return out;
  };
  const auto folders_before = folders();
  int written = 0, put_back = 0;
  fs::path backup, away;
  // The hooks go whatever happens: the next test must not meet them.
  const std::shared_ptr<void> hooks_off(nullptr, [](void*) {
    set_deploy_file_hook(nullptr);
    recovery().set_put_back_hook(nullptr);
  });
  // The update fails at its fifth file; its undo then puts the first file back and no other: from then
  // on nothing can be opened, on Linux not even the update's backup folder by its path to check it (here
  // it is moved away for a while, as running out of descriptors makes it unreachable; on Windows a held
  // folder cannot be moved, and its path is not asked again).
  set_deploy_file_hook([&](std::string_view) {
    if (++written == 5) throw AppError(ErrorKind::SystemIo, "Too many open files");
  });
  recovery().set_put_back_hook([&](const fs::path&) {
    if (++put_back == 1) return std::error_code();
#ifndef _WIN32
    if (away.empty()) {
      for (const auto& f : folders())
        if (!folders_before.count(f)) backup = root() / "backups" / f;
      away = tmp / "backup-away";
      fs::rename(backup, away);
      fs::create_directory(backup);
    }
#endif
    return std::make_error_code(std::errc::too_many_files_open);
  });
  try {
    install_as("rsi", "2", many_files(6, "v2"));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_NE(e.text().find("not put back yet (finished at the next start): "), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("MQL4/Indicators/Many/f0.ex4"), std::string::npos) << e.text();
  }
  set_deploy_file_hook(nullptr);
  recovery().set_put_back_hook(nullptr);
  if (!away.empty()) {
    fs::remove(backup);
    fs::rename(away, backup);
  }
  EXPECT_GT(put_back, 1);
  EXPECT_EQ(journals_in(root() / "backups"), 1u);
  EXPECT_EQ(item_of("rsi")->version, "1");
  EXPECT_NE(snapshot(data), v1);  // some files are still the new version's

  // The next start finishes the undo.
  recovery().clear_notices();
  clean_up_after_ended_process(root(), recovery());
  EXPECT_TRUE(recovery().notices().empty());
  EXPECT_EQ(journals_in(root() / "backups"), 0u);
  EXPECT_EQ(snapshot(data), v1);
  EXPECT_EQ(item_of("rsi")->version, "1");
  EXPECT_TRUE(verify_library_item("rsi-t1-1").ok);
  // No roll-back is offered to a version the terminal never got: the update's backup has no metadata.
  std::set<std::string> with_metadata, before;
  for (const auto& b : list_backup_entries())
    if (b.has_metadata) with_metadata.insert(b.id);
  for (const auto& b : backups_before) before.insert(b.id);
  EXPECT_EQ(with_metadata, before);

  // A later uninstall works and leaves no backup folder of its own behind.
  const auto folders_after = folders();
  uninstall("rsi");
  EXPECT_EQ(snapshot(data), untouched);
  EXPECT_FALSE(item_of("rsi"));
  for (const auto& f : folders()) EXPECT_TRUE(folders_after.count(f)) << f;
  EXPECT_EQ(journals_in(root() / "backups"), 0u);
}

// A full disk is named by the folder whose volume is full: here the program's data folder, on a small
// file system of its own, while the terminal's has room.
TEST_F(TerminalChanges, AFullDiskNamesTheFolderWhoseVolumeIsFull) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a small file system of its own";
#else
  const fs::path appdata = tmp / "appdata";
  fs::create_directories(appdata);
  if (::mount("tmpfs", appdata.c_str(), "tmpfs", 0, "size=128k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  const std::unique_ptr<const char, void (*)(const char*)> unmount(appdata.c_str(), [](const char* p) { ::umount(p); });
  const std::string big(256 * 1024, 'x');  // larger than the program's data folder can hold
  install_as("rsi", "1", {{"Indicators/A.ex4", big}});
  try {
    install_as("rsi", "2", {{"Indicators/A.ex4", "v2"}});
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployDiskFull);
    EXPECT_NE(e.text().find(text::path_text(root() / "backups")), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find(text::path_text(target)), std::string::npos) << e.text();
  }
  EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), big);
  EXPECT_EQ(item_of("rsi")->version, "1");
  fs::remove_all(root() / "backups");  // before the file system goes
#endif
}

// A roll-back whose undo cannot put a file back says so, keeps its journal, and the next start finishes
// the undo: the terminal holds the version library.json names.
TEST_F(TerminalChanges, ARollBackWhoseUndoCannotPutAFileBackSaysSoAndIsFinishedLater) {
  install_as("rsi", "1", many_files(4, "v1"));
  const auto update = install_as("rsi", "2", many_files(4, "v2"));
  const auto v2 = snapshot(data);
  const fs::path first = target / "Indicators/Many/f0.ex4";
  int seen = 0;
  recovery().set_file_change_hook([&](const fs::path&) {
    if (++seen != 3) return std::error_code();
    // The first file was rolled back; now something takes its place that the undo cannot replace.
    fs::remove(first);
    fs::create_directories(first / "x");
    return std::make_error_code(std::errc::io_error);
  });
  try {
    rollback_to_backup(update.backup.id, data_dir_fn(), recovery());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text().find("the terminal is as it was"), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("not put back yet (finished at the next start): MQL4/Indicators/Many/f0.ex4"),
              std::string::npos)
        << e.text();
  }
  recovery().set_file_change_hook(nullptr);
  EXPECT_EQ(journals_in(root() / "backups"), 1u);
  fs::remove_all(first);
  recover_unfinished_deploys(recovery());
  EXPECT_EQ(journals_in(root() / "backups"), 0u);
  EXPECT_EQ(snapshot(data), v2);
  EXPECT_EQ(item_of("rsi")->version, "2");
}

// A file that cannot be deleted or replaced gives an uninstall and a roll-back the same code.
TEST_F(TerminalChanges, AnUninstallAndARollBackMeetingAFileThatCannotGoReplyTheSameCode) {
  install_as("rsi", "1", many_files(2, "v1"));
  const auto update = install_as("rsi", "2", many_files(2, "v2"));
  recovery().set_file_change_hook([](const fs::path&) { return std::make_error_code(std::errc::permission_denied); });
  std::vector<ErrorKind> kinds;
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { rollback_to_backup(update.backup.id, data_dir_fn(), recovery()); }, [&] { uninstall("rsi"); }}) {
    try {
      change();
      ADD_FAILURE();
    } catch (const AppError& e) {
      kinds.push_back(e.kind());
    }
  }
  recovery().set_file_change_hook(nullptr);
  EXPECT_EQ(kinds, (std::vector<ErrorKind>{ErrorKind::DeployPermissionDenied, ErrorKind::DeployPermissionDenied}));
}

// Start-up removes what interrupted atomic writes of library.json, of journals and of backups' metadata
// left, and nothing else.
TEST_F(TerminalChanges, StartUpSweepsHalfWrittenRecordsAndJournals) {
  install_as("rsi", "1", many_files(1, "v1"));
  const auto update = install_as("rsi", "2", many_files(1, "v2"));
  const fs::path backups = root() / "backups";
  const std::vector<fs::path> swept{root() / "library.json.tmp-0a1b2c3d",
                                    root() / "library.json.last-good.tmp-5e5e5e5e",
                                    backups / "rsi-1a2b.uninstalling.tmp-00ff",
                                    backups / "x.deploying.tmp-1234",
                                    backups / "x.rolling-back.tmp-9",
                                    backups / "rsi-t1-20990101-000000.journal.tmp-0f0f",
                                    backups / update.backup.id / "_backup-meta.json.tmp-77"};
  const std::vector<fs::path> kept{root() / "settings.json.bak", backups / update.backup.id / "Indicators/x.tmp-1"};
  for (const auto& p : swept) put(p, "{");
  for (const auto& p : kept) put(p, "{");
  // The backup folder of an update cut short before its journal reached the disk: nothing in it.
  const fs::path empty_backup = backups / "rsi-t1-20990101-000001";
  fs::create_directories(empty_backup / "Indicators");
  clean_up_after_ended_process(root(), recovery());
  for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(empty_backup));
  EXPECT_EQ(item_of("rsi")->version, "2");
}

// Journals left by a program that kept one form for installs and updates and another for uninstalls and
// roll-backs (their text as it wrote them) are finished at the next start as they were meant to be, also
// where the trader has moved MQL4 to another drive since, leaving a link in its place.
TEST_F(TerminalChanges, JournalsInTheirOlderFormsAreFinishedAtStartUp) {
  const std::string deploying =
      R"({"indicatorId":"rsi","terminalId":"t1","backupId":"{backup}","dataDir":"{data}","deployPath":"{data}/MQL4",)"
      R"("replacedFiles":["Indicators/A.ex4"],"createdFiles":["Indicators/New/B.ex4"],"createdDirs":["Indicators/New"],)"
      R"("previous":{item}})";
  const std::string uninstalling =
      R"({"kind":"uninstall","indicatorId":"rsi","terminalId":"t1","dataDir":"{data}","backupId":"",)"
      R"("previousVersion":"","previousVersionCode":0,"undoDir":"","changes":[{"dest":"{data}/MQL4/Indicators/A.ex4",)"
      R"("source":"","existed":true}],"createdDirs":[],"item":{item},"committed":false})";
  const std::string rolling_back =
      R"({"kind":"rollback","indicatorId":"rsi","terminalId":"t1","dataDir":"{data}","backupId":"{backup}",)"
      R"("previousVersion":"1","previousVersionCode":1,"undoDir":"{root}/cache/undo-0123456789abcdef",)"
      R"("changes":[{"dest":"{data}/MQL4/Indicators/A.ex4","source":"{root}/backups/{backup}/Indicators/A.ex4",)"
      R"("existed":true},{"dest":"{data}/MQL4/Indicators/New/B.ex4","source":"","existed":true}],"createdDirs":[],)"
      R"("item":{item},"restoredItem":{restored},"committed":{committed}})";
  const std::map<std::string, std::string> v1{{"Indicators/A.ex4", "v1"}};
  const std::map<std::string, std::string> v2{{"Indicators/A.ex4", "v2"}, {"Indicators/New/B.ex4", "v2"}};
  const fs::path drive = tmp / "drive";
  struct Case {
    std::string name;
    std::string suffix, text, committed;
    std::string expect_version;  // empty: no record
    std::string logged;
  };
  for (const bool moved_since : {false, true})
    for (const Case& c : {
             Case{"update cut short: undone", ".deploying", deploying, "", "1", "an update of 'rsi' into "},
             Case{"uninstall cut short: finished", ".uninstalling", uninstalling, "", "",
                  "an uninstall of 'rsi' was cut short; finished"},
             Case{"roll-back cut short: undone", ".rolling-back", rolling_back, "false", "2",
                  "a roll-back of 'rsi' was cut short; undone"},
             Case{"roll-back with its files in place: finished", ".rolling-back", rolling_back, "true", "1",
                  "a roll-back of 'rsi' was cut short; finished"},
         }) {
      SCOPED_TRACE(moved_since ? "MQL4 moved to another drive since" : "MQL4 where it was");
      save_library_index(LibraryIndex{});
      fs::remove_all(backups_dir());
      fs::remove_all(target);
      fs::remove_all(drive);
      put(target / "Indicators/Mine.mq4", "the user's");
      const auto untouched = snapshot(target);
      install_as("rsi", "1", v1);
      const auto at_v1 = snapshot(target);
      const LibraryItem item_v1 = *item_of("rsi");
      std::string backup = "rsi-t1-20990101-000000";
      LibraryItem item = item_v1;
      std::map<std::string, std::string> expected = at_v1;
      if (c.suffix == ".deploying") {
        // The update had made its backup and written its first files.
        put(backups_dir() / backup / "Indicators/A.ex4", "v1");
        put(target / "Indicators/A.ex4", "v2");
        put(target / "Indicators/New/B.ex4", "v2");
      } else if (c.suffix == ".uninstalling") {
        fs::remove(target / "Indicators/A.ex4");  // deleted before the kill
        expected = untouched;
      } else {
        backup = install_as("rsi", "2", v2).backup.id;
        item = *item_of("rsi");
        if (c.committed == "false") expected = snapshot(target);
        // The undo folder holds the terminal's versions; the first file was rolled back (or all were).
        put(root() / "cache/undo-0123456789abcdef/0", "v2");
        put(root() / "cache/undo-0123456789abcdef/1", "v2");
        put(target / "Indicators/A.ex4", "v1");
        if (c.committed == "true") fs::remove(target / "Indicators/New/B.ex4");
      }
      const auto text_of = [](const fs::path& p) {
        const std::string quoted = nlohmann::json(text::path_text(p)).dump();
        return quoted.substr(1, quoted.size() - 2);
      };
      std::string journal = c.text;
      const std::vector<std::pair<std::string, std::string>> values{{"{data}", text_of(data)},
                                                                    {"{root}", text_of(root())},
                                                                    {"{backup}", backup},
                                                                    {"{item}", record::write_compact(item)},
                                                                    {"{restored}", record::write_compact(item_v1)},
                                                                    {"{committed}", c.committed}};
      for (const auto& [key, value] : values) {
        for (auto at = journal.find(key); at != std::string::npos; at = journal.find(key, at + value.size()))
          journal.replace(at, key.size(), value);
      }
      put(backups_dir() / (backup + c.suffix), journal);
      if (moved_since) {
        // The terminal's MQL4 moved elsewhere after the crash, a link left in its place.
        fs::create_directories(drive);
        fs::rename(target, drive / "MQL4");
        if (!test::try_make_symlink(drive / "MQL4", target, true)) continue;  // this system makes no links
      }

      test::LogCapture log;
      recovery().clear_notices();
      clean_up_after_ended_process(root(), recovery());
      EXPECT_TRUE(log.contains("[ZRV] " + c.logged)) << c.name << ": " << log.text();
      EXPECT_TRUE(recovery().notices().empty()) << c.name << ": " << log.text();
      EXPECT_EQ(snapshot(target), expected) << c.name;
      const auto now = item_of("rsi");
      EXPECT_EQ(now ? now->version : "", c.expect_version) << c.name;
      if (now) {
        EXPECT_TRUE(verify_library_item(now->id).ok) << c.name;
      }
      EXPECT_EQ(count_named(backups_dir(), c.suffix), 0) << c.name;
      EXPECT_FALSE(fs::exists(root() / "cache/undo-0123456789abcdef")) << c.name;
    }
}

// A journal keeps the paths below its data folder relative to it and the program's own whole, and reads
// back as the record it was; an older version's journal, every path whole, reads as it stands.
TEST_F(TerminalChanges, AJournalKeepsThePathsBelowItsDataFolderRelativeToIt) {
  ChangeJournalRecord r;
  r.kind = ChangeKind::Update;
  r.indicator_id = "rsi";
  r.terminal_id = "t1";
  r.data_dir = path_record_text(data);
  r.deploy_path = path_record_text(target);
  const fs::path copy = root() / "backups" / "rsi-t1-20990101-000000" / "Indicators" / "A.ex4";
  r.files = {
      {path_record_text(target / "Indicators" / "A.ex4"), "", true, PreviousContent::Backup, path_record_text(copy)},
      {path_record_text(target / "Indicators" / "New" / "B.ex4"), "", false, PreviousContent::None, ""}};
  r.created_dirs = {path_record_text(target / "Indicators" / "New")};
  r.held_folders = {{path_record_text(data), 1, 2}, {path_record_text(target / "Indicators"), 1, 3}};
  {
    HeldJournal held(journal_path("rsi-stored"), r, recovery());
    const std::string text = test::read_file(held.path());
    const auto stored = nlohmann::json::parse(text);
    EXPECT_EQ(stored["deployPath"], "MQL4");
    EXPECT_EQ(stored["changes"][0]["dest"], path_record_text(fs::path("MQL4") / "Indicators" / "A.ex4"));
    EXPECT_EQ(stored["changes"][0]["previousCopy"], path_record_text(copy));
    EXPECT_EQ(stored["createdDirs"][0], path_record_text(fs::path("MQL4") / "Indicators" / "New"));
    EXPECT_EQ(stored["heldFolders"][0]["path"], r.data_dir);
    EXPECT_EQ(stored["heldFolders"][1]["path"], path_record_text(fs::path("MQL4") / "Indicators"));
    EXPECT_EQ(read_journal(held.path(), text), r);
    held.ended();
  }
  EXPECT_EQ(read_journal(journal_path("rsi-older"), record::write_compact(r)), r);
}

// Verification compares contents with what was deployed: a file emptied by a power cut or edited since
// is reported; a file another item has since written with its own content is right.
TEST_F(TerminalChanges, VerifyReportsFilesWhoseContentIsNotWhatWasDeployed) {
  const std::string common = "Include/Kelvra/Common.mqh";
  install_as("a", "1",
             {{"Indicators/A.ex4", "a"},
              {"Indicators/Emptied.ex4", "bytes"},
              {"Indicators/Edited.mq4", "abc"},
              {common, "a's"}});
  install_as("b", "1", {{common, "b's"}});
  const auto item = item_of("a");
  ASSERT_TRUE(item && item->file_sums);
  EXPECT_EQ(item->file_sums->size(), 4u);
  auto r = verify_library_item("a-t1-1");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.changed_files, std::vector<std::string>{});
  test::write_file(target / "Indicators/Emptied.ex4", "");
  test::write_file(target / "Indicators/Edited.mq4", "xyz");  // same size
  fs::remove(target / "Indicators/A.ex4");
  r = verify_library_item("a-t1-1");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.missing_files, std::vector<std::string>{"Indicators/A.ex4"});
  EXPECT_EQ(r.changed_files, (std::vector<std::string>{"Indicators/Edited.mq4", "Indicators/Emptied.ex4"}));
  // A record written before contents were kept reports no changed files.
  auto index = load_library_index();
  for (auto& i : index.items) i.file_sums.reset();
  save_library_index(index);
  EXPECT_EQ(verify_library_item("a-t1-1").changed_files, std::nullopt);
}

// An uninstall or update that would delete or replace a file the user edited since keeps a copy of the
// user's version in its backup and says where.
TEST_F(TerminalChanges, AnUninstallOrUpdateKeepsACopyOfTheUsersEdits) {
  install_as("rsi", "1", {{"Indicators/RSI.mq4", "as installed"}, {"Indicators/RSI.ex4", "compiled"}});
  test::write_file(target / "Indicators/RSI.mq4", "the user's edit");
  const auto kept = uninstall_library_item("rsi", "t1", known(), recovery());
  EXPECT_FALSE(fs::exists(target / "Indicators/RSI.mq4"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->files, std::vector<std::string>{"Indicators/RSI.mq4"});
  EXPECT_EQ(test::read_file(root() / "backups" / kept->backup_id / "Indicators/RSI.mq4"), "the user's edit");
  install_as("rsi", "1", {{"Indicators/RSI.mq4", "as installed"}});
  EXPECT_EQ(uninstall_library_item("rsi", "t1", known(), recovery()), std::nullopt);  // nothing edited, nothing kept

  // An update's backup holds the user's version of what it replaces, and it says so. A file the new
  // version drops stays where the user edited it, no longer the item's; an untouched one goes.
  install_as("rsi", "1",
             {{"Indicators/RSI.mq4", "v1"},
              {"Presets/edit.set", "v1"},
              {"Presets/plain.set", "v1"},
              {"Indicators/Same.mq4", "v1"}});
  test::write_file(target / "Indicators/RSI.mq4", "edited");
  test::write_file(target / "Presets/edit.set", "tuned");
  const auto update = install_as("rsi", "2", {{"Indicators/RSI.mq4", "v2"}, {"Indicators/Same.mq4", "v2"}});
  ASSERT_TRUE(update.kept_edits);
  EXPECT_EQ(update.kept_edits->backup_id, update.backup.id);
  EXPECT_EQ(update.kept_edits->files, std::vector<std::string>{"Indicators/RSI.mq4"});
  EXPECT_EQ(test::read_file(update.backup_dir / "Indicators/RSI.mq4"), "edited");
  EXPECT_EQ(update.left_edited, std::vector<std::string>{"Presets/edit.set"});
  EXPECT_EQ(test::read_file(target / "Presets/edit.set"), "tuned");
  EXPECT_FALSE(fs::exists(target / "Presets/plain.set"));
  EXPECT_FALSE(fs::exists(update.backup_dir / "Presets/edit.set"));
  EXPECT_EQ(item_of("rsi")->deployed_files, (std::vector<std::string>{"Indicators/RSI.mq4", "Indicators/Same.mq4"}));
  // No prune or uninstall takes it: it is the user's.
  prune_backups(0, system_clock::now() + hours(24), recovery());
  uninstall("rsi");
  EXPECT_EQ(test::read_file(target / "Presets/edit.set"), "tuned");
}

// The user saves files while an update runs, in place or by writing a new file renamed over the old
// one, as editors do: each edit is in the backup, as it was when the file was replaced, and named; on the
// terminal's volume (the backup a rename) and with the backups on another (the backup a copy).
TEST_F(TerminalChanges, EditsSavedWhileAnUpdateRunsAreKeptAndNamed) {
  const auto shm = test::other_volume_folder();
  for (const bool other_volume : {false, true}) {
    SCOPED_TRACE(other_volume);
    std::optional<test::TempDir> elsewhere;
    std::optional<test::ScopedEnv> appdata;
    if (other_volume) {
      if (!shm) GTEST_SKIP() << "no second volume here (/dev/shm)";
      elsewhere.emplace(*shm);
      appdata.emplace("LOCALAPPDATA", text::path_text(elsewhere->path()));
    }
    save_library_index(LibraryIndex{});
    fs::remove_all(target);
    install_as("rsi", "1", many_files(10, "v1"));
    const std::string in_place = "Indicators/Many/f5.ex4", renamed = "Indicators/Many/f7.ex4";
    set_deploy_file_hook([&](std::string_view rel) {
      if (rel != "Indicators/Many/f1.ex4") return;
      test::write_file(target / in_place, "saved in place");
      test::write_file(target / "Indicators/Many/f7.ex4.tmp", "saved and renamed");
      fs::rename(target / "Indicators/Many/f7.ex4.tmp", target / renamed);
    });
    const auto update = install_as("rsi", "2", many_files(10, "v2"));
    set_deploy_file_hook(nullptr);
    ASSERT_TRUE(update.kept_edits);
    EXPECT_EQ(update.kept_edits->files, (std::vector<std::string>{in_place, renamed}));
    EXPECT_EQ(test::read_file(update.backup_dir / in_place), "saved in place");
    EXPECT_EQ(test::read_file(update.backup_dir / renamed), "saved and renamed");
    EXPECT_EQ(tags_in(target), std::set<std::string>{"v2"});
    EXPECT_TRUE(verify_library_item(update.item.id).ok);
    fs::remove_all(root() / "backups");  // before the other volume goes
  }
}

#ifndef _WIN32
// A FIFO in place of an item's file refuses an update at once, with the backups on the terminal's volume
// (the file would be moved into the backup) and on another (it would be copied), with one refusal; the
// earlier file is put back and the terminal is free for the next change. Windows has no FIFOs.
TEST_F(TerminalChanges, AFifoInPlaceOfAFileRefusesAnUpdateOnEitherVolumeAlike) {
  std::vector<std::string> refusals;
  for (const bool other_volume : {false, true}) {
    SCOPED_TRACE(other_volume);
    std::unique_ptr<const char, void (*)(const char*)> unmount(nullptr, [](const char*) {});
    std::optional<test::TempDir> elsewhere;
    std::optional<test::ScopedEnv> appdata;
    if (other_volume) {
      // A file system of its own: a tmpfs mounted here where the test may, else /dev/shm.
      fs::path folder = tmp / "appdata-elsewhere";
      fs::create_directories(folder);
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0) {
        unmount = {folder.c_str(), [](const char* p) { ::umount(p); }};
      } else if (const auto shm = test::other_volume_folder()) {
        elsewhere.emplace(*shm);
        folder = elsewhere->path();
      }
      struct stat a {
      }, b{};
      if (::stat(folder.c_str(), &a) != 0 || ::stat(data.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second volume here (a tmpfs mount or /dev/shm)";
      appdata.emplace("LOCALAPPDATA", text::path_text(folder));
    }
    save_library_index(LibraryIndex{});
    fs::remove_all(target);
    install_as("rsi", "1", {{"Indicators/A.ex4", "a1"}, {"Indicators/B.ex4", "b1"}});
    // The second file the update replaces: the first tells whether the backup shares the volume.
    fs::remove(target / "Indicators/B.ex4");
    test::make_fifo(target / "Indicators/B.ex4");
    std::optional<AppError> refused;
    EXPECT_TRUE(test::finishes_despite_fifo(target / "Indicators/B.ex4", [&] {
      try {
        install_as("rsi", "2", {{"Indicators/A.ex4", "a2"}, {"Indicators/B.ex4", "b2"}});
      } catch (const AppError& e) {
        refused = e;
      }
    }));
    ASSERT_TRUE(refused);
    refusals.push_back(refused->message());
    EXPECT_NE(refusals.back().find("B.ex4"), std::string::npos) << refusals.back();
    EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "a1");
    EXPECT_EQ(fs::symlink_status(target / "Indicators/B.ex4").type(), fs::file_type::fifo);
    bool waited = false;
    {
      const TerminalChangeLock next(data, "uninstall of 'rsi'", [&](std::string_view) { waited = true; });
    }
    EXPECT_FALSE(waited);
    fs::remove(target / "Indicators/B.ex4");
    fs::remove_all(root() / "backups");  // before the other volume goes
  }
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], refusals[1]);
  EXPECT_NE(refusals[0].find("DEPLOY.BACKUP_FAILED"), std::string::npos) << refusals[0];
}
#endif

// An update moves each file it replaces or drops into its backup (a rename: no copy of the bytes), and a
// roll-back brings them back. A backup on another volume holds copies instead.
TEST_F(TerminalChanges, AnUpdateMovesWhatItReplacesIntoItsBackup) {
  for (const bool other_volume : {false, true}) {
    std::unique_ptr<const char, void (*)(const char*)> unmount(nullptr, [](const char*) {});
    std::optional<test::ScopedEnv> appdata;
    if (other_volume) {
#ifdef _WIN32
      break;  // needs a small file system of its own
#else
      const fs::path folder = tmp / "appdata-elsewhere";
      fs::create_directories(folder);
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) break;
      unmount = {folder.c_str(), [](const char* p) { ::umount(p); }};
      appdata.emplace("LOCALAPPDATA", text::path_text(folder));
#endif
    }
    save_library_index(LibraryIndex{});
    fs::remove_all(target);
    install_as("rsi", "1", {{"Indicators/A.ex4", "v1"}, {"Indicators/Old/B.ex4", "v1"}});
    const auto v1 = snapshot(data);
    // Second names of the files as they are: on one volume the backup holds these very files.
    fs::remove(tmp / "A.ex4");
    fs::remove(tmp / "B.ex4");
    fs::create_hard_link(target / "Indicators/A.ex4", tmp / "A.ex4");
    fs::create_hard_link(target / "Indicators/Old/B.ex4", tmp / "B.ex4");
    const auto update = install_as("rsi", "2", {{"Indicators/A.ex4", "v2"}});
    EXPECT_EQ(fs::equivalent(update.backup_dir / "Indicators/A.ex4", tmp / "A.ex4"), !other_volume);
    EXPECT_EQ(fs::equivalent(update.backup_dir / "Indicators/Old/B.ex4", tmp / "B.ex4"), !other_volume);
    EXPECT_EQ(test::read_file(update.backup_dir / "Indicators/A.ex4"), "v1");
    EXPECT_EQ(test::read_file(target / "Indicators/A.ex4"), "v2");
    EXPECT_FALSE(fs::exists(target / "Indicators/Old"));
    rollback_to_backup(update.backup.id, data_dir_fn(), recovery());
    EXPECT_EQ(snapshot(data), v1) << other_volume;
    fs::remove_all(root() / "backups");  // before the file system goes
  }
}

// A folder new to the terminal goes in whole, by one rename of the stage's folder; from a stage on
// another volume file by file. A failure after the move takes the folder out again.
TEST_F(TerminalChanges, ANewFolderGoesInWholeAndOutAgainOnFailure) {
  put(target / "Indicators/Mine.mq4", "the user's");
  const auto before = snapshot(data);
  const std::map<std::string, std::string> files{
      {"Indicators/A.ex4", "a"}, {"Indicators/New/b.ex4", "b"}, {"Indicators/New/Deep/c.ex4", "c"}};
  const fs::path stages = tmp / "stages";

  // The hook sees every file, those the rename placed too; throwing at the last undoes the whole deploy.
  std::vector<std::string> seen;
  set_deploy_file_hook([&](std::string_view rel) {
    seen.emplace_back(rel);
    if (rel == "Indicators/New/b.ex4") throw AppError(ErrorKind::DeployDiskFull, "no space left on device");
  });
  EXPECT_THROW(install_as("rsi", "1", files), AppError);
  set_deploy_file_hook(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"Indicators/A.ex4", "Indicators/New/Deep/c.ex4", "Indicators/New/b.ex4"}));
  EXPECT_EQ(snapshot(data), before);
  EXPECT_FALSE(item_of("rsi"));

  for (const bool other_volume : {false, true}) {
    SCOPED_TRACE(other_volume);
    std::unique_ptr<const char, void (*)(const char*)> unmount(nullptr, [](const char*) {});
    fs::remove_all(stages);
    fs::create_directories(stages);
    if (other_volume) {
#ifdef _WIN32
      break;  // needs a small file system of its own
#else
      if (::mount("tmpfs", stages.c_str(), "tmpfs", 0, "size=1m") != 0) break;
      unmount = {stages.c_str(), [](const char* p) { ::umount(p); }};
#endif
    }
#ifndef _WIN32
    // The stage's new folder, looked at once the first file is placed: on one volume the terminal gets
    // that very folder.
    struct stat staged {};
    set_deploy_file_hook([&](std::string_view rel) {
      if (rel != "Indicators/A.ex4") return;
      for (const auto& stage : fs::directory_iterator(stages))
        ASSERT_EQ(::stat((stage.path() / "Indicators/New").c_str(), &staged), 0);
    });
#endif
    const auto out = install_as("rsi", "1", files);
    set_deploy_file_hook(nullptr);
#ifndef _WIN32
    struct stat placed {};
    ASSERT_EQ(::stat((target / "Indicators/New").c_str(), &placed), 0);
    EXPECT_EQ(placed.st_dev == staged.st_dev && placed.st_ino == staged.st_ino, !other_volume);
#endif
    auto expected = before;
    expected["MQL4/Indicators/A.ex4"] = "a";
    expected["MQL4/Indicators/New"] = expected["MQL4/Indicators/New/Deep"] = "<dir>";
    expected["MQL4/Indicators/New/b.ex4"] = "b";
    expected["MQL4/Indicators/New/Deep/c.ex4"] = "c";
    EXPECT_EQ(snapshot(data), expected);
    EXPECT_EQ(out.item.deployed_files.size(), 3u);
    EXPECT_TRUE(verify_library_item(out.item.id).ok);
    uninstall("rsi");
    EXPECT_EQ(snapshot(data), before);
    fs::remove_all(root() / "backups");
  }
}

// A deploy whose journal is still there although library.json holds its record (a power cut between
// the two) is checked against the sizes and digests the record keeps: a file that lost its bytes undoes
// it, record and all, also one of the right size full of zeros (a copy whose data never reached the
// disk); whole files finish it.
TEST_F(TerminalChanges, RecoveryChecksAFinishedDeploysFilesAgainstTheirSizesAndDigests) {
  for (const std::string lost : {"", "emptied", "zeroed"}) {
    install_as("rsi", "1", {{"Indicators/A.ex4", "v1 a"}, {"Indicators/B.ex4", "v1 b"}});
    const auto v1 = snapshot(data);
    fs::path journal, kept = tmp / "journal";
    set_deploy_file_hook([&](std::string_view) {
      for (const auto& e : fs::directory_iterator(root() / "backups"))
        if (e.path().extension() == ".journal") test::write_file(kept, test::read_file(journal = e.path()));
    });
    install_as("rsi", "2", {{"Indicators/A.ex4", "v2 a"}, {"Indicators/B.ex4", "v2 b"}});
    set_deploy_file_hook(nullptr);
    test::write_file(journal, test::read_file(kept));  // as a power cut before the journal's removal reached the disk
    if (lost == "emptied") test::write_file(target / "Indicators/B.ex4", "");
    if (lost == "zeroed") test::write_file(target / "Indicators/B.ex4", std::string(4, '\0'));
    const auto v2 = snapshot(data);
    recover_unfinished_deploys(recovery());
    EXPECT_FALSE(fs::exists(journal)) << lost;
    EXPECT_EQ(snapshot(data), lost.empty() ? v2 : v1) << lost;
    EXPECT_EQ(item_of("rsi")->version, lost.empty() ? "2" : "1");
    EXPECT_TRUE(verify_library_item(item_of("rsi")->id).ok) << lost;
    uninstall("rsi");
  }
}

// A stage on another volume than the terminal's cannot be renamed into it: its files go in as copies,
// each flushed before it takes its name (on Windows the standard library's rename would copy without).
TEST_F(TerminalChanges, AStageOnAnotherVolumeGoesInByFlushedCopies) {
  const auto shm = test::other_volume_folder();
  if (!shm) GTEST_SKIP() << "no second volume here (/dev/shm)";
  const test::TempDir stages(*shm);
  install_item(stages.path(), data, "rsi", "1", {{"Indicators/A.ex4", "a1"}});
  std::set<fs::path> flushed;
  std::mutex mu;
  set_flush_observer([&](Flushed what, const fs::path& p) {
    std::lock_guard lk(mu);
    // By the name the system resolves: a change names a file through the folder it holds.
    if (what == Flushed::FileData) flushed.insert(fs::weakly_canonical(p));
  });
  // A replaced file and the files of a folder new to the terminal.
  const auto out =
      install_item(stages.path(), data, "rsi", "2",
                   {{"Indicators/A.ex4", "a2"}, {"Indicators/New/B.ex4", "b2"}, {"Indicators/New/C.ex4", "c2"}});
  set_flush_observer(nullptr);
  for (const auto& rel : out.item.deployed_files)
    EXPECT_TRUE(flushed.count(fs::weakly_canonical(target / text::path_from_text(rel)))) << rel;
  EXPECT_TRUE(verify_library_item(out.item.id).ok);
}

// Where the terminal's volume ignores letter case (Windows and Wine always; elsewhere FAT and exFAT) two
// names that differ only in case are one file, for every letter: two items that ship it share it, and an
// update that changes a name's case keeps the file as the item's own.
TEST_F(TerminalChanges, NamesThatDifferOnlyInCaseAreOneFileWhereTheVolumeIgnoresCase) {
  // A Linux file system in the kernel that ignores case (vfat, exfat, a folder that folds case) cannot
  // be mounted here; exFAT through FUSE keeps a replaced name's old file under its other spelling.
  if (name_case_of(data) == NameCase::Exact)
    GTEST_SKIP() << "the temporary folder's file system tells names apart by letter case (Windows and Wine do not)";
  names_that_differ_only_in_case_are_one_file();
}

// Names the volume keeps apart are two files, though Unicode gives one letter the other's upper case:
// an item's file goes with it beside another item's file so named. A letter beyond the BMP keeps its
// case on every volume; exFAT, whose up-case table the Linux build folds by where a volume ignores
// case, also keeps dotless ı from I, long ſ from S, µ from Greek Μ and Georgian ა from Ა.
TEST_F(TerminalChanges, NamesTheVolumeKeepsApartAreTwoFiles) {
  fs::create_directories(target / "Indicators");  // a standard folder: it stays
  const auto before = snapshot(data);
  for (const auto& [a, b] : std::initializer_list<std::pair<std::string, std::string>>{
           {"Indicators/\xF0\x90\x90\xA8.ex4", "Indicators/\xF0\x90\x90\x80.ex4"},  // Deseret 𐐨, 𐐀
#ifndef _WIN32
           {"Indicators/Fiyat\xC4\xB1.ex4", "Indicators/Fiyati.ex4"},
           {"Indicators/Cro\xC5\xBFs.ex4", "Indicators/Cross.ex4"},
           {"Indicators/\xC2\xB5Trend.ex4", "Indicators/\xCE\x9CTrend.ex4"},
           {"Indicators/\xE1\x83\x90.ex4", "Indicators/\xE1\xB2\x90.ex4"},
#endif
       }) {
    SCOPED_TRACE(b);
    install_as("a", "1", {{a, "a"}});
    install_as("b", "1", {{b, "b"}});
    uninstall("b");
    EXPECT_FALSE(fs::exists(target / text::path_from_text(b)));
    EXPECT_EQ(test::read_file(target / text::path_from_text(a)), "a");
    uninstall("a");
    EXPECT_EQ(snapshot(data), before);
  }
}

// A volume whose file numbers move (exFAT through a file system in user space gives each spelling of a
// name a number of its own; Windows does not promise FAT's to stay): the numbers tell nothing, and names
// the volume's fold takes for one are one file. Simulated for every volume here: it answers as exFAT does,
// a folder's number new each time it is asked.
struct MovingFileNumbers : TerminalChanges {
  void SetUp() override {
    TerminalChanges::SetUp();
    simulate_volume_file_system_for_test("exfat");
  }
  void TearDown() override {
    simulate_volume_file_system_for_test("");
    TerminalChanges::TearDown();
  }
};

// Item a's Indicators/Trend.ex4 and item b's Indicators/TREND.ex4 are one file: each record lists the
// other's, under every spelling of the folder, and a's uninstall leaves b's file. (Where the real volume
// tells the names apart, they stay two files on the disk, both kept.)
TEST_F(MovingFileNumbers, NamesTheVolumeTakesForOneAreOneFileWhateverItsNumbers) {
  ASSERT_EQ(name_case_of(data), NameCase::ExfatTable);
  fs::create_directories(target / "Indicators");
  install_as("a", "1", {{"Indicators/Trend.ex4", "a"}});
  install_as("b", "1", {{"Indicators/TREND.ex4", "b"}});
  const LibraryIndex index = load_library_index();
  for (const std::string rel : {"Indicators/Trend.ex4", "indicators/trend.EX4", "INDICATORS/TREND.ex4"}) {
    const auto of_a = RecordsByFile(index, "a", "t1", NameCase::ExfatTable).at(target / rel);
    ASSERT_EQ(of_a.size(), 1u) << rel;
    EXPECT_EQ(of_a[0].item->indicator_id, "b");
    EXPECT_TRUE(RecordsByFile(index, "b", "t1", NameCase::ExfatTable).any_at(target / rel)) << rel;
    EXPECT_FALSE(RecordsByFile(index, "b", "t1", NameCase::ExfatTable).any_at(target / (rel + "2"))) << rel;
  }
  uninstall("a");
  EXPECT_TRUE(fs::exists(target / "Indicators/Trend.ex4"));
  EXPECT_EQ(test::read_file(target / "Indicators/TREND.ex4"), "b");
  EXPECT_TRUE(verify_library_item("b-t1-1").ok);
  uninstall("b");
  EXPECT_FALSE(fs::exists(target / "Indicators/TREND.ex4"));
}

#ifndef _WIN32
// The same on a real exFAT stick through FUSE, where one file gets a number for each spelling of its
// name: the terminal's data folder on a volume of 32 MiB made and mounted for the test (root, losetup,
// mkfs.exfat and mount.exfat-fuse needed; skipped elsewhere).
struct ExfatStick : TerminalChanges {
  fs::path stick = tmp / "stick";
  std::string loop;
  bool mounted = false;
  static std::string output_of(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof(buf), p)) out += buf;
      if (::pclose(p) != 0) out.clear();
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void SetUp() override {
    TerminalChanges::SetUp();
    if (::geteuid() != 0 ||
        output_of("for c in mkfs.exfat mount.exfat-fuse losetup; do command -v $c; done | wc -l") != "3")
      GTEST_SKIP() << "making an exFAT stick takes root, losetup, mkfs.exfat and mount.exfat-fuse";
    const fs::path image = tmp / "stick.img";
    fs::create_directories(stick);
    test::write_file(image, "");
    fs::resize_file(image, 32u << 20);
    if (output_of("mkfs.exfat '" + image.string() + "' >/dev/null && echo made") != "made")
      GTEST_SKIP() << "mkfs.exfat failed";
    loop = output_of("losetup -f --show '" + image.string() + "'");
    if (loop.empty()) GTEST_SKIP() << "no loop device here";
    // The kernel keeps no name or attributes of the stick's for a while: what is left is the driver's own.
    mounted = output_of("mount.exfat-fuse -o entry_timeout=0,negative_timeout=0,attr_timeout=0 '" + loop + "' '" +
                        stick.string() + "' >/dev/null && echo mounted") == "mounted";
    if (!mounted) GTEST_SKIP() << "the exFAT stick cannot be mounted here";
    data = stick / "terminal";
    target = data / "MQL4";
    fs::create_directories(target);
  }
  void TearDown() override {
    if (mounted) output_of("umount '" + stick.string() + "'");
    if (!loop.empty()) output_of("losetup -d '" + loop + "'");
    TerminalChanges::TearDown();
  }
};

// Item a's Indicators/Trend.ex4 and item b's Indicators/TREND.ex4 on the stick: b's install notes a's
// version as a's and leaves a's record whole; whichever goes first, the other keeps the file with its own
// content. (This FUSE driver hands a name's earlier content to the spelling that read it before, so the
// files are read by the spelling that wrote them last, and their presence by the folder's listing.)
TEST_F(ExfatStick, NamesThatDifferOnlyInCaseAreOneFile) {
  // The stick is what the simulation stands for: names in other case found, numbers that move.
  ASSERT_NE(name_case_of(data), NameCase::Exact);
  put(target / "Indicators/Probe.ex4", "p");
  EXPECT_FALSE(volume_file_id(target / "Indicators/Probe.ex4", false)->known);
  fs::remove(target / "Indicators/Probe.ex4");
  const auto listed = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target / "Indicators"))
      names.insert(text::path_text(e.path().filename()));
    return names;
  };
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first);
    // A name of its own each time: the driver may take a name it has deleted for there a while.
    const std::string name = a_first ? "Trend" : "Swing";
    install_as("a", "1", {{"Indicators/" + name + ".ex4", "a"}});
    const auto b = install_as("b", "1", {{"Indicators/" + text::ascii_upper(name) + ".ex4", "b"}});
    ASSERT_EQ(b.item.replaced_files.size(), 1u);
    EXPECT_EQ(b.item.replaced_files[0].previous_owner, "a");
    EXPECT_TRUE(verify_library_item("a-t1-1").ok);
    EXPECT_EQ(listed().size(), 1u);
    uninstall(a_first ? "a" : "b");
    EXPECT_EQ(listed().size(), 1u);
    if (a_first) {
      EXPECT_EQ(test::read_file(target / "Indicators/TREND.ex4"), "b");
      EXPECT_TRUE(verify_library_item("b-t1-1").ok);
    } else {
      // b had replaced a's version: it comes back.
      EXPECT_EQ(test::read_file(target / "Indicators/SWING.ex4"), "a");
      EXPECT_TRUE(verify_library_item("a-t1-1").ok);
    }
    uninstall(a_first ? "b" : "a");
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(load_library_index().items.empty());
  }
}
#endif

// ---- Terminals that share a folder: a file is known by what it is, not by the path a record spells ----

// Two terminals: t1 with its data folder `data`, t2 with `data2`. The trader makes one folder of the two
// (a link or junction) after items went into both.
struct SharedFolders : TerminalChanges {
  fs::path data2 = tmp / "terminal2";
  void SetUp() override {
    TerminalChanges::SetUp();
    fs::create_directories(data2 / "MQL4");
  }
  DeploymentOutcome install_in(const std::string& terminal, const std::string& version,
                               const std::map<std::string, std::string>& files) {
    return install_item(tmp / "stages", terminal == "t2" ? data2 : data, "rsi", version, files, {}, terminal);
  }
  void uninstall_from(const std::string& terminal) {
    uninstall_library_item(
        "rsi", terminal,
        [this](const std::string& t, const fs::path&) -> std::optional<fs::path> { return t == "t2" ? data2 : data; },
        recovery());
  }
  // t1's folder `rel` (below its data folder) becomes a link to t2's, its own content gone.
  bool share(const std::string& rel) {
    fs::remove_all(data / rel);
    return test::try_make_symlink(data2 / rel, data / rel, true);
  }
  // The item's files below t2's MQL4 folder.
  std::set<std::string> files_of_t2() {
    std::set<std::string> out;
    for (const auto& [rel, content] : snapshot(data2 / "MQL4"))
      if (content != "<dir>") out.insert(rel);
    return out;
  }
  // t1 (sharing its files with t2) updates to a version without B, then both uninstall: the files
  // t2's record lists, all of `all`, stay until t2's own uninstall, and then go.
  void update_t1_then_uninstall_both(const std::set<std::string>& all) {
    install_in("t1", "2", {{"Indicators/A.ex4", "a2"}, {"Presets/A.set", "s"}});
    EXPECT_EQ(files_of_t2(), all);
    const auto t2_verified = verify_library_item("rsi-t2-1");
    EXPECT_TRUE(t2_verified.missing_files.empty());
    // A holds what t1's update wrote there, and that record names it: no changed file either.
    EXPECT_TRUE(t2_verified.ok) << testing::PrintToString(t2_verified.changed_files);
    uninstall_from("t1");
    EXPECT_EQ(files_of_t2(), all);
    EXPECT_TRUE(verify_library_item("rsi-t2-1").missing_files.empty());
    uninstall_from("t2");
    EXPECT_TRUE(files_of_t2().empty());
    EXPECT_TRUE(load_library_index().items.empty());
  }
  // Whether a change refuses a folder link inside a terminal's data folder, as it did before changes
  // followed them: a scratch terminal whose Indicators is a link takes one install.
  bool folder_links_refused() {
    const fs::path probe = tmp / "probe";
    fs::create_directories(probe / "MQL4");
    fs::create_directories(tmp / "probe-indicators");
    if (!test::try_make_symlink(tmp / "probe-indicators", probe / "MQL4/Indicators", true)) return false;
    try {
      install_item(tmp / "stages", probe, "probe", "1", {{"Indicators/P.ex4", "p"}}, {}, "probe");
    } catch (const AppError& e) {
      if (e.kind() == ErrorKind::DeployInvalidPath) return true;
      throw;
    }
    uninstall_library_item(
        "probe", "probe", [&](const std::string&, const fs::path&) { return probe; }, recovery());
    return false;
  }
};

// Which records list a file, asked as a change asks before it deletes one: a record of another terminal
// whose folder is this one's lists the file under its own path; a file deleted by hand, and one in a
// folder that is gone, are still the same file. Folders that are not shared share nothing.
TEST_F(SharedFolders, TheRecordsOfTerminalsSharingAFolderListOneFile) {
  const std::map<std::string, std::string> files = {
      {"Indicators/A.ex4", "a"}, {"Indicators/Sub/C.ex4", "c"}, {"Presets/A.set", "s"}};
  install_in("t1", "1", files);
  install_in("t2", "1", files);
  const LibraryIndex index = load_library_index();
  const LibraryItem& t2_item = index.items.at(1);
  ASSERT_EQ(t2_item.terminal_id, "t2");
  const auto listing_of = [&](const std::string& rel) {
    return RecordsByFile(index, "rsi", "t1", name_case_of(data)).at(data / "MQL4" / text::path_from_text(rel));
  };
  const auto t2_listing = [&](const std::string& rel) {
    return std::vector<RecordListing>{
        {&t2_item, deployed_file_key(data2 / "MQL4" / text::path_from_text(rel), name_case_of(data))}};
  };
  for (const auto& [rel, content] : files) EXPECT_TRUE(listing_of(rel).empty()) << rel;

  struct Case {
    std::string shared;  // below the data folder
    std::set<std::string> listed;
  };
  for (const Case& c : {Case{"MQL4", {"Indicators/A.ex4", "Indicators/Sub/C.ex4", "Presets/A.set"}},
                        Case{"MQL4/Indicators", {"Indicators/A.ex4", "Indicators/Sub/C.ex4"}}}) {
    SCOPED_TRACE(c.shared);
    if (!share(c.shared)) GTEST_SKIP() << test::kNoSymlinks;
    for (const auto& [rel, content] : files)
      EXPECT_EQ(listing_of(rel), c.listed.count(rel) ? t2_listing(rel) : std::vector<RecordListing>()) << rel;
    fs::remove(data2 / "MQL4/Indicators/A.ex4");
    fs::remove_all(data2 / "MQL4/Indicators/Sub");
    EXPECT_EQ(listing_of("Indicators/A.ex4"), t2_listing("Indicators/A.ex4"));
    EXPECT_EQ(listing_of("Indicators/Sub/C.ex4"), t2_listing("Indicators/Sub/C.ex4"));
    // The other record's own entries, told apart from the pair's by what the file is.
    const RecordsByFile of_t1(index, "rsi", "t2", name_case_of(data));
    EXPECT_EQ(of_t1.at(data2 / "MQL4/Indicators/A.ex4").size(), 1u);
    fs::remove(data / c.shared);
    put(data2 / "MQL4/Indicators/A.ex4", "a");
    put(data2 / "MQL4/Indicators/Sub/C.ex4", "c");
    fs::create_directories(data / "MQL4/Indicators");
    put(data / "MQL4/Presets/A.set", "s");
  }
}

// Two terminals that are one data folder (a link made after items went into both, or on Windows a folder
// named by its long and its short name): what one terminal's update drops and its uninstall takes out
// stays while the other's record lists it, and goes with the last record.
TEST_F(SharedFolders, AFileARecordOfAnotherTerminalListsStaysUntilItGoesToo) {
  const std::map<std::string, std::string> v1 = {
      {"Indicators/A.ex4", "a"}, {"Indicators/B.ex4", "b"}, {"Presets/A.set", "s"}};
#ifdef _WIN32
  data = tmp / "terminal with a long name";
  fs::create_directories(data / "MQL4");
  std::wstring buf(MAX_PATH, L'\0');
  const DWORD n = GetShortPathNameW(data.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n < buf.size() ? n : 0);
  if (buf.empty() || fs::path(buf).filename() == data.filename())
    GTEST_SKIP() << "this volume gives the data folder no short name, and this system makes no links";
  data2 = fs::path(buf);
  install_in("t1", "1", v1);
  install_in("t2", "1", v1);
#else
  install_in("t1", "1", v1);
  install_in("t2", "1", v1);
  fs::remove_all(data);
  ASSERT_TRUE(test::try_make_symlink(data2, data, true));
#endif
  const std::set<std::string> all = {"Indicators/A.ex4", "Indicators/B.ex4", "Presets/A.set"};
  ASSERT_EQ(files_of_t2(), all);
  // t1's update no longer has B: t2's record still lists it.
  update_t1_then_uninstall_both(all);
}

// The same where one folder of the data folder is shared: MQL4 (t1's a link to t2's), or only
// Indicators. Changes refused a folder link inside a data folder before they followed them; this runs
// once they follow them.
TEST_F(SharedFolders, AFileInAFolderTwoTerminalsShareStaysWhileARecordListsIt) {
  if (folder_links_refused())
    GTEST_SKIP() << "changes refuse a folder link inside a data folder: this runs once they follow them";
  const std::map<std::string, std::string> v1 = {
      {"Indicators/A.ex4", "a"}, {"Indicators/B.ex4", "b"}, {"Presets/A.set", "s"}};
  for (const std::string shared : {"MQL4", "MQL4/Indicators"}) {
    SCOPED_TRACE(shared);
    install_in("t1", "1", v1);
    install_in("t2", "1", v1);
    if (!share(shared)) GTEST_SKIP() << test::kNoSymlinks;
    update_t1_then_uninstall_both({"Indicators/A.ex4", "Indicators/B.ex4", "Presets/A.set"});
    fs::remove(data / shared);
    fs::create_directories(data / "MQL4");
  }
}

TEST_F(TerminalChanges, ARollBackThatFailsLeavesTheVersionTheTerminalHolds) {
  install_as("rsi", "1", many_files(20, "v1"));
  const auto update = install_as("rsi", "2", many_files(20, "v2"));
  const auto v2 = snapshot(data);
  int seen = 0;
  recovery().set_file_change_hook(
      [&](const fs::path&) { return ++seen == 11 ? std::make_error_code(std::errc::io_error) : std::error_code(); });
  EXPECT_THROW(rollback_to_backup(update.backup.id, data_dir_fn(), recovery()), AppError);
  recovery().set_file_change_hook(nullptr);
  EXPECT_EQ(snapshot(data), v2);
  EXPECT_EQ(item_of("rsi")->version, "2");
  EXPECT_EQ(tags_in(root() / "cache"), std::set<std::string>{});  // no undo folder left
  rollback_to_backup(update.backup.id, data_dir_fn(), recovery());
  EXPECT_EQ(tags_in(target), std::set<std::string>{"v1"});
  EXPECT_EQ(item_of("rsi")->version, "1");
}

// Two changes of one terminal at once, many times over: afterwards library.json names the version whose
// files the terminal holds, and every backup holds what its deploy replaced.
TEST_F(TerminalChanges, ChangesOfOneTerminalRunOneAtATime) {
  constexpr int kFiles = 40;
  const auto race = [](const std::function<void()>& one, const std::function<void()>& other) {
    std::atomic<int> ready{0};
    auto run = [&](const std::function<void()>& fn) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      try {
        fn();
      } catch (const AppError&) {
      }
    };
    std::thread t(run, one);
    run(other);
    t.join();
  };
  // Every backup with metadata holds a whole earlier version: the one it names as previous.
  const auto backups_are_whole = [&] {
    for (const auto& b : list_backup_entries()) {
      if (!b.has_metadata || b.previous_version.empty()) continue;
      EXPECT_EQ(tags_in(backups_dir() / b.id), std::set<std::string>{"v" + b.previous_version}) << b.id;
    }
  };
  for (int round = 0; round < 5; ++round) {
    install_as("rsi", "1", many_files(kFiles, "v1"));
    const auto update = install_as("rsi", "2", many_files(kFiles, "v2"));

    // A roll-back during an install.
    race([&] { install_as("rsi", "3", many_files(kFiles, "v3")); },
         [&] { rollback_to_backup(update.backup.id, data_dir_fn(), recovery()); });
    ASSERT_EQ(tags_in(target), std::set<std::string>{"v" + item_of("rsi")->version}) << round;

    // The same item installed twice at once.
    race([&] { install_as("rsi", "4", many_files(kFiles, "v4")); },
         [&] { install_as("rsi", "5", many_files(kFiles, "v5")); });
    ASSERT_EQ(tags_in(target), std::set<std::string>{"v" + item_of("rsi")->version}) << round;
    backups_are_whole();

    // A prune during an update: what is left of the backups is whole and can be rolled back to.
    race([&] { install_as("rsi", "6", many_files(kFiles, "v6")); },
         [&] { prune_backups(0, system_clock::now() + hours(1), recovery()); });
    backups_are_whole();
    ASSERT_EQ(tags_in(target), std::set<std::string>{"v6"});

    // An install and an uninstall of one item at once: either it is installed whole or gone whole.
    race([&] { install_as("rsi", "7", many_files(kFiles, "v7")); }, [&] { uninstall("rsi"); });
    if (const auto item = item_of("rsi")) {
      ASSERT_EQ(tags_in(target), std::set<std::string>{"v" + item->version}) << round;
    } else {
      ASSERT_EQ(tags_in(target), std::set<std::string>{}) << round;
    }
    save_library_index(LibraryIndex{});
    fs::remove_all(target);
    fs::remove_all(backups_dir());
    fs::create_directories(target);
  }
}

TEST_F(TerminalChanges, OtherTerminalsChangeMeanwhileAndAWaitSaysWhatRuns) {
  const fs::path other = tmp / "other-terminal";
  fs::create_directories(other);
  // Waits in a thread of its own for the lock of `dir`, and gives what it was told runs.
  const auto waiter = [](const fs::path& dir, std::atomic<bool>& told, std::string& running) {
    return std::thread([&running, &told, dir] {
      const TerminalChangeLock lock(dir, "uninstall of 'rsi'", [&](std::string_view r) {
        running = std::string(r);
        told = true;
      });
    });
  };
  std::atomic<bool> told{false};
  std::string running;
  auto held = std::make_unique<TerminalChangeLock>(data / "MQL4/..", "install of 'busy'");
  // Another terminal is not held up; this one's next change waits, told what runs.
  EXPECT_NO_THROW(install_item(tmp / "stages", other, "rsi", "1", {{"Indicators/A.ex4", "a"}}));
  std::thread t = waiter(data, told, running);
  while (!told) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(running, "install of 'busy'");
  held.reset();
  t.join();

  // A prune waits for every terminal, and every terminal for the prune.
  told = false;
  auto all = std::make_unique<AllTerminalsLock>("prune of backups");
  std::thread u = waiter(other, told, running);
  while (!told) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(running, "prune of backups");
  all.reset();
  u.join();
}

namespace {

// Uninstalls item "rsi" (what = "uninstall") or rolls back to backup `what` in the terminal `data`,
// until the change numbered `cut` (from 1): there the process ends as a kill would during that file's
// copy, leaving a half-made copy beside it. Returns 0 when the change ended before the cut.
int change_until_cut(const fs::path& data, int cut, const std::string& what) {
  int seen = 0;
  recovery().set_file_change_hook([&](const fs::path& dest) {
    if (++seen < cut) return std::error_code();
    fs::path part = dest;
    part += ".zrv-copy-0badc0de";
#ifdef _WIN32
    test::write_file(part, "half");
    std::_Exit(test::kKilledStatus);
#else
    // A forked child: only system calls.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) (void)!::write(fd, "half", 4);
    ::_exit(test::kKilledStatus);
#endif
    return std::error_code();
  });
  const auto dir = [data](const std::string&, const fs::path&) -> std::optional<fs::path> { return data; };
  if (what == "uninstall") {
    uninstall_library_item("rsi", "t1", dir, recovery());
  } else {
    rollback_to_backup(
        what, [data](const std::string&, const fs::path&) { return data; }, recovery());
  }
  return 0;
}

// Every file below `dir` whose name holds `part`.
std::vector<std::string> files_named(const fs::path& dir, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : snapshot(dir)) {
    if (fs::path(rel).filename().string().find(part) != std::string::npos) out.push_back(rel);
  }
  return out;
}

}  // namespace

TEST_F(TerminalChanges, KillsDuringUninstallAndRollBackAreFinishedOrUndoneAtTheNextStart) {
  if (test::child_role() == "change-until-cut") {
    const fs::path parent = text::path_from_text(test::get_env("ZRV_TEST_PARENT_FOLDER").value_or(""));
    test::set_env_path("LOCALAPPDATA", parent / "appdata");
    std::exit(change_until_cut(parent / "terminal", std::stoi(test::get_env("ZRV_TEST_CUT").value_or("1")),
                               test::get_env("ZRV_TEST_CHANGE").value_or("")));
  }
  put(target / "Indicators/MyOwn.mq4", "the user's");
  const auto untouched = snapshot(data);
  constexpr int kFiles = 10;
  auto v1 = many_files(kFiles, "v1"), v2 = many_files(kFiles, "v2");
  v1["Indicators/MyOwn.mq4"] = "v1";
  v2["Indicators/MyOwn.mq4"] = "v2";

  enum class Expect { Gone, Undone, RolledBack };
  struct Case {
    std::string change;  // "uninstall", or the backup to roll back to: "first" or "update"
    Expect when_cut;
  };
  for (const Case& c :
       {Case{"uninstall", Expect::Gone}, Case{"update", Expect::Undone}, Case{"first", Expect::Undone}}) {
#ifdef _WIN32
    const std::vector<int> cuts = {1, kFiles / 2, kFiles + 1, kFiles + 5};  // each cut starts the test program
#else
    const std::vector<int> cuts = {1, 2, 3, kFiles / 2, kFiles, kFiles + 1, kFiles + 2, kFiles + 5};
#endif
    for (const int cut : cuts) {
      save_library_index(LibraryIndex{});
      fs::remove_all(backups_dir());
      fs::remove_all(target);
      put(target / "Indicators/MyOwn.mq4", "the user's");
      const auto first = install_as("rsi", "1", v1);
      const auto update = install_as("rsi", "2", v2);
      const auto installed = snapshot(data);
      const std::string what = c.change == "uninstall" ? c.change
                               : c.change == "first"   ? first.backup.id
                                                       : update.backup.id;
#ifdef _WIN32
      test::ChildProcess child =
          test::rerun_this_test("change-until-cut", {"ZRV_TEST_PARENT_FOLDER=" + text::path_text(tmp.path()),
                                                     "ZRV_TEST_CUT=" + std::to_string(cut), "ZRV_TEST_CHANGE=" + what});
      child.read_rest();
#else
      test::ChildProcess child([&] { return change_until_cut(data, cut, what); });
#endif
      const int status = child.wait();
      ASSERT_TRUE(status == 0 || status == test::kKilledStatus) << status;
      const bool cut_short = status == test::kKilledStatus;

      // The next start finishes or undoes it.
      clean_up_after_ended_process(root(), recovery());
      const std::string where = c.change + " cut at " + std::to_string(cut);
      const Expect expect = cut_short ? c.when_cut : c.change == "uninstall" ? Expect::Gone : Expect::RolledBack;
      switch (expect) {
        case Expect::Gone:
          EXPECT_EQ(snapshot(data), untouched) << where;
          EXPECT_FALSE(item_of("rsi")) << where;
          break;
        case Expect::Undone:
          EXPECT_EQ(snapshot(data), installed) << where;
          EXPECT_EQ(item_of("rsi")->version, "2") << where;
          break;
        case Expect::RolledBack:
          if (c.change == "first") {
            EXPECT_EQ(snapshot(data), untouched) << where;
            EXPECT_FALSE(item_of("rsi")) << where;
          } else {
            EXPECT_EQ(tags_in(target / "Indicators/Many"), std::set<std::string>{"v1"}) << where;
            EXPECT_EQ(item_of("rsi")->version, "1") << where;
          }
          break;
      }
      EXPECT_TRUE(files_named(root(), ".zrv-copy-").empty()) << where;
      EXPECT_TRUE(files_named(data, ".zrv-copy-").empty()) << where;
      EXPECT_TRUE(files_named(backups_dir(), ".journal").empty()) << where;
      EXPECT_TRUE(snapshot(root() / "cache").empty()) << where;  // no undo folder
      // The backups are as the installs left them: both can still be rolled back to.
      EXPECT_EQ(list_backup_entries().size(), 2u) << where;
    }
  }
}

namespace {

constexpr int kLinkedFiles = 6;

// Installs (what = "1") or updates (what = "2") item "rsi" in the terminal `data` with many_files, until
// the file numbered `cut` (from 1) is written: there the process ends as a kill would. Uninstalls or rolls
// back (what = "uninstall" or a backup's id) as change_until_cut does. Returns 0 when the change ended
// before the cut.
int linked_change_until_cut(const fs::path& stages, const fs::path& data, int cut, const std::string& what) {
  if (what != "1" && what != "2") return change_until_cut(data, cut, what);
  int seen = 0;
  set_deploy_file_hook([&](std::string_view) {
    if (++seen < cut) return;
#ifdef _WIN32
    std::_Exit(test::kKilledStatus);
#else
    ::_exit(test::kKilledStatus);
#endif
  });
  install_item(stages, data, "rsi", what, many_files(kLinkedFiles, "v" + what));
  return 0;
}

}  // namespace

// A terminal whose MQL4 is a link (moved to another drive, or shared with a second terminal): a change
// killed at any file goes through the trader's link, and the next start follows the same link to finish
// or undo it, as without a link (and as where Indicators or the whole data folder is the link). Nothing is
// set aside, and no page is told a change was not carried out.
TEST_F(TerminalChanges, KillsOfChangesThroughALinkedMql4AreFinishedOrUndoneAtTheNextStart) {
  if (test::child_role() == "linked-change-until-cut") {
    const fs::path parent = text::path_from_text(test::get_env("ZRV_TEST_PARENT_FOLDER").value_or(""));
    test::set_env_path("LOCALAPPDATA", parent / "appdata");
    std::exit(linked_change_until_cut(parent / "stages", parent / "terminal",
                                      std::stoi(test::get_env("ZRV_TEST_CUT").value_or("1")),
                                      test::get_env("ZRV_TEST_CHANGE").value_or("")));
  }
  const fs::path drive = tmp / "drive", second = tmp / "terminal2";
  bool links_made = true;
  // `at` becomes a link to the folder `to`, which holds `inside`.
  const auto link = [&](const fs::path& to, const fs::path& at, const fs::path& inside) {
    fs::remove_all(at);
    fs::create_directories(to / inside);
    links_made = links_made && test::try_make_symlink(to, at, true);
  };
  struct Layout {
    std::string name;
    std::function<void()> make;
    fs::path link;  // the trader's link, which stays
    bool control;   // the layouts that were recovered before MQL4's link was followed
  };
  const std::vector<Layout> layouts{
      {"MQL4 on another drive", [&] { link(drive / "MQL4", target, "Indicators"); }, target, false},
      {"MQL4 shared with a second terminal", [&] { link(second / "MQL4", target, "Indicators"); }, target, false},
      {"Indicators a link", [&] { link(drive / "Indicators", target / "Indicators", "."); }, target / "Indicators",
       true},
      {"the data folder a link", [&] { link(drive / "terminal", data, "MQL4/Indicators"); }, data, true},
      {"no link", [&] { fs::create_directories(target / "Indicators"); }, {}, true},
  };
  // The item's files and the user's, wherever the links lead: "Indicators/..." as in the records.
  const auto view = [&] {
    std::map<std::string, std::string> out{{"Indicators", "<dir>"}};
    for (const auto& [rel, content] : snapshot(target / "Indicators")) out["Indicators/" + rel] = content;
    return out;
  };
  enum class Expect { Before, After };
  struct Case {
    std::string change;  // "install", "update", "uninstall", "rollback"
    Expect when_cut;     // as before the change (undone) or after it (finished)
  };
  for (const auto& layout : layouts) {
    for (const Case& c : {Case{"install", Expect::Before}, Case{"update", Expect::Before},
                          Case{"uninstall", Expect::After}, Case{"rollback", Expect::Before}}) {
#ifdef _WIN32
      // Each cut starts the test program.
      const std::vector<int> cuts = layout.control ? std::vector<int>{kLinkedFiles / 2 + 1}
                                                   : std::vector<int>{1, kLinkedFiles / 2 + 1, kLinkedFiles + 2};
#else
      const std::vector<int> cuts =
          layout.control ? std::vector<int>{1, kLinkedFiles / 2, kLinkedFiles + 1}
                         : std::vector<int>{1, 2, kLinkedFiles / 2, kLinkedFiles, kLinkedFiles + 1, kLinkedFiles + 3};
#endif
      for (const int cut : cuts) {
        const std::string where = layout.name + ", " + c.change + " cut at " + std::to_string(cut);
        SCOPED_TRACE(where);
        save_library_index(LibraryIndex{});
        fs::remove_all(backups_dir());
        fs::remove_all(root() / "cache");
        fs::remove_all(data);
        fs::remove_all(drive);
        fs::remove_all(second);
        fs::create_directories(target);
        layout.make();
        if (!links_made) GTEST_SKIP() << test::kNoSymlinks;
        put(target / "Indicators/MyOwn.mq4", "the user's");
        // The state before the change and the state it makes when it runs to its end.
        std::map<std::string, std::string> before, after;
        std::string what, version_before, version_after;
        std::size_t backups_before = 0, backups_after = 0;
        const auto with_metadata = [] {
          std::size_t n = 0;
          for (const auto& b : list_backup_entries()) n += b.has_metadata;
          return n;
        };
        if (c.change == "install") {
          before = view();
          what = "1";
          version_after = "1";
          backups_after = 1;
        } else {
          const auto first = install_as("rsi", "1", many_files(kLinkedFiles, "v1"));
          const auto v1 = view();
          if (c.change == "update") {
            before = v1;
            what = "2";
            version_before = "1";
            version_after = "2";
            backups_before = 1;
            backups_after = 2;
          } else {
            (void)first;
            const auto update = install_as("rsi", "2", many_files(kLinkedFiles, "v2"));
            before = view();
            version_before = "2";
            backups_before = backups_after = 2;
            if (c.change == "uninstall") {
              what = "uninstall";
              after = before;
              std::erase_if(after, [](const auto& e) { return e.first.starts_with("Indicators/Many"); });
            } else {
              what = update.backup.id;
              after = v1;
              version_after = "1";
            }
          }
        }
        if (c.change == "install" || c.change == "update") {
          // What the change leaves when it runs to its end, found on a copy of the terminal.
          after = before;
          for (const auto& [rel, content] : many_files(kLinkedFiles, "v" + what)) after[rel] = content;
          after["Indicators/Many"] = "<dir>";
        }
#ifdef _WIN32
        test::ChildProcess child = test::rerun_this_test(
            "linked-change-until-cut", {"ZRV_TEST_PARENT_FOLDER=" + text::path_text(tmp.path()),
                                        "ZRV_TEST_CUT=" + std::to_string(cut), "ZRV_TEST_CHANGE=" + what});
        child.read_rest();
#else
        test::ChildProcess child([&] { return linked_change_until_cut(tmp / "stages", data, cut, what); });
#endif
        const int status = child.wait();
        ASSERT_TRUE(status == 0 || status == test::kKilledStatus) << status;
        const bool ended = status == 0 || c.when_cut == Expect::After;

        // The next start finishes or undoes it, through the link.
        recovery().clear_notices();
        test::LogCapture log;
        clean_up_after_ended_process(root(), recovery());
        EXPECT_TRUE(recovery().notices().empty()) << log.text();
        EXPECT_FALSE(log.contains("was not carried out")) << log.text();
        EXPECT_TRUE(files_named(backups_dir(), ".journal").empty());
        EXPECT_TRUE(files_named(backups_dir(), kSetAsideSuffix.data()).empty());
        EXPECT_TRUE(files_named(target / "Indicators", ".zrv-copy-").empty());
        if (!layout.link.empty()) {
          EXPECT_TRUE(fs::is_symlink(layout.link));
        }
        EXPECT_EQ(view(), ended ? after : before);
        const std::string version = ended ? version_after : version_before;
        const auto item = item_of("rsi");
        EXPECT_EQ(item ? item->version : "", version);
        if (item) {
          EXPECT_TRUE(verify_library_item(item->id).ok);
        }
        EXPECT_EQ(with_metadata(), ended ? backups_after : backups_before);
      }
    }
  }
}

#ifndef _WIN32
namespace {

// A power cut, stood in for on Linux: the change runs in a forked child that writes down, through the
// flush observer, what reached the disk until the cut ends it; then whatever was not flushed is lost.
// The model (as harsh as ext4 without its log for a file renamed in without a flush, harsher elsewhere):
// - a folder holds the entries it had at its last flush (before the change when it was not flushed
//   since): an entry added or renamed in since is gone, one deleted or renamed away since is back, and a
//   folder created and never flushed is empty;
// - a file holds the bytes its inode had at its last data flush (before the change), or none: a file
//   written or renamed in without a flush is there with 0 bytes.
class PowerCut {
 public:
  // Everything below `trees` now is taken as on the disk; the child writes down its flushes in `log`.
  PowerCut(std::vector<fs::path> trees, fs::path log) : trees_(std::move(trees)), log_(std::move(log)) {
    for (const auto& tree : trees_) take_as_on_disk(tree);
  }
  ~PowerCut() {
    for (const int fd : held_) ::close(fd);
  }
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // In the child: writes down each flush, and ends the process at the `cut`-th point (a flush, a file
  // the deploy placed, a file an uninstall or roll-back is about to change).
  void watch_until(int cut) {
    static int seen = 0;
    static int at = 0;
    seen = 0;
    at = cut;
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const auto point = [] {
      if (++seen == at) ::_exit(test::kKilledStatus);
    };
    set_flush_observer([log, point](Flushed what, const fs::path& p) {
      nlohmann::json rec;
      if (what == Flushed::FileData) {
        // Held open so that no later file of the child takes its inode number.
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return;
        rec = {{"inode", st.st_ino}, {"bytes", test::read_file(p)}};
      } else {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& [name, e] : listing_of(p)) entries.push_back({name, e.inode, e.dir});
        rec = {{"folder", key_of(p).string()}, {"entries", entries}};
      }
      const std::string line = rec.dump() + "\n";
      (void)!::write(log, line.data(), line.size());
      point();
    });
    set_deploy_file_hook([point](std::string_view) { point(); });
    recovery().set_file_change_hook([point](const fs::path&) {
      point();
      return std::error_code();
    });
  }

  // In the parent, once the child has ended: leaves below the trees only what the disk held.
  void lose_what_was_not_flushed() {
    Disk disk = on_disk_;
    std::string line;
    std::istringstream in(test::read_file(log_));
    while (std::getline(in, line)) {
      const auto rec = nlohmann::json::parse(line);
      if (rec.contains("inode")) {
        disk.bytes[rec["inode"].get<ino_t>()] = rec["bytes"].get<std::string>();
        continue;
      }
      Listing& listing = disk.folders[rec["folder"].get<std::string>()];
      listing.clear();
      for (const auto& e : rec["entries"]) listing[e[0].get<std::string>()] = {e[1].get<ino_t>(), e[2].get<bool>()};
    }
    for (const auto& tree : trees_) keep_what_lasts(tree, disk);
  }

 private:
  struct Entry {
    ino_t inode = 0;
    bool dir = false;
  };
  using Listing = std::map<std::string, Entry>;
  struct Disk {
    std::map<fs::path, Listing> folders;  // by key_of
    std::map<ino_t, std::string> bytes;
  };

  static fs::path key_of(const fs::path& folder) { return fs::weakly_canonical(folder); }

  static Listing listing_of(const fs::path& folder) {
    Listing out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0) out[e.path().filename().string()] = {st.st_ino, S_ISDIR(st.st_mode)};
    }
    return out;
  }

  void take_as_on_disk(const fs::path& folder) {
    const Listing listing = listing_of(folder);
    on_disk_.folders[key_of(folder)] = listing;
    for (const auto& [name, e] : listing) {
      const fs::path p = folder / name;
      if (e.dir) {
        take_as_on_disk(p);
        continue;
      }
      // Held open so that no file the child makes takes its inode number.
      held_.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      on_disk_.bytes[e.inode] = test::read_file(p);
    }
  }

  static void write_keeping_permissions(const fs::path& p, const std::string& bytes) {
    std::error_code ec;
    const auto perms = fs::status(p, ec).permissions();
    if (!ec) fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
    test::write_file(p, bytes);
    if (!ec) fs::permissions(p, perms);
  }

  static void keep_what_lasts(const fs::path& folder, const Disk& disk) {
    const auto found = disk.folders.find(key_of(folder));
    const Listing lasting = found != disk.folders.end() ? found->second : Listing{};
    const Listing now = listing_of(folder);
    for (const auto& [name, e] : now) {
      if (!lasting.count(name)) fs::remove_all(folder / name);
    }
    for (const auto& [name, was] : lasting) {
      const fs::path p = folder / name;
      const auto it = now.find(name);
      const bool same = it != now.end() && it->second.dir == was.dir && (was.dir || it->second.inode == was.inode);
      if (!same) fs::remove_all(p);
      if (was.dir) {
        if (!same) fs::create_directory(p);
        keep_what_lasts(p, disk);
        continue;
      }
      const auto bytes = disk.bytes.find(was.inode);
      const std::string data = bytes != disk.bytes.end() ? bytes->second : std::string();
      if (!same || test::read_file(p) != data) write_keeping_permissions(p, data);
    }
  }

  std::vector<fs::path> trees_;
  fs::path log_;
  Disk on_disk_;
  std::vector<int> held_;
};

// The files below `folder` with their bytes (folders left out: one emptied and removed may come back).
std::map<std::string, std::string> files_of(const fs::path& folder) {
  auto files = snapshot(folder);
  std::erase_if(files, [](const auto& file) { return file.second == "<dir>"; });
  return files;
}

// The bytes of every file below `folder` but a backup's metadata.
std::map<std::string, std::string> copies_in(const fs::path& folder) {
  auto files = snapshot(folder);
  files.erase(std::string(kBackupMetaName));
  return files;
}

}  // namespace
#endif

// A power cut at any point of an install, an update, an uninstall or a roll-back, also right after it
// replied, then the next start: library.json is whole, the terminal holds either what it held before
// the change or what the change leaves, byte for byte, every file a record names has the bytes its sums
// say, and every backup offered for roll-back holds the copies it was made with.
TEST_F(TerminalChanges, PowerCutsDuringChangesLeaveTheRecordTheFilesAndTheBackupsAgreeing) {
#ifdef _WIN32
  GTEST_SKIP() << "the power cut's stand-in forks";
#else
  const auto v1 = [] {
    auto files = many_files(3, "v1");
    files["Indicators/Mine.mq4"] = files["Indicators/Old.ex4"] = files["Indicators/Deep/New/A.ex4"] = "v1";
    return files;
  }();
  const auto v2 = [] {
    auto files = many_files(5, "v2");
    files["Indicators/Mine.mq4"] = files["Indicators/Deep/New/A.ex4"] = "v2";
    return files;
  }();
  std::string rollback_to;
  // Sets the terminal up for the change and gives what it does.
  const auto prepare = [&](const std::string& change) -> std::function<void()> {
    fs::remove_all(root());
    fs::remove_all(data);
    fs::remove_all(tmp / "stages");
    put(target / "Indicators/Mine.mq4", "the user's");
    if (change != "install") install_as("rsi", "1", v1);
    if (change == "uninstall" || change == "roll-back") rollback_to = install_as("rsi", "2", v2).backup.id;
    if (change == "install") return [&] { install_as("rsi", "1", v1); };
    if (change == "update") return [&] { install_as("rsi", "2", v2); };
    if (change == "uninstall") return [&] { uninstall("rsi"); };
    return [&] {
      rollback_to_backup(
          rollback_to, [&](const std::string&, const fs::path&) { return data; }, recovery());
    };
  };
  const auto offered = [] {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& b : list_backup_entries()) {
      if (b.has_metadata && !b.damaged.value_or(false)) out[b.id] = copies_in(backups_dir() / b.id);
    }
    return out;
  };

  for (const std::string change : {"install", "update", "uninstall", "roll-back"}) {
    // What the change leaves when nothing cuts it short, and its points: 'h' a file placed or about to
    // change, 'f' a file flushed, 'd' a folder flushed.
    std::string points;
    set_flush_observer([&](Flushed what, const fs::path&) { points += what == Flushed::Folder ? 'd' : 'f'; });
    set_deploy_file_hook([&](std::string_view) { points += 'h'; });
    recovery().set_file_change_hook([&](const fs::path&) {
      points += 'h';
      return std::error_code();
    });
    const auto reference = prepare(change);
    points.clear();
    reference();
    set_flush_observer(nullptr);
    set_deploy_file_hook(nullptr);
    recovery().set_file_change_hook(nullptr);
    const auto after = files_of(data);
    const auto after_item = item_of("rsi");
    std::set<std::map<std::string, std::string>> made;  // the backups' copies
    for (const auto& [id, copies] : offered()) made.insert(copies);

    // Cut (1 is the first point) half-way, at the last file placed, once half and once all but the last of
    // the folders flushed after it are on the disk, and right after the change replied.
    const int n = static_cast<int>(points.size());
    const auto placed = points.rfind('h');
    ASSERT_NE(placed, std::string::npos) << change;
    const auto first = points.find('d', placed);
    ASSERT_NE(first, std::string::npos) << change;
    const auto last = std::min(points.find_first_not_of('d', first), points.size()) - 1;
    const auto at = [](std::size_t i) { return static_cast<int>(i) + 1; };
    for (const int cut : std::set<int>{n / 2, at(placed), at((first + last) / 2), at(last), n + 1}) {
      const auto run = prepare(change);
      const auto before = files_of(data);
      const LibraryIndex before_index = load_library_index();
      for (const auto& [id, copies] : offered()) made.insert(copies);
      int status = 0;
      {
        PowerCut power({data, root()}, tmp / "flushed.log");
        test::ChildProcess child([&] {
          power.watch_until(cut);
          run();
          return 0;
        });
        status = child.wait();
        ASSERT_TRUE(status == 0 || status == test::kKilledStatus) << status;
        // Also when it ended: the cut comes right after the reply.
        power.lose_what_was_not_flushed();
      }
      EXPECT_EQ(status, cut > n ? 0 : test::kKilledStatus) << change << " cut at " << cut;

      clean_up_after_ended_process(root(), recovery());
      const std::string where = change + " cut at " + std::to_string(cut);
      const LibraryIndex index = load_library_index();
      const auto now = files_of(data);
      if (now == before) {
        EXPECT_EQ(index, before_index) << where;
      } else {
        EXPECT_EQ(now, after) << where;
        const auto item = item_of("rsi");
        EXPECT_EQ(item.has_value(), after_item.has_value()) << where;
        if (item && after_item) {
          EXPECT_EQ(item->version, after_item->version) << where;
        }
      }
      for (const auto& item : index.items) {
        ASSERT_TRUE(item.file_sums) << where;
        for (const auto& sum : *item.file_sums) {
          const fs::path file = join_deployed(text::path_from_text(item.deploy_path), sum.path);
          const std::string bytes = test::read_file(file);
          EXPECT_EQ(bytes.size(), sum.size_bytes) << where << ": " << sum.path;
          EXPECT_EQ(sha256_hex(bytes), sum.sha256) << where << ": " << sum.path;
        }
      }
      for (const auto& [id, copies] : offered()) EXPECT_EQ(made.count(copies), 1u) << where << ": " << id;
      EXPECT_TRUE(files_named(backups_dir(), ".journal").empty()) << where;
    }
  }
#endif
}

// A folder of the change swapped for a link to a folder outside the data folder, and back, as fast as a
// thread can, while installs, updates, uninstalls and the start-up recovery run: nothing outside is ever
// created, changed or deleted, and no change replies success unless the record and the files agree.
TEST_F(TerminalChanges, AFolderSwappedForALinkWhileChangesRunSendsNothingOutside) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no links; the hold that stops a swap on Windows is checked in windows_services_test";
#else
  const fs::path outside = tmp / "outside";
  const auto files_of_version = [](const std::string& tag) {
    auto files = many_files(25, tag);
    for (int i = 0; i < 25; ++i) files["Indicators/D" + std::to_string(i) + ".ex4"] = tag;
    return files;
  };
  const auto v1 = files_of_version("v1"), v2 = files_of_version("v2");
  // What a misled change would meet outside: the same names.
  for (const auto& [rel, content] : v1) {
    put(outside / "MQL4" / rel, "outside");
    put(outside / fs::path(rel).lexically_relative("Indicators"), "outside");
  }
  const auto outside_before = snapshot(outside);
  // What changed outside, for the failure's message.
  const auto changed_outside = [&] {
    std::string out;
    const auto now = snapshot(outside);
    for (const auto& [rel, content] : now)
      if (!outside_before.count(rel) || outside_before.at(rel) != content) out += " +" + rel + "=" + content;
    for (const auto& [rel, content] : outside_before)
      if (!now.count(rel)) out += " -" + rel;
    return out;
  };

  // Once the change has planned (its journal is there), swaps `folder` for a link to `to` and back (one
  // exchange of names each way, so the name is never missing) until stopped; the folder is in place
  // when it returns. Before its plan a change cannot tell a swap from a link the trader made.
  struct Racer {
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread thread;
    void start(const fs::path& folder, const fs::path& to, const fs::path& journals, std::chrono::microseconds pause) {
      stop = false;
      fs::path link = folder;
      link += ".link";
      fs::create_directory_symlink(to, link);
      thread = std::thread([this, folder, link, journals, pause] {
        const auto planned = [&] {
          std::error_code ec;
          for (fs::directory_iterator it(journals, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(kJournalSuffix)) return true;
          return false;
        };
        while (!stop && !planned()) std::this_thread::yield();
        while (!stop) {
          if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) continue;
          ++swaps;
          std::this_thread::yield();
          while (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
          }
          std::this_thread::sleep_for(pause);
        }
        fs::remove(link);
      });
    }
    void finish() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  };
  // Whether the library's record of "rsi" and the terminal's files agree (no record: none of its files).
  const auto agree = [&](const std::string& where) {
    const auto item = item_of("rsi");
    if (item) {
      EXPECT_TRUE(verify_library_item(item->id).ok) << where;
    } else {
      EXPECT_FALSE(fs::exists(target / "Indicators/D0.ex4")) << where;
    }
  };
  int succeeded = 0, stopped = 0, swaps = 0;
  // As fast as it can, then with pauses between the swaps, so that some changes also run between them.
  for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(20000)}) {
    const int round = static_cast<int>(pause.count());
    for (const bool whole_mql4 : {false, true}) {
      const fs::path folder = whole_mql4 ? target : target / "Indicators";
      const fs::path to = whole_mql4 ? outside / "MQL4" : outside;
      const std::string where = std::to_string(round) + (whole_mql4 ? " MQL4" : " MQL4/Indicators");
      fs::remove_all(root());
      fs::remove_all(data);
      put(target / "Indicators/Mine.mq4", "the user's");
      install_as("rsi", "1", v1);
      // The start-up recovery of an update that a kill cut short half-way.
      {
        test::ChildProcess child([&] {
          int placed = 0;
          set_deploy_file_hook([&](std::string_view) {
            if (++placed == 20) ::_exit(test::kKilledStatus);
          });
          install_as("rsi", "2", v2);
          return 0;
        });
        EXPECT_EQ(child.wait(), test::kKilledStatus) << where;
      }
      const std::vector<std::pair<std::string, std::function<void()>>> changes = {
          {"recovery", [&] { clean_up_after_ended_process(root(), recovery()); }},
          {"update", [&] { install_as("rsi", "2", v2); }},
          {"uninstall", [&] { uninstall("rsi"); }},
          {"install", [&] { install_as("rsi", "1", v1); }},
      };
      for (const auto& [name, change] : changes) {
        Racer racer;
        racer.start(folder, to, root() / "backups", pause);
        bool ok = true;
        try {
          change();
        } catch (const AppError& e) {
          ok = false;
          ++stopped;
        }
        racer.finish();
        swaps += racer.swaps;
        EXPECT_EQ(changed_outside(), "") << where << " " << name;
        if (ok && name != "recovery") {
          ++succeeded;
          agree(where + " " + name + " replied success");
        }
        // What a stopped change left is finished or undone as its journal says, unless the journal was
        // set aside (a folder it held was found swapped when it was recovered).
        clean_up_after_ended_process(root(), recovery());
        if (files_named(backups_dir(), std::string(kSetAsideSuffix)).empty()) agree(where + " " + name + " recovered");
        EXPECT_EQ(changed_outside(), "") << where << " " << name << " recovered";
      }
    }
  }
  EXPECT_GT(swaps, 0);
  RecordProperty("swaps", swaps);
  RecordProperty("succeeded", succeeded);
  RecordProperty("stopped", stopped);
#endif
}

// An update while the drive letter of the terminal's data folder is pointed at another folder (`subst`,
// a mapped network drive; under Wine the prefix's drive link, re-made once the update has written its
// first file): nothing is written or deleted where the letter leads now, the update stops saying so
// truly, and its undo puts the terminal back through the folders it held. Linux: the test above.
TEST_F(TerminalChanges, AnUpdateWhoseDriveLetterIsPointedElsewhereActsOnlyInTheFoldersItHeld) {
#ifndef _WIN32
  GTEST_SKIP() << "drive letters are Windows'";
#else
  test::WineDrive drive;
  if (!drive) GTEST_SKIP() << "shown under Wine, whose drive letters are links of its prefix";
  const std::map<std::string, std::string> v1 = {{"Indicators/A.ex4", "v1"}, {"Indicators/B.ex4", "v1"}},
                                           v2 = {{"Indicators/A.ex4", "v2"}, {"Indicators/B.ex4", "v2"}};
  for (const auto& [rel, content] : v1) put(drive.folder("B") / "Terminal" / "MQL4" / rel, "other");
  fs::create_directories(drive.folder("A") / "Terminal" / "MQL4");
  ASSERT_TRUE(drive.point_at("A")) << "the drive letter could not be made";
  data = drive.root() / "Terminal";
  target = data / "MQL4";
  install_as("rsi", "1", v1);
  const auto held_before = snapshot(drive.folder("A")), other_before = snapshot(drive.folder("B"));
  bool pointed = false;
  set_deploy_file_hook([&](std::string_view) {
    if (!pointed) pointed = drive.point_at("B");
  });
  try {
    install_as("rsi", "2", v2);
    ADD_FAILURE() << "the update went on";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath) << e.text();
    EXPECT_NE(e.text().find("nothing was written or deleted outside"), std::string::npos) << e.text();
  }
  set_deploy_file_hook(nullptr);
  EXPECT_TRUE(pointed);
  EXPECT_EQ(snapshot(drive.folder("B")), other_before);
  EXPECT_EQ(snapshot(drive.folder("A")), held_before);
  ASSERT_TRUE(drive.point_at("A"));
  EXPECT_TRUE(verify_library_item(item_of("rsi")->id).ok);
  EXPECT_EQ(item_of("rsi")->version, "1");
#endif
}

// ---- What a change trusts: journals confined to their terminal, "cannot tell" never read as absent ----

namespace {

// A journal as a process that ended (or someone else) left it in the backups folder.
fs::path plant_journal(const std::string& stem, const ChangeJournalRecord& j) {
  const fs::path p = journal_path(stem);
  test::write_file(p, record::write_compact(j));
  return p;
}

std::vector<RecoveryNotice> notices_for(const std::string& outcome) {
  std::vector<RecoveryNotice> out;
  for (const auto& n : recovery().notices())
    if (n.outcome == outcome) out.push_back(n);
  return out;
}

}  // namespace

// A planted or damaged journal, or one from a data folder copied from another computer, names files
// outside the terminal's data folder: the recovery carries none of it out, keeps the journal aside and
// says which item and terminal were left unfinished.
TEST_F(TerminalChanges, RecoverySetsAsideAJournalThatNamesAnythingOutsideItsTerminal) {
  const fs::path victim = tmp / "victim";
  put(victim / "b.txt", "precious");
  put(victim / "sub/c.txt", "precious too");
  put(target / "Indicators/Mine.ex4", "the user's");
  const fs::path elsewhere = tmp / "elsewhere";
  put(elsewhere / "a.txt", "not a terminal's");
  const auto before_victim = snapshot(victim);
  const auto before_data = snapshot(data);
  const auto before_elsewhere = snapshot(elsewhere);

  const auto created = [](const fs::path& p) {
    return FileChange{path_record_text(p), {}, false, PreviousContent::None, {}};
  };
  struct Case {
    std::string name;
    ChangeJournalRecord journal;
    std::string outside;  // the path the notice names
  };
  const auto journal = [&](ChangeKind kind, std::vector<FileChange> files) {
    ChangeJournalRecord j;
    j.kind = kind;
    j.indicator_id = "rsi";
    j.terminal_id = "t1";
    j.data_dir = path_record_text(data);
    j.deploy_path = path_record_text(target);
    j.files = std::move(files);
    return j;
  };
  std::vector<Case> cases;
  {
    // "..": lexically below the data folder's name, resolved outside it.
    const std::string dotdot = path_record_text(data) + "/MQL4/../../victim/b.txt";
    cases.push_back({"dotdot", journal(ChangeKind::Install, {created(text::path_from_text(dotdot))}), dotdot});
  }
  {
    ChangeJournalRecord j = journal(ChangeKind::Install, {created(elsewhere / "a.txt")});
    j.data_dir = path_record_text(elsewhere);  // no terminal's data folder
    cases.push_back({"data folder", j, path_record_text(elsewhere)});
  }
  {
    // The previous content of a terminal's file, taken from anywhere: chosen content overwrites it.
    FileChange f{path_record_text(target / "Indicators/Mine.ex4"),
                 {},
                 true,
                 PreviousContent::Backup,
                 path_record_text(victim / "b.txt")};
    cases.push_back({"previous copy", journal(ChangeKind::Update, {f}), path_record_text(victim / "b.txt")});
  }
  {
    FileChange f{path_record_text(victim / "b.txt"),
                 path_record_text(target / "Indicators/Mine.ex4"),
                 true,
                 PreviousContent::None,
                 {}};
    cases.push_back({"uninstall", journal(ChangeKind::Uninstall, {f}), path_record_text(victim / "b.txt")});
  }
  {
    ChangeJournalRecord j = journal(ChangeKind::Rollback, {});
    j.undo_dir = path_record_text(victim);  // removed whole once a roll-back ends
    cases.push_back({"undo folder", j, path_record_text(victim)});
  }
  {
    ChangeJournalRecord j = journal(ChangeKind::Install, {});
    j.created_dirs = {path_record_text(victim / "sub")};
    cases.push_back({"created folder", j, path_record_text(victim / "sub")});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    recovery().clear_notices();
    const fs::path planted = plant_journal("planted-" + std::to_string(&c - cases.data()), c.journal);
    test::LogCapture log;
    clean_up_after_ended_process(root(), recovery());
    EXPECT_EQ(snapshot(victim), before_victim);
    EXPECT_EQ(snapshot(data), before_data);
    EXPECT_EQ(snapshot(elsewhere), before_elsewhere);
    EXPECT_FALSE(fs::exists(planted));
    fs::path kept = planted;
    kept += std::string(kSetAsideSuffix);
    EXPECT_TRUE(fs::exists(kept));
    const auto told = notices_for("set_aside");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].indicator_id, "rsi");
    EXPECT_EQ(told[0].terminal_id, "t1");
    EXPECT_EQ(told[0].detail, c.outside);
    EXPECT_EQ(told[0].kept_as, kept.filename().string());
    EXPECT_TRUE(log.contains("'rsi' in terminal 't1' was not carried out")) << log.text();
    // Kept aside, it is never carried out later either.
    recover_unfinished_deploys(recovery());
    EXPECT_EQ(snapshot(victim), before_victim);
  }
#ifndef _WIN32
  {
    // A link inside the data folder that leads outside it.
    fs::create_directory_symlink(victim, target / "out");
    recovery().clear_notices();
    plant_journal("planted-link", journal(ChangeKind::Install, {created(target / "out/b.txt")}));
    clean_up_after_ended_process(root(), recovery());
    EXPECT_EQ(snapshot(victim), before_victim);
    ASSERT_EQ(notices_for("set_aside").size(), 1u);
    fs::remove(target / "out");
  }
#endif

  // The page is told with the next listing, naming the item and the terminal.
  auto events = std::make_shared<RecordingEventSink>();
  auto state = test::make_app_state(root());
  state->modules.set(shared_recovery());
  state->events = events;
  Dispatcher dispatcher(state);
  ASSERT_TRUE(test::call_and_wait(dispatcher, "zrv_list_library", nlohmann::json::object()).ok);
  bool told = false;
  for (const auto& [name, payload] : events->events()) {
    const auto t = nlohmann::json::parse(payload);
    if (name == "zarvio://toast" && t["key"] == "library.recovery_set_aside") {
      told = true;
      EXPECT_EQ(t["params"]["item"], "rsi");
      EXPECT_EQ(t["params"]["terminal"], "t1");
    }
  }
  EXPECT_TRUE(told);
}

// A path of a journal that holds a NUL names one file to the system and another to every check that
// reads past the NUL: the journal is set aside whole, whichever path holds it, and nothing is touched.
TEST_F(TerminalChanges, RecoverySetsAsideAJournalWithAPathThatIsNotWhole) {
  const fs::path victim = tmp / "victim";
  put(victim / "MQL4/b.txt", "precious");
  put(target / "Indicators/A.ex4", "an item's");
  const auto before_victim = snapshot(victim);
  const auto before_data = snapshot(data);
  const std::string nul(1, '\0');
  const auto journal = [&] {
    ChangeJournalRecord j;
    j.kind = ChangeKind::Install;
    j.indicator_id = "rsi";
    j.terminal_id = "t1";
    j.data_dir = path_record_text(data);
    j.deploy_path = path_record_text(target);
    j.files = {FileChange{path_record_text(target / "Indicators/A.ex4"), {}, false, PreviousContent::None, {}}};
    return j;
  };
  struct Case {
    std::string field;
    std::function<void(ChangeJournalRecord&)> spoil;
  };
  const std::vector<Case> cases = {
      // The system takes the victim's folder for the data folder and the file the install made.
      {"dataDir", [&](ChangeJournalRecord& j) { j.data_dir = path_record_text(victim) + nul + j.data_dir; }},
      {"changes[0].path",
       [&](ChangeJournalRecord& j) {
         j.files[0].path = path_record_text(victim / "MQL4/b.txt") + nul + j.files[0].path;
       }},
      {"deployPath", [&](ChangeJournalRecord& j) { j.deploy_path += nul; }},
      {"createdDirs[0]", [&](ChangeJournalRecord& j) { j.created_dirs = {path_record_text(victim) + nul}; }},
      {"item.deployPath",
       [&](ChangeJournalRecord& j) {
         j.kind = ChangeKind::Update;
         j.item_before = LibraryItem{};
         j.item_before->deploy_path = path_record_text(victim) + nul;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    recovery().clear_notices();
    ChangeJournalRecord j = journal();
    c.spoil(j);
    const fs::path planted = plant_journal("nul-" + std::to_string(&c - cases.data()), j);
    test::LogCapture log;
    clean_up_after_ended_process(root(), recovery());
    EXPECT_EQ(snapshot(victim), before_victim);
    EXPECT_EQ(snapshot(data), before_data);
    fs::path kept = planted;
    kept += std::string(kSetAsideSuffix);
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_TRUE(fs::exists(kept));
    const auto told = notices_for("set_aside_broken_path");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].detail.starts_with(c.field + " \"")) << told[0].detail;
    EXPECT_NE(told[0].detail.find("\\0"), std::string::npos) << told[0].detail;
    EXPECT_EQ(told[0].kept_as, kept.filename().string());
    EXPECT_TRUE(log.contains("names a path that is not whole text")) << log.text();
  }
}

// A copy of a terminal's data folder that the user keeps holds an MQL4 folder too: a journal naming it
// is carried out only when it is the data folder of the terminal the journal names, as found now.
TEST_F(TerminalChanges, RecoveryCarriesAJournalOutOnlyInItsTerminalsDataFolder) {
  const fs::path copy = tmp / "copy-of-terminal";
  put(copy / "MQL4/Indicators/a.ex4", "the copy's");
  const auto before_copy = snapshot(copy);
  const auto install_journal = [&](const fs::path& dir, const std::string& terminal) {
    put(dir / "MQL4/Indicators/new.ex4", "what a cut install wrote");
    ChangeJournalRecord j;
    j.kind = ChangeKind::Install;
    j.indicator_id = "rsi";
    j.terminal_id = terminal;
    j.data_dir = path_record_text(dir);
    j.deploy_path = path_record_text(dir / "MQL4");
    j.files = {FileChange{path_record_text(dir / "MQL4/Indicators/a.ex4"), {}, false, PreviousContent::None, {}},
               FileChange{path_record_text(dir / "MQL4/Indicators/new.ex4"), {}, false, PreviousContent::None, {}}};
    return j;
  };
  std::vector<KnownTerminal> terminals = {{"t1", data}, {"t2", tmp / "other"}};
  const auto previous = recovery().set_known_terminals([&] { return std::optional(terminals); });

  // The copy, named as terminal t1's (or as a terminal no one knows): set aside, the copy untouched.
  for (const std::string terminal : {"t1", "t9"}) {
    recovery().clear_notices();
    const fs::path planted = plant_journal("copy-" + terminal, install_journal(copy, terminal));
    clean_up_after_ended_process(root(), recovery());
    EXPECT_TRUE(fs::exists(copy / "MQL4/Indicators/new.ex4")) << terminal;
    fs::remove(copy / "MQL4/Indicators/new.ex4");
    EXPECT_EQ(snapshot(copy), before_copy);
    const auto told = notices_for("set_aside_other_terminal");
    ASSERT_EQ(told.size(), 1u) << terminal;
    EXPECT_EQ(told[0].detail, path_record_text(copy));
    EXPECT_EQ(told[0].terminal_id, terminal);
  }
  // In the data folder of the terminal it names: undone.
  recovery().clear_notices();
  plant_journal("own", install_journal(data, "t1"));
  clean_up_after_ended_process(root(), recovery());
  EXPECT_FALSE(fs::exists(target / "Indicators/new.ex4"));
  EXPECT_TRUE(recovery().notices().empty());
  recovery().set_known_terminals(previous);
}

// Which data folder is a terminal's: the discovered terminal's of that id; any discovered terminal's when
// none has the id (it changes with the last login); else one the library records for that terminal (its
// program was uninstalled, its data folder left).
TEST_F(TerminalChanges, AJournalsDataFolderIsItsTerminalsAsFoundNowOrAsTheLibraryKnowsIt) {
  const fs::path other = tmp / "other";
  const fs::path left = tmp / "left";
  fs::create_directories(other / "MQL4");
  fs::create_directories(left / "MQL4");
  LibraryIndex library;
  library.items.push_back(LibraryItem{});
  library.items[0].terminal_id = "gone";
  library.items[0].deploy_path = path_record_text(left / "MQL4");
  const std::vector<KnownTerminal> known = {{"t1", data}, {"t2", other}};
  struct Case {
    fs::path dir;
    std::string terminal;
    bool is_its;
  };
  const Case cases[] = {
      {data, "t1", true},
      {data / "MQL4" / "..", "t1", true},  // another spelling of the same folder
      {other, "t1", false},                // another discovered terminal's
      {data, "t-before-login", true},      // the id changed since
      {left, "gone", true},                // no longer discovered: the library's record says where
      {left, "t9", false},
      {tmp / "copy", "gone", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_data_dir_of_terminal(c.dir, c.terminal, known, library), c.is_its) << c.dir << " " << c.terminal;
  library.items[0].deploy_path += std::string(1, '\0');
  EXPECT_FALSE(is_data_dir_of_terminal(left, "gone", known, library));
}

// A library record or a backup's metadata with a path that is not whole text: the record is listed and
// told, but no uninstall, update, roll-back or check of its files acts on it; the backup is damaged.
TEST_F(TerminalChanges, ARecordOrBackupWithAPathThatIsNotWholeIsNeverActedOn) {
  const auto first = install_as("rsi", "1", {{"Indicators/A.ex4", "a 1"}});
  install_as("rsi", "2", {{"Indicators/A.ex4", "a 2"}});
  const std::string nul(1, '\0');
  // The record: its deployPath reads as the terminal's folder up to the NUL.
  update_library_index([&](LibraryIndex& index) { index.items[0].deploy_path += nul + "/elsewhere"; });
  const auto before = snapshot(data);
  const std::vector<std::pair<const char*, std::function<void()>>> acts = {
      {"uninstall", [&] { uninstall("rsi"); }},
      {"update",
       [&] {
         install_as("rsi", "3", {{"Indicators/A.ex4", "a 3"}});
       }},
      {"roll back", [&] { rollback_to_backup(first.backup.id, data_dir_fn(), recovery()); }},
      {"verify", [&] { verify_library_item(item_of("rsi")->id); }},
  };
  for (const auto& [name, act] : acts) {
    try {
      act();
      ADD_FAILURE() << name << ": no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath) << name;
      EXPECT_NE(e.text().find("names a path that is not whole text (deployPath \""), std::string::npos) << e.text();
    }
    EXPECT_EQ(snapshot(data), before) << name;
  }
  ASSERT_EQ(load_library_index().items.size(), 1u);

  // The listing tells the page once per record, by a key of its dictionaries.
  auto events = std::make_shared<RecordingEventSink>();
  auto state = test::make_app_state(root());
  state->modules.set(shared_recovery());
  state->events = events;
  Dispatcher dispatcher(state);
  ASSERT_TRUE(test::call_and_wait(dispatcher, "zrv_list_library", nlohmann::json::object()).ok);
  int told = 0;
  for (const auto& [name, payload] : events->events()) {
    const auto t = nlohmann::json::parse(payload);
    if (name == "zarvio://toast" && t["key"] == "library.record_broken_path") {
      ++told;
      EXPECT_EQ(t["params"]["item"], "rsi");
      EXPECT_EQ(t["params"]["terminal"], "t1");
    }
  }
  EXPECT_EQ(told, 1);

  // A backup whose metadata names such a path is damaged: listed so, and no roll-back takes it.
  const fs::path meta = backups_dir() / first.backup.id / kBackupMetaName;
  BackupEntry stored = read_backup_entry(test::read_file(meta));
  stored.deploy_path = path_record_text(tmp / "victim") + nul + stored.deploy_path;
  test::write_file(meta, write_backup_meta(stored));
  for (const auto& e : list_backup_entries())
    EXPECT_EQ(e.damaged, std::optional<bool>(e.id == first.backup.id)) << e.id;
  try {
    rollback_to_backup(first.backup.id, data_dir_fn(), recovery());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployBackupFailed);
    EXPECT_NE(e.text().find("deployPath \""), std::string::npos) << e.text();
  }
  EXPECT_EQ(snapshot(data), before);
}

// A journal cut short (a damaged disk, a copy from elsewhere) is not deleted unread: it is kept aside,
// and the item and terminal it names are told, as far as it can be read.
TEST_F(TerminalChanges, ADamagedJournalIsKeptAsideNamingItsItemAndTerminal) {
  put(target / "Indicators/New.ex4", "what the install wrote");
  ChangeJournalRecord j;
  j.kind = ChangeKind::Install;
  j.indicator_id = "rsi";
  j.terminal_id = "t1";
  j.data_dir = path_record_text(data);
  j.deploy_path = path_record_text(target);
  j.files = {{path_record_text(target / "Indicators/New.ex4"), {}, false, PreviousContent::None, {}}};
  const std::string whole = record::write_compact(j);
  const std::string cut = whole.substr(0, whole.size() - 5);
  const fs::path journal = journal_path("rsi-t1-20990101-000000");
  test::write_file(journal, cut);
  recovery().clear_notices();
  test::LogCapture log;
  clean_up_after_ended_process(root(), recovery());
  fs::path kept = journal;
  kept += std::string(kDamagedSuffix);
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(test::read_file(kept), cut);
  EXPECT_EQ(test::read_file(target / "Indicators/New.ex4"), "what the install wrote");
  const auto told = notices_for("damaged");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].change, "install");
  EXPECT_EQ(told[0].indicator_id, "rsi");
  EXPECT_EQ(told[0].terminal_id, "t1");
  EXPECT_TRUE(log.contains("install of 'rsi' in terminal 't1'")) << log.text();
  // A prune neither needs it nor removes it.
  prune_backups(0, system_clock::now() + hours(1), recovery());
  EXPECT_TRUE(fs::exists(kept));
}

// A file the system cannot tell about (a stick pulled, an I/O error) is never taken for an absent one:
// the change stops before anything moves, and the recovery of a terminal it cannot read waits. The
// failures are injected where the program asks whether a file is there.
TEST_F(TerminalChanges, AFileThatCannotBeToldAboutStopsTheChangeBeforeAnythingMoves) {
  install_as("rsi", "1", {{"Indicators/A.ex4", "v1"}, {"Indicators/B.ex4", "v1"}});
  const auto v1 = snapshot(data);
  const LibraryIndex v1_index = load_library_index();
  const auto io_error_below = [](const fs::path& folder) {
    return [folder](const fs::path& p) {
      const std::string s = p.lexically_normal().string(), f = folder.lexically_normal().string();
      return s.starts_with(f) ? std::make_error_code(std::errc::io_error) : std::error_code();
    };
  };
  const auto stops = [&](const std::function<void()>& change) {
    try {
      change();
      return std::string("<ok>");
    } catch (const AppError& e) {
      return std::string(app_error_code(e)) + (e.text().find("cannot tell whether") != std::string::npos ? "" : " ?");
    }
  };
  set_presence_fault(io_error_below(target / "Indicators/B.ex4"));
  EXPECT_EQ(stops([&] {
              install_as("rsi", "2", {{"Indicators/A.ex4", "v2"}, {"Indicators/B.ex4", "v2"}});
            }),
            "SYSTEM.IO");
  EXPECT_EQ(stops([&] { uninstall("rsi"); }), "SYSTEM.IO");
  // The same with the terminal not found (its stick pulled): the record stays.
  set_presence_fault(io_error_below(target));
  EXPECT_EQ(stops([&] {
              uninstall_library_item(
                  "rsi", "t1", [](const std::string&, const fs::path&) -> std::optional<fs::path> { return {}; },
                  recovery());
            }),
            "SYSTEM.IO");
  set_presence_fault(nullptr);
  EXPECT_EQ(snapshot(data), v1);
  EXPECT_EQ(load_library_index(), v1_index);
  EXPECT_EQ(journals_in(root() / "backups"), 0u);

  // An update cut short while the terminal's folder cannot be read (the journal a kill would have left):
  // its recovery waits, the journal stays and the page is told.
  ChangeJournalRecord j;
  j.kind = ChangeKind::Update;
  j.indicator_id = "rsi";
  j.terminal_id = "t1";
  j.data_dir = path_record_text(data);
  j.deploy_path = path_record_text(target);
  j.files = {{path_record_text(target / "Indicators/A.ex4"), {}, false, PreviousContent::None, {}}};
  j.item_before = item_of("rsi");
  plant_journal("rsi-waits", j);
  recovery().clear_notices();
  set_presence_fault(io_error_below(data));
  clean_up_after_ended_process(root(), recovery());
  set_presence_fault(nullptr);
  EXPECT_EQ(snapshot(data), v1);
  EXPECT_EQ(journals_in(root() / "backups"), 1u);
  const auto waiting = notices_for("waiting");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].indicator_id, "rsi");
  EXPECT_EQ(waiting[0].terminal_id, "t1");
}

// A roll-back restores the earlier version's record from the backup only when that record names files
// inside the terminal's data folder.
TEST_F(TerminalChanges, ARollBackRefusesAnEarlierRecordOutsideTheTerminal) {
  install_as("rsi", "1", {{"Indicators/A.ex4", "v1"}});
  const auto update = install_as("rsi", "2", {{"Indicators/A.ex4", "v2"}});
  const LibraryIndex v2_index = load_library_index();
  const auto v2 = snapshot(data);
  const fs::path meta = backups_dir() / update.backup.id / kBackupMetaName;
  BackupEntry entry = update.backup;
  ASSERT_TRUE(entry.previous_item);
  for (const std::string& outside :
       {path_record_text(tmp / "elsewhere/MQL4"), path_record_text(target) + "/../../elsewhere/MQL4"}) {
    entry.previous_item->deploy_path = outside;
    test::write_file(meta, write_backup_meta(entry));
    try {
      rollback_to_backup(update.backup.id, data_dir_fn(), recovery());
      ADD_FAILURE() << outside;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath) << e.text();
    }
    EXPECT_EQ(load_library_index(), v2_index);
    EXPECT_EQ(snapshot(data), v2);
  }
}
