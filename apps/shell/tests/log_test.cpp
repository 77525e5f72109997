#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "core/log.hpp"
#include "core/log_viewer.hpp"
#include "core/task_runtime.hpp"
#include "support/temp_dir.hpp"
#include "util/c_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

struct FilterCase {
  const char* env;  // nullptr: unset
  const char* target;
  LogLevel level;
  bool written;
};

TEST(LogFilter, DirectivesMatchByLongestTargetPrefix) {
  const FilterCase cases[] = {
      // Unset: the default "info,zarvio_shell=debug".
      {nullptr, "zarvio_shell_lib", LogLevel::Info, true},
      {nullptr, "zarvio_shell_lib::settings", LogLevel::Debug, true},
      {nullptr, "zarvio_shell_lib::tray", LogLevel::Trace, false},
      {nullptr, "webview", LogLevel::Info, true},
      {nullptr, "webview", LogLevel::Debug, false},
      // "warn": the start-up line (INFO) is not written, WARN lines are.
      {"warn", "zarvio_shell_lib", LogLevel::Info, false},
      {"warn", "zarvio_shell_lib", LogLevel::Warn, true},
      // A level word that is no level discards the whole value: the default applies.
      {"zarvio_shell=loud", "zarvio_shell_lib", LogLevel::Debug, true},
      {"zarvio_shell=loud", "other", LogLevel::Debug, false},
      {"warn,loud", "zarvio_shell_lib", LogLevel::Info, true},
      {"=info", "x", LogLevel::Info, true},  // malformed target: default
      // Empty: no directive, nothing written.
      {"", "zarvio_shell_lib", LogLevel::Error, false},
      {",,", "zarvio_shell_lib", LogLevel::Error, false},
      // Only targets with a directive are written; the longest prefix decides.
      {"zarvio_shell_lib::settings=debug", "zarvio_shell_lib::settings", LogLevel::Debug, true},
      {"zarvio_shell_lib::settings=debug", "zarvio_shell_lib", LogLevel::Error, false},
      {"error,zarvio_shell=trace,zarvio_shell_lib::tray=off", "zarvio_shell_lib::tray", LogLevel::Error, false},
      {"error,zarvio_shell=trace,zarvio_shell_lib::tray=off", "zarvio_shell_lib::settings", LogLevel::Trace, true},
      {"error,zarvio_shell=trace,zarvio_shell_lib::tray=off", "other", LogLevel::Warn, false},
      {"Info, zarvio_shell = DEBUG", "zarvio_shell_lib", LogLevel::Debug, true},
      {"off", "zarvio_shell_lib", LogLevel::Error, false},
      // Not UTF-8: default.
      {"\xff\xfe", "zarvio_shell_lib", LogLevel::Debug, true},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::from_env_value(c.env);
    EXPECT_EQ(f.enabled(c.target, c.level), c.written)
        << "env=" << (c.env ? c.env : "<unset>") << " target=" << c.target << " level=" << static_cast<int>(c.level);
  }
}

TEST(LogFilter, ParseRejectsBadItems) {
  EXPECT_FALSE(LogFilter::parse("zarvio_shell=loud"));
  EXPECT_FALSE(LogFilter::parse("loud"));
  EXPECT_FALSE(LogFilter::parse("a b=info"));
  ASSERT_TRUE(LogFilter::parse("info,zarvio_shell=debug"));
  EXPECT_EQ(LogFilter::parse("info,zarvio_shell=debug")->max_level(), LogLevel::Debug);
}

TEST(LogColour, NoColorNonEmptySwitchesColourOff) {
  EXPECT_TRUE(log_colour_from_env(nullptr));
  EXPECT_TRUE(log_colour_from_env(""));
  EXPECT_FALSE(log_colour_from_env("1"));
}

class LogOutput : public ::testing::Test {
 protected:
  void TearDown() override { reset_logging(); }
  std::string install(const char* env, bool colour) {
    reset_logging();
    out_.str("");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    EXPECT_TRUE(init_logging(LogFilter::from_env_value(env), colour, sink));
    return {};
  }
  std::ostringstream out_;
};

