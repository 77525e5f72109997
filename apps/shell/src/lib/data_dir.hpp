#pragma once
// The per-user data folder: the Local AppData known folder joined with "Zarvio".
#include <filesystem>

namespace zrv {

inline constexpr const char* kDataFolderName = "Zarvio";
inline constexpr const char* kSettingsFileName = "settings.json";

// The user's Local AppData folder. Windows: the known folder. Elsewhere: LOCALAPPDATA when set (tests
// point it at a temporary folder), else XDG_DATA_HOME, else $HOME/.local/share.
// Throws AppError(SettingsIo) when none can be named.
std::filesystem::path local_app_data_dir();
// local_app_data_dir() / "Zarvio". Does not create it.
std::filesystem::path data_root_dir();

}  // namespace zrv
