#pragma once
// Every call from the page, by name: the shell's own commands ("plugin:window|minimize", ...) are checked
// against the page's grant table and answered here; every other name ("zrv_" commands) goes to the
// dispatcher without a permission check. The window shell and the test bridge both route through this.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace zrv {

// The target under which the page's own log records are written.
inline constexpr std::string_view kWebviewLogTarget = "webview";

class PageCallRouter {
 public:
  explicit PageCallRouter(std::shared_ptr<AppState> state) : state_(state), dispatcher_(std::move(state)) {}

  // Answers the call exactly once, possibly later from a worker thread (zrv_ commands) or at once
  // (shell commands, rejections). Shell commands run on the calling thread: the window shell calls
  // this on its main thread.
  void handle(CommandCall&& call);

  Dispatcher& dispatcher() { return dispatcher_; }

 private:
  // The reply of a granted shell command (JSON text); throws AppError or std::invalid_argument (text).
  std::string run_shell_command(std::string_view name, const nlohmann::json& args);

  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_;
  std::atomic<std::uint64_t> next_listener_id_{1};
};

// True for an address the shell hands to the system browser: http, https, mailto, tel.
bool is_external_address(std::string_view url);

}  // namespace zrv
