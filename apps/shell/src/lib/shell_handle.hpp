#pragma once
// What command handlers may ask of the desktop shell. The window shell implements it on wxWidgets;
// the test bridge and the tests have headless implementations.
#include <string>

namespace zrv {

class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Ends the process with the given code once the current work is handed back.
  virtual void quit(int exit_code) = 0;
  // A desktop notification; false when the system could not show it.
  virtual bool notify(const std::string& title, const std::string& body) = 0;
};

// No window: shows nothing, remembers what it was asked.
class HeadlessShell : public ShellHandle {
 public:
  void show_main_window() override { ++shows; }
  void hide_main_window() override { ++hides; }
  void quit(int exit_code) override { quit_code = exit_code; }
  bool notify(const std::string&, const std::string&) override { ++notifications; return true; }
  int shows = 0, hides = 0, notifications = 0, quit_code = -1;
};

}  // namespace zrv
