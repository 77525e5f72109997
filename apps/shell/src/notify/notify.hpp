#pragma once
// Desktop notifications through the shell's notification facility.
#include <optional>
#include <string>

namespace zrv {

class ShellHandle;

inline constexpr const char* kNotifyTarget = "zarvio_shell_lib::notify";

// Shows one notification with this title and body (nothing else is set). Nothing on success, else the
// reason it could not be shown.
std::optional<std::string> show_notification(ShellHandle* shell, const std::string& title, const std::string& body);

}  // namespace zrv
