// The Windows program's window in a user's session, under Wine: a copy of the program with a stand-in
// WebView2 loader beside it (tests/standins/webview2_loader.cpp) that reports a runtime and then fails
// to make the engine, or never makes it. Wine makes no window without a display: these cases skip
// there, and scripts/check-windows-window.sh runs them on a virtual display. Elsewhere this program has
// no tests.
#include <gtest/gtest.h>

#if defined(_WIN32) && defined(ZRV_SHELL_HAS_WINDOW) && defined(ZRV_WEBVIEW2_STANDIN)
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace zrv;
namespace fs = std::filesystem;

namespace {

// Whether this session can make windows at all (Wine cannot without a display).
bool can_make_windows() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  DestroyWindow(probe);
  return true;
}

#define SKIP_WITHOUT_WINDOWS()                                                                               \
  if (!can_make_windows())                                                                                   \
  GTEST_SKIP() << "this session cannot make windows (Wine without a display); check-windows-window.sh runs " \
                  "this case on a virtual display"

// A copy of the program with the stand-in loader beside it, in a folder of its own.
fs::path program_with_standin(const test::TempDir& dir) {
  const fs::path folder = dir / "program";
  fs::create_directories(folder);
  const fs::path exe = folder / "zarvio_shell.exe";
  fs::copy_file(text::path_from_text(test::shell_executable()), exe);
  fs::copy_file(text::path_from_text(ZRV_WEBVIEW2_STANDIN), folder / "WebView2Loader.dll");
  return exe;
}

std::vector<std::string> program_env(const test::TempDir& dir, const std::string& mode) {
  return {"ZRV_STANDIN_WEBVIEW2=" + mode,
          "LOCALAPPDATA=" + text::path_text(dir / "local"),
          "APPDATA=" + text::path_text(dir / "roaming"),
          "NO_COLOR=1",
          "ZARVIO_MESSAGE_BOX_TIMEOUT_MS=1000",
          "SPDLOG_LEVEL=info,zarvio_shell=debug"};
}

// The window "main" of the program: a top-level window with the product's title.
HWND find_main_window() {
  const std::wstring title = [] {
    const std::u16string u = text::utf8_to_utf16(build::kProductName);
    return std::wstring(u.begin(), u.end());
  }();
  struct Search {
    std::wstring title;
    HWND found = nullptr;
  } search{title};
  EnumWindows(
      [](HWND w, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t text[256] = {};
        GetWindowTextW(w, text, 256);
        if (s->title == text) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The main window once it is there (10 s at most); nullptr when it never comes.
HWND wait_for_main_window() {
  HWND window = nullptr;
  for (int i = 0; i < 100 && !(window = find_main_window()); ++i) Sleep(100);
  return window;
}

// The runtime is there but its engine cannot be made: the program says so at once, naming the failure,
// and ends with the fatal code, long before the engine's own wait (a minute) would end.
TEST(WindowsWebView, EngineThatCannotBeMadeEndsTheProgramAtOnce) {
  SKIP_WITHOUT_WINDOWS();
  struct Case {
    const char* mode;
    const char* code;
    const char* what;
  };
  const Case cases[] = {
      {"environment-fails", "0x80070005", "the WebView2 environment could not be created"},
      {"environment-refused", "0x80004005", "the WebView2 environment could not be created"},
      {"controller-fails", "0x80004004", "the WebView2 controller could not be created"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path exe = program_with_standin(dir);
    const auto started = std::chrono::steady_clock::now();
    test::ChildProcess program({text::path_text(exe)}, program_env(dir, c.mode));
    const std::string out = program.read_rest(45000);
    EXPECT_EQ(program.wait(30000), 101) << c.mode << "\n" << out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40)) << c.mode;
    // The runtime is there: the failure is named with its code, not taken for a missing runtime.
    EXPECT_NE(out.find("[ZRV] fatal: the system web view failed: " + std::string(c.what) + " (" + c.code + ")"),
              std::string::npos)
        << c.mode << "\n"
        << out;
    EXPECT_EQ(out.find("is missing"), std::string::npos) << out;
  }
}

// The window with its frame lies inside the work area of its display (the virtual screen less Wine's
// own taskbar, if any), centred there; on a screen no larger than the configured size plus the frame, the
// page is shrunk so that the frame fits.
TEST(WindowsWindow, OpensInsideTheWorkAreaOfItsDisplay) {
  SKIP_WITHOUT_WINDOWS();
  test::TempDir dir;
  const fs::path exe = program_with_standin(dir);
  test::ChildProcess program({text::path_text(exe)}, program_env(dir, "pending"));
  std::string seen;
  ASSERT_TRUE(test::read_until_line(program, "[ZRV] start-up: set-up hook done", seen)) << seen;
  const HWND window = wait_for_main_window();
  ASSERT_NE(window, nullptr) << seen;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(MONITORINFO);
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor));
  const RECT area = monitor.rcWork;
  RECT frame{};
  ASSERT_TRUE(GetWindowRect(window, &frame));
  const auto text = [](const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " to " + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
  };
  const std::string where = "window " + text(frame) + ", work area " + text(area);
  EXPECT_TRUE(frame.left >= area.left && frame.top >= area.top && frame.right <= area.right &&
              frame.bottom <= area.bottom)
      << where;
  // Centred: the space left on either side differs by a pixel at most.
  EXPECT_LE(std::abs((frame.left - area.left) - (area.right - frame.right)), 1) << where;
  EXPECT_LE(std::abs((frame.top - area.top) - (area.bottom - frame.bottom)), 1) << where;
  program.kill();
  program.wait(20000);
}

// Hidden in the tray (the default: no settings.json), the window refuses the user's close but never a
// session's end: Windows' question is answered yes, and the end of the session ends the program with 0.
TEST(WindowsSession, HiddenInTheTrayTheSessionMayEnd) {
  SKIP_WITHOUT_WINDOWS();
  test::TempDir dir;
  const fs::path exe = program_with_standin(dir);
  test::ChildProcess program({text::path_text(exe)}, program_env(dir, "pending"));
  std::string seen;
  ASSERT_TRUE(test::read_until_line(program, "[ZRV] start-up: set-up hook done", seen)) << seen;

  const HWND window = wait_for_main_window();
  ASSERT_NE(window, nullptr) << seen;
  ASSERT_TRUE(IsWindowVisible(window));
  // The user's close hides it to the tray.
  PostMessageW(window, WM_CLOSE, 0, 0);
  for (int i = 0; i < 100 && IsWindowVisible(window); ++i) Sleep(100);
  ASSERT_FALSE(IsWindowVisible(window)) << "the close was not turned into hiding";

  DWORD_PTR may_end = 0;
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 20000, &may_end));
  EXPECT_EQ(may_end, static_cast<DWORD_PTR>(TRUE)) << "the program vetoed the end of the session";
  // Windows ends the session: the program ends cleanly.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 20000, &ignored);
  EXPECT_TRUE(test::read_until_line(program, "[ZRV] the session is ending; the program ends", seen, 20000)) << seen;
  EXPECT_EQ(program.wait(20000), 0) << seen << program.read_rest(1000);
}

}  // namespace

#endif
