/*
 * Starts the real shell executable as a child process and judges it by its output and exit code.
 * One test keeps a first process running, starts a second in the same environment and expects the
 * second to end with 0 while the first reports the attempt. The other test names a display that
 * cannot be opened and expects exit code 101.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace zrv {
namespace {

#ifdef ZRV_SHELL_HAS_WINDOW
bool has_display() {
#ifdef _WIN32
  return true;  // the desktop
#else
  // A DISPLAY that is set but empty counts as no display.
  const char* d = std::getenv("DISPLAY");
  return d && *d;
#endif
}

std::string find_xvfb_run() {
  for (const char* p : {"/usr/bin/xvfb-run", "/usr/local/bin/xvfb-run"})
    if (std::filesystem::exists(p)) return p;
  return {};
}
#endif

TEST(SingleInstance, SecondStartHandsOverAndExitsZero) {
#ifndef ZRV_SHELL_HAS_WINDOW
  GTEST_SKIP() << "this build has no window";
#else
  if (!has_display()) {
    // Run this test again inside a virtual display.
    std::string xvfb = find_xvfb_run();
    if (xvfb.empty()) GTEST_SKIP() << "no DISPLAY and no xvfb-run";
    // The filter repeats this test's own name, so both must change together. Under xvfb-run
    // DISPLAY is set, so the inner run takes the path below and does not start itself again.
    test::ChildProcess again({xvfb, "-a", platform::current_executable()->string(),
                              "--gtest_filter=SingleInstance.SecondStartHandsOverAndExitsZero"});
    std::string out = again.read_rest(60000);
    EXPECT_EQ(again.wait(60000), 0) << out;
    // Exit code 0 is not enough, because a skipped test also ends with it.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  test::TempDir dir;
  const std::vector<std::string> env = {"HOME=" + dir.path().string(),
                                        "XDG_RUNTIME_DIR=" + dir.path().string(),
                                        "LOCALAPPDATA=" + (dir.path() / "lad").string(),
                                        "NO_COLOR=1",
                                        "ZARVIO_MESSAGE_BOX_TIMEOUT_MS=1000",
                                        "SPDLOG_LEVEL=info,zarvio_shell=debug"};
  test::ChildProcess first({test::shell_executable()}, env);
  std::string seen;
  // The second process may start only after this line appears; launched sooner, it could race the
  // first to become the running instance.
  if (!test::read_until_line(first, "zarvio_shell_lib::tray", seen, 30000)) {  // the set-up hook has run
    // Wine has no WebView2 runtime: the window cannot open there (the program says so and ends).
    if (seen.find("[ZRV] fatal: the system web view is missing") != std::string::npos)
      GTEST_SKIP() << "no system web view runtime on this system";
    FAIL() << seen;
  }

  test::ChildProcess second({test::shell_executable(), "--some-argument"}, env);
  std::string second_out = second.read_rest(30000);
  EXPECT_EQ(second.wait(30000), 0) << second_out;
  EXPECT_NE(second_out.find("[ZRV] bootstrapping zarvio_shell v1.0.6"), std::string::npos) << second_out;
  EXPECT_EQ(second_out.find("zarvio_shell_lib::tray"), std::string::npos) << "the second start built a tray";

  EXPECT_TRUE(test::read_until_line(
      first, "INFO zarvio_shell_lib: [ZRV] another instance attempted to start; bringing main window front", seen,
      30000))
      << seen;
  // The first process is still running, so it is ended and waited for while its temporary folder
  // exists.
  first.signal(SIGTERM);
  first.wait(30000);
#endif
}

TEST(SingleInstance, NoDisplayEndsWithTheFatalCode) {
#ifndef ZRV_SHELL_HAS_WINDOW
  GTEST_SKIP() << "this build has no window";
#elif defined(_WIN32)
  GTEST_SKIP() << "a Windows program always has its desktop to open the window on";
#else
  test::TempDir dir;
  test::ChildProcess shell({test::shell_executable()},
                           {"HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + dir.path().string(), "DISPLAY=:4077",
                            "WAYLAND_DISPLAY=", "NO_COLOR=1"});
  std::string out = shell.read_rest(30000);
  EXPECT_EQ(shell.wait(30000), 101) << out;
  // Shows that the program itself started and then gave up, rather than failing to launch.
  EXPECT_NE(out.find("[ZRV] bootstrapping"), std::string::npos) << out;
#endif
}

}  // namespace
}  // namespace zrv
