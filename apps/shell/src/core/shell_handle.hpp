#pragma once
// What command handlers may ask of the desktop shell. The window shell implements it on wxWidgets;
// the test bridge and the tests have headless implementations.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zrv {

// A native message box. With a cancel label it asks (OK and Cancel); without one it only informs.
// Empty labels leave the system's own button texts.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string ok_label;
  std::string cancel_label;
};

class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Ends the process with the given code once the current work is handed back.
  virtual void quit(int exit_code) = 0;
  // A desktop notification; false when the system could not show it.
  virtual bool notify(const std::string& title, const std::string& body) = 0;

  // The page's own window requests, one of kWindowActions (core/window_actions.hpp); "close" is a close
  // request, subject to the close rule. Without a window they do nothing.
  virtual void window_action(std::string_view action) {}
  // A native file or folder picker. `options`: {directory, multiple, title, defaultPath, filters:
  // [{name, extensions}]}. The chosen path, a list of paths when multiple, or null when cancelled.
  virtual nlohmann::json open_dialog(const nlohmann::json& options) { return nullptr; }
  // True when the user pressed OK.
  virtual bool message_dialog(const MessageDialog& box) { return true; }
  // Opens an http(s), mailto or tel address with the system; false when it could not be started.
  virtual bool open_external(const std::string& url) { return false; }
};

// No window: shows nothing, remembers what it was asked.
class HeadlessShell : public ShellHandle {
 public:
  void show_main_window() override { ++shows; }
  void hide_main_window() override { ++hides; }
  void quit(int exit_code) override { quit_code = exit_code; }
  bool notify(const std::string&, const std::string&) override {
    ++notifications;
    return true;
  }
  int shows = 0, hides = 0, notifications = 0, quit_code = -1;
};

}  // namespace zrv
