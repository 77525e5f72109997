/*
 * Runs setup_app against throwaway data folders and checks what it leaves behind: files on disk,
 * the returned AppState and the log text. The fixture points logging at a string stream before
 * each of its tests, so a case acts first and then searches log_ for the warning it expects.
 * Trouble with the settings file or the tray still yields a state, while a data folder that cannot
 * be made ends in an AppError. The last test works without the fixture and checks the release
 * order of ModuleStates through deleters that record their calls.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "error/app_error.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "lib/setup.hpp"
#include "core/shell_handle.hpp"
#include "sso/session_state.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"

namespace zrv {
namespace {

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging();
    init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  // The sink holds a reference to log_, so logging is reset here, before the fixture's members are
  // destroyed.
  void TearDown() override { reset_logging(); }
  // Leaves the other hooks at their defaults; a test that needs its own tray or close rule hook
  // calls setup_app directly.
  std::shared_ptr<AppState> setup(std::filesystem::path data_dir) {
    SetupHooks h;
    h.data_dir = std::move(data_dir);
    return setup_app(std::move(h));
  }
  std::ostringstream log_;
  test::TempDir dir_;
};

TEST_F(Setup, FirstStartCreatesTheFolderAndWritesTheDefaults) {
  auto data = dir_.path() / "a" / "b" / "Zarvio";
  auto state = setup(data);
  EXPECT_EQ(state->settings_path, data / "settings.json");
  EXPECT_EQ(test::read_file(data / "settings.json"), settings_to_pretty_json(default_settings()));
  EXPECT_EQ(state->shared_settings->copy(), default_settings());
  EXPECT_TRUE(state->modules.get<SessionState>() && state->modules.get<TelemetryQueue>() && state->events &&
              state->shell && state->runtime);
  // A missing settings file counts as a normal first start, so it must not be reported as a failed
  // read.
  EXPECT_EQ(log_.str().find("WARN"), std::string::npos) << log_.str();
}

TEST_F(Setup, UnusableSettingsFileIsLoggedAndLeftUntouched) {
  struct Case {
    std::string content;
    const char* warning;
  };
  // The first two contents fail in the parser. The third fails earlier: byte D6 opens a two-byte
  // UTF-8 sequence, but D0 is no continuation byte, so the text is refused as it is read.
  const Case cases[] = {
      {"", "[ZRV] settings parse failed, falling back to default: "},
      {"{}", "[ZRV] settings parse failed, falling back to default: "},
      {"{\"language\": \"\xD6\xD0\xCE\xC4\xB1\"}",
       "[ZRV] settings read failed, falling back to default: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir.path() / "settings.json", c.content);
    // The first two cases expect the same warning, so text left from one would satisfy the search
    // of the next.
    log_.str("");
    auto state = setup(dir.path());
    EXPECT_NE(log_.str().find(std::string(" WARN zarvio_shell_lib::settings: ") + c.warning), std::string::npos)
        << log_.str();
    EXPECT_EQ(test::read_file(dir.path() / "settings.json"), c.content);
    EXPECT_EQ(state->shared_settings->copy(), default_settings());
  }
}

TEST_F(Setup, SettingsPathThatIsAFolderGivesTheReadWarning) {
  // The name exists but cannot be read as a file, which must not be mistaken for a first start.
  // Only the prefix is compared below, as the rest of the message depends on the system.
  std::filesystem::create_directories(dir_.path() / "settings.json");
  auto state = setup(dir_.path());
  EXPECT_NE(log_.str().find("[ZRV] settings read failed, falling back to default: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "settings.json"));
}

TEST_F(Setup, DataFolderThatCannotBeCreatedEndsSetUp) {
  // A file where the location should be a folder (a read-only location is run as a real process in
  // the test bridge's tests, since the superuser writes into read-only folders).
  test::write_file(dir_.path() / "file", "x");
  try {
    setup(dir_.path() / "file" / "Zarvio");
    FAIL() << "set up";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SettingsIo);
#ifndef _WIN32
    // Error 20 is ENOTDIR: a regular file stands in the middle of the path. Windows words this
    // differently, so only the kind is compared there.
    EXPECT_EQ(e.message(), "SETTINGS.IO: Not a directory (os error 20)");
#endif
  }
  EXPECT_EQ(test::read_file(dir_.path() / "file"), "x");
}

TEST_F(Setup, TrayFailureIsLoggedAndSetUpGoesOn) {
  SetupHooks h;
  h.data_dir = dir_.path();
  bool attached = false;
  h.attach_close_rule = [&] { attached = true; };
  h.build_tray = [] { throw std::runtime_error("the default window icon is missing"); };
  auto state = setup_app(std::move(h));
  EXPECT_TRUE(attached);
  EXPECT_NE(log_.str().find(" WARN zarvio_shell_lib: [ZRV] tray build failed: the default window icon is missing"),
            std::string::npos)
      << log_.str();
}

// A write of the catalogue, the settings or the sign-in record cut short by the end of its process leaves
// its temporary file: the next start removes it, and nothing that only looks like one.
TEST_F(Setup, TemporaryFilesOfWritesCutShortAreRemoved) {
  const auto data = dir_.path();
  // A swept name is one of three known file names followed by .tmp- and 16 hex digits. The kept
  // names each miss part of that: no suffix, another suffix, a word instead of digits, 4 digits
  // instead of 16, or an unknown file name.
  const std::vector<std::string> swept{"manifest.json.tmp-0123456789abcdef", "settings.json.tmp-fedcba9876543210",
                                       "credentials.json.tmp-00112233445566ff"};
  const std::vector<std::string> kept{"manifest.json", "manifest.json.bad", "manifest.json.tmp-notes",
                                      "manifest.json.tmp-0123", "notes.json.tmp-0123456789abcdef"};
  for (const auto& name : swept) test::write_file(data / name, std::string(1000, 'x'));
  for (const auto& name : kept) test::write_file(data / name, "{}");
  auto state = setup(data);
  for (const auto& name : swept) EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(test::read_file(data / name), "{}") << name;
}

// The telemetry loop's handle is set after its queue and must go first (the runtime's workers wait on
// the loop); a type set again replaces its state; a type never set is null.
TEST(ModuleStatesTest, ReleasesLastSetFirstAndReplacesByType) {
  // Declared outside the inner block because the deleters still write to it while states is
  // destroyed at the closing brace.
  std::vector<std::string> released;
  struct Queue {};
  struct Loop {};
  {
    ModuleStates states;
    EXPECT_EQ(states.get<Queue>(), nullptr);
    states.set(std::shared_ptr<Queue>(new Queue, [&](Queue* q) { released.push_back("queue"), delete q; }));
    auto loop = std::shared_ptr<Loop>(new Loop, [&](Loop* l) { released.push_back("loop"), delete l; });
    states.set(loop);
    auto replacement = std::make_shared<Loop>();
    EXPECT_EQ(states.set(replacement), replacement);
    EXPECT_EQ(states.get<Loop>(), replacement);
    // After the replacement this is the last reference to the first loop, so its deleter runs at
    // once. Had states kept the old loop, released would still be empty on the next line.
    loop.reset();
    EXPECT_EQ(released, std::vector<std::string>{"loop"});
    states.set(std::shared_ptr<Loop>(new Loop, [&](Loop* l) { released.push_back("loop 2"), delete l; }));
    EXPECT_NE(states.get<Queue>(), nullptr);
  }
  EXPECT_EQ(released, (std::vector<std::string>{"loop", "loop 2", "queue"}));
}

}  // namespace
}  // namespace zrv
