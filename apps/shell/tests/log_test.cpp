#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log.hpp"
#include "core/log_viewer.hpp"
#include "support/temp_dir.hpp"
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