TEST_F(LogOutput, LineHoldsUtcTimeLevelTargetAndMessage) {
  install(nullptr, false);
  log_info("zarvio_shell_lib", "[ZRV] bootstrapping zarvio_shell v1.0.6");
  log_warn("zarvio_shell_lib::settings", "[ZRV] settings read failed, falling back to default: x");
  log_debug("webview", "hidden");
  auto text = out_.str();
  // 2026-12-14T14:40:00.123456Z  INFO zarvio_shell_lib: [ZRV] ... (lines end with CRLF on Windows)
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zarvio_shell_lib: \[ZRV\] bootstrapping zarvio_shell v1\.0\.6\r?\n)")))
      << text;
  EXPECT_NE(text.find(" WARN zarvio_shell_lib::settings: [ZRV] settings read failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// The same lines go to a file in the data folder's "logs" folder, under a user's folder whose name no
// ANSI code page holds; the log viewer reads each line's level and message from it, and a flood of
// lines keeps to the bound.
TEST_F(LogOutput, TheLogFileHoldsTheSameLinesForTheViewerWithinItsBound) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const fs::path logs = tmp.path() / text::path_from_text("张伟 📈") / "logs";
  reset_logging();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  ASSERT_TRUE(init_logging(LogFilter::default_filter(), false, sink, {logs / kLogFileName, 4096, 2}));
  log_info("zarvio_shell_lib", "[ZRV] bootstrapping zarvio_shell v1.0.6");
  log_warn("zarvio_shell_lib::settings", "[ZRV] 设置 read failed: x");
  log_debug("webview", "hidden");
  EXPECT_EQ(out_.str().find("cannot be written"), std::string::npos) << out_.str();
  const auto lines = newest_app_log_lines(logs, 200);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0].ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"))) << lines[0].ts;
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, "zarvio_shell_lib: [ZRV] bootstrapping zarvio_shell v1.0.6");
  EXPECT_EQ(lines[1].level, "WARN");
  EXPECT_EQ(lines[1].message, "zarvio_shell_lib::settings: [ZRV] 设置 read failed: x");

  for (int i = 0; i < 100; ++i) log_info("zarvio_shell_lib", std::string(100, 'x') + std::to_string(i));
  int files = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    ++files;
    EXPECT_LE(fs::file_size(e.path()), 4096u) << e.path();
  }
  EXPECT_EQ(files, 2);
  const auto last = newest_app_log_lines(logs, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].message, "zarvio_shell_lib: " + std::string(100, 'x') + "99");
  reset_logging();  // lets go of the file before its folder is removed
}

// The program's lines in the log files, oldest first.
std::vector<std::string> lines_in(const std::filesystem::path& logs, std::size_t files) {
  std::vector<std::string> out;
  for (std::size_t n = files; n-- > 0;) {
    const auto file = logs / (n == 0 ? std::string(kLogFileName) : "zarvio_shell." + std::to_string(n) + ".log");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::istringstream in(test::read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

// When the older file cannot be moved (a folder stands in its place here; on Windows another program
// holding the file without delete sharing does the same), the current file takes the lines on past its
// bound, none is lost; the rotation happens once the way is free.
TEST_F(LogOutput, ARotationThatCannotMoveTheFileLosesNoLine) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const fs::path logs = tmp / "logs";
  test::write_file(logs / "zarvio_shell.1.log" / "in the way", "x");
  reset_logging();
  ASSERT_TRUE(init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_),
                           {logs / kLogFileName, 4096, 2}));
  for (int i = 0; i < 100; ++i) log_info("zarvio_shell_lib", "line " + std::to_string(i) + std::string(100, 'x'));
  auto lines = lines_in(logs, 1);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_NE(lines.front().find("line 0x"), std::string::npos) << lines.front();

  fs::remove_all(logs / "zarvio_shell.1.log");
  for (int i = 100; i < 110; ++i) log_info("zarvio_shell_lib", "line " + std::to_string(i) + std::string(100, 'x'));
  reset_logging();
  EXPECT_LE(fs::file_size(logs / kLogFileName), 4096u);
  lines = lines_in(logs, 2);
  ASSERT_EQ(lines.size(), 110u);
  for (int i = 0; i < 110; ++i) EXPECT_NE(lines[i].find("line " + std::to_string(i) + "x"), std::string::npos) << i;
}

// A start that is not yet known to be the only one writes nothing to the file; once started, the file
// gets the lines kept meanwhile, then the rest.
TEST_F(LogOutput, ADeferredFileIsWrittenOnlyOnceStarted) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const fs::path logs = tmp / "logs";
  reset_logging();
  LogFileOptions file{logs / kLogFileName};
  file.deferred = true;
  ASSERT_TRUE(
      init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_), file));
  log_info("zarvio_shell_lib", "[ZRV] bootstrapping");
  EXPECT_FALSE(fs::exists(logs));
  ASSERT_TRUE(start_log_file());
  log_info("zarvio_shell_lib", "[ZRV] running");
  reset_logging();
  const auto lines = lines_in(logs, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[ZRV] bootstrapping"), std::string::npos);
  EXPECT_NE(lines[1].find("[ZRV] running"), std::string::npos);
}

