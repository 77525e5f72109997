// The Linux program's window on screens of a small laptop and a desktop: each a virtual display of its own
// (Xvfb, no window manager, so the work area is the whole screen), the window's place, size and minimum
// read back from the X server (xwininfo, xprop); and the window program asked to end while a request to
// the maker's service hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.hpp"
#include "support/child_process.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"

namespace zrv {
namespace {

#if defined(ZRV_SHELL_HAS_WINDOW) && !defined(_WIN32)
std::string find_tool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
  return {};
}

// Runs a tool on `display` to its end and gives its output; empty when it fails.
std::string run_on(const std::string& display, std::vector<std::string> argv) {
  test::ChildProcess tool(std::move(argv), {"DISPLAY=" + display});
  std::string out = tool.read_rest(10000);
  return tool.wait(10000) == 0 ? out : std::string();
}

// An X server of the given screen size on a free display, for as long as the object lives.
class VirtualDisplay {
 public:
  VirtualDisplay(const std::string& xvfb, int width, int height)
      : server_({xvfb, "-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                 "-nolisten", "tcp"}) {
    std::string number;
    if (server_.read_line(number, 20000) && !number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    server_.signal(SIGTERM);
    server_.wait(10000);
  }
  const std::string& name() const { return name_; }  // empty when the server did not start

 private:
  test::ChildProcess server_;
  std::string name_;
};

struct Seen {
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

// The top-level window with the product's title, as the X server has it; false until it is mapped.
bool read_main_window(const std::string& display, Seen& seen) {
  const std::string tree = run_on(display, {find_tool("xwininfo"), "-root", "-tree"});
  // 0x1c00003 "Kelvra工具箱": ("main" "Zarvio_shell")  1093x614+0+0  +0+0
  static const std::regex line(R"((0x[0-9a-f]+) "Kelvra[^\n]*\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))");
  std::smatch m;
  if (!std::regex_search(tree, m, line)) return false;
  seen.width = std::stoi(m[2]);
  seen.height = std::stoi(m[3]);
  seen.x = std::stoi(m[4]);
  seen.y = std::stoi(m[5]);
  // program specified minimum size: 1024 by 614
  const std::string hints = run_on(display, {find_tool("xprop"), "-id", m[1], "WM_NORMAL_HINTS"});
  static const std::regex minimum(R"(minimum size: (\d+) by (\d+))");
  if (!std::regex_search(hints, m, minimum)) return false;
  seen.min_width = std::stoi(m[1]);
  seen.min_height = std::stoi(m[2]);
  return true;
}
#endif

TEST(MainWindow, OpensInsideTheScreenCentredAndNoLargerThanIt) {
#if !defined(ZRV_SHELL_HAS_WINDOW)
  GTEST_SKIP() << "this build has no window";
#elif defined(_WIN32)
  GTEST_SKIP() << "the Linux window (windows_window_test places the Windows one)";
#else
  const std::string xvfb = find_tool("Xvfb");
  if (xvfb.empty() || find_tool("xwininfo").empty() || find_tool("xprop").empty())
    GTEST_SKIP() << "no Xvfb, xwininfo or xprop (scripts/setup.sh installs them)";
  struct Case {
    int screen_width, screen_height;
    int x, y, width, height, min_width, min_height;
  };
  const Case cases[] = {
      {1093, 614, 0, 0, 1093, 614, 1024, 614},       // 1366 x 768 at 125 %, less the taskbar
      {1280, 640, 0, 0, 1280, 640, 1024, 640},       // 1920 x 1080 at 150 %, less the taskbar
      {1920, 1040, 320, 120, 1280, 800, 1024, 640},  // 1920 x 1080 less the taskbar
  };
  for (const Case& c : cases) {
    const std::string screen = std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height);
    VirtualDisplay display(xvfb, c.screen_width, c.screen_height);
    ASSERT_FALSE(display.name().empty()) << screen << ": the virtual display did not start";
    test::TempDir dir;
    test::ChildProcess program({test::shell_executable()},
                               {"DISPLAY=" + display.name(), "WAYLAND_DISPLAY=", "HOME=" + dir.path().string(),
                                "XDG_RUNTIME_DIR=" + dir.path().string(), "NO_COLOR=1",
                                "ZARVIO_MESSAGE_BOX_TIMEOUT_MS=1000", "SPDLOG_LEVEL=info,zarvio_shell=debug"});
    std::string out;
    ASSERT_TRUE(test::read_until_line(program, "[ZRV] page loaded", out, 60000)) << screen << "\n" << out;
    Seen seen;
    for (int i = 0; i < 100 && !read_main_window(display.name(), seen); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(std::vector<int>({seen.x, seen.y, seen.width, seen.height, seen.min_width, seen.min_height}),
              std::vector<int>({c.x, c.y, c.width, c.height, c.min_width, c.min_height}))
        << screen << ": place x, y, size, minimum size\n"
        << out;
    program.signal(SIGTERM);
    {
      auto t = std::chrono::system_clock::now().time_since_epoch();
      std::fprintf(stderr, "SENT %.3f\n", std::chrono::duration<double>(t).count());
    }
    program.wait(30000);
  }
#endif
}

// Asked to end (SIGTERM, as a desktop session's end asks) while the page's first catalogue request hangs
// on a service that accepted its connection and never answers, the window program ends within two
// seconds: what still runs after a short grace ends with the process. The service says nothing at all,
// not even its part of the TLS handshake, so the request hangs in every build, with or without the test
// authority built in.
TEST(MainWindow, EndsAtOnceWhenAskedWhileARequestHangs) {
#if !defined(ZRV_SHELL_HAS_WINDOW)
  GTEST_SKIP() << "this build has no window";
#elif defined(_WIN32)
  GTEST_SKIP() << "the Linux window (the session end of the Windows one is windows_window_test's)";
#else
  const std::string xvfb = find_tool("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "no Xvfb (scripts/setup.sh installs it)";
  test::SilentPort service;
  test::TempDir dir;
  Settings settings = default_settings();
  settings.minimize_to_tray = false;
  settings.advanced.manifest_endpoint = service.url("/api/manifest");
  test::write_file(dir.path() / "Zarvio" / "settings.json", settings_to_pretty_json(settings));

  VirtualDisplay display(xvfb, 1280, 800);
  ASSERT_FALSE(display.name().empty()) << "the virtual display did not start";
  test::ChildProcess program(
      {test::shell_executable()},
      {"DISPLAY=" + display.name(), "WAYLAND_DISPLAY=", "HOME=" + dir.path().string(),
       "LOCALAPPDATA=" + dir.path().string(), "XDG_RUNTIME_DIR=" + dir.path().string(), "NO_COLOR=1",
       "ZARVIO_MESSAGE_BOX_TIMEOUT_MS=1000", "SPDLOG_LEVEL=info,zarvio_shell=debug"});
  std::string out;
  ASSERT_TRUE(test::read_until_line(program, "[ZRV] page loaded", out, 60000)) << out;
  // Only the catalogue's address leads to the service.
  ASSERT_TRUE(service.wait_for_connections(1, std::chrono::seconds(30))) << "the page never asked for the catalogue\n"
                                                                         << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The time until the program hands over to the system; the system's own teardown of the process (the
  // web engine reserves tens of gigabytes of address space) is not counted: on a busy machine it has
  // taken seconds of its own.
  const auto asked = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  const bool ended = test::read_until_line(program, "it is not waited for", out, 30000);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(ended) << out;
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration<double>(took).count() << " s\n" << out;
  EXPECT_EQ(program.wait(30000), 0) << out;
  EXPECT_NE(out.find("asked to end by signal 15"), std::string::npos) << out;
#endif
}

}  // namespace
}  // namespace zrv
