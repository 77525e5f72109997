#pragma once
// Whether a close request of the window "main" may go ahead. The tray rule answers the user's own
// close: only settings.json on disk is consulted, never the live settings, and the close goes ahead
// only when the file is UTF-8 JSON whose top-level member "minimizeToTray" is the literal false;
// anything else hides the window to the tray instead. A session that ends (shut-down, restart,
// sign-out, or an installer closing running programs) is never refused: a refusal would stop it, and
// the data files are already on disk.
#include <filesystem>
#include <functional>
#include <optional>

namespace zrv {

// Who asks the window to close.
enum class CloseCause {
  User,        // the title bar, the page's close, the system menu
  SessionEnd,  // the system asks whether the session may end, or ends it
};

// The decision for one settings.json file (missing, unreadable or malformed: false).
bool close_allowed_by_settings_file(const std::filesystem::path& settings_json) noexcept;
// The decision for settings.json in a data folder; nullopt (the folder cannot be named): false.
bool close_allowed(const std::optional<std::filesystem::path>& data_dir) noexcept;
// The decision for this user's data folder, found anew on every call.
bool main_window_close_allowed() noexcept;
// The decision for one close request. A request that cannot be refused goes ahead, and so does every
// request of a session end; the tray rule (`tray_rule_allows`, read only for the user's own close)
// decides the rest.
bool close_request_allowed(CloseCause cause, bool can_veto,
                           const std::function<bool()>& tray_rule_allows = main_window_close_allowed);

}  // namespace zrv
