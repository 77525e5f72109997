#pragma once
// Whether a close request of the window "main" may go ahead. Only settings.json on disk is consulted,
// never the live settings: the close goes ahead only when the file is UTF-8 JSON whose top-level
// member "minimizeToTray" is the literal false. Anything else hides the window to the tray instead.
#include <filesystem>
#include <optional>

namespace zrv {

// The decision for one settings.json file (missing, unreadable or malformed: false).
bool close_allowed_by_settings_file(const std::filesystem::path& settings_json) noexcept;
// The decision for settings.json in a data folder; nullopt (the folder cannot be named): false.
bool close_allowed(const std::optional<std::filesystem::path>& data_dir) noexcept;
// The decision for this user's data folder, found anew on every call.
bool main_window_close_allowed() noexcept;

}  // namespace zrv
