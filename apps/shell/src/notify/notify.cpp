/*
 * Passes a notification to the shell and folds three kinds of failure, no shell, a false return
 * and a std::exception, into one returned reason.
 */
#include "notify/notify.hpp"

#include <exception>

#include "core/shell_handle.hpp"

namespace zrv {

std::optional<std::string> show_notification(ShellHandle* shell, const std::string& title, const std::string& body) {
  if (!shell) return std::string("no desktop shell to show notifications");
  try {
    if (!shell->notify(title, body)) return std::string("the system did not show the notification");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace zrv