#ifdef _WIN32
// What Windows (and Wine) does when another program has the log file open: the log viewer's read lets
// it be renamed, so the rotation goes on; a program that opened it without delete sharing stops the
// rename, and the file keeps its lines until the rotation can go on.
TEST_F(LogOutput, TheLogRotatesWhileTheViewerReadsAndWaitsForAnotherHolder) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const fs::path logs = tmp / "logs";
  reset_logging();
  ASSERT_TRUE(init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_),
                           {logs / kLogFileName, 4096, 3}));
  const auto log_lines = [](int from, int to) {
    for (int i = from; i < to; ++i) log_info("zarvio_shell_lib", "line " + std::to_string(i) + std::string(100, 'x'));
  };
  log_lines(0, 10);
  {
    std::error_code ec;
    CFile viewer(open_native_file_shared(logs / kLogFileName, ec));
    ASSERT_TRUE(viewer) << ec.message();
    log_lines(10, 50);
    EXPECT_TRUE(fs::exists(logs / "zarvio_shell.1.log"));
  }
  HANDLE held = CreateFileW((logs / kLogFileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  log_lines(50, 150);
  EXPECT_GT(fs::file_size(logs / kLogFileName), 4096u);
  CloseHandle(held);
  log_lines(150, 160);
  reset_logging();
  EXPECT_LE(fs::file_size(logs / kLogFileName), 4096u);
  const auto lines = lines_in(logs, 3);
  ASSERT_FALSE(lines.empty());
  // The oldest file went with the last rotations; every line after the first one kept is there, in order.
  const int first = std::stoi(lines.front().substr(lines.front().find("line ") + 5));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(160 - first));
  for (int i = first; i < 160; ++i)
    EXPECT_NE(lines[i - first].find("line " + std::to_string(i) + "x"), std::string::npos) << i;
  EXPECT_LE(first, 50);  // the lines written while the file was held are all kept
}
#endif

TEST_F(LogOutput, ControlCharactersInAMessageAreEscapedOnItsOneLine) {
  install(nullptr, false);
  // An id from the service that tries to forge a second line, colour the terminal, or break the line
  // with a C1 or Unicode line separator.
  log_warn("zarvio_shell_lib",
           "id=a\n2026-12-14T00:00:00.000000Z ERROR forged\r\x1b[31m\t\x7f\xc2\x85\xe2\x80\xa8 \xe4\xb8\xad");
  const std::string text = out_.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(R"(id=a\n2026-12-14T00:00:00.000000Z ERROR forged\r\x1b[31m\t\x7f\u0085\u2028 )"
                      "\xe4\xb8\xad"),
            std::string::npos)
      << text;
}

// The same holds for lines that do not come through log_event: a plain spdlog call and a task's failure.
TEST_F(LogOutput, EveryWayToTheLogEscapesTheMessage) {
  install(nullptr, false);
  const std::string forged = "2026-12-14T00:00:00.000000Z ERROR zarvio_shell_lib: forged";
  spdlog::warn("direct\n{}", forged);
  {
    TaskRuntime runtime(1);
    runtime.post([&] { throw std::runtime_error("bad value \"x\n" + forged + "\""); });
  }
  const std::string text = out_.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("direct\\n" + forged), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR zarvio_shell_lib: [ZRV] task failed: bad value \"x\\n" + forged), std::string::npos)
      << text;
}

// A line another program reads from standard output (the test bridge's announcement) stays whole while
// other threads log to the console.
TEST_F(LogOutput, AConsoleLineIsNeverCutByALogLine) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows console sink writes to the standard output handle, which the test cannot capture";
#else
  reset_logging();
  ASSERT_TRUE(init_logging(LogFilter::default_filter(), false));
  const std::string line = "test-bridge: http://127.0.0.1:55971/ 0c0493bd9e35dc3d224de7f7f0d0eed5";
  testing::internal::CaptureStdout();
  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t)
    others.emplace_back([&] {
      while (!stop) log_warn("zarvio_shell_lib::sso", "[ZRV] sso preload failed");
    });
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) write_console_line(line);
  stop = true;
  for (auto& t : others) t.join();
  reset_logging();
  std::istringstream out(testing::internal::GetCapturedStdout());
  int whole = 0;
  for (std::string l; std::getline(out, l);) {
    if (l.find("test-bridge") == std::string::npos) continue;
    EXPECT_EQ(l, line);
    if (l != line) break;
    ++whole;
  }
  EXPECT_EQ(whole, kLines);
#endif
}

TEST_F(LogOutput, SecondInstallationIsRefused) {
  install("warn", false);
  EXPECT_FALSE(init_logging(LogFilter::default_filter(), false));
  log_info("zarvio_shell_lib", "start-up line");
  log_warn("zarvio_shell_lib", "a warning");
  EXPECT_EQ(out_.str().find("start-up line"), std::string::npos);
  EXPECT_NE(out_.str().find("a warning"), std::string::npos);
}

TEST_F(LogOutput, EmptyFilterWritesNothing) {
  install("", false);
  log_error("zarvio_shell_lib", "x");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace zrv
