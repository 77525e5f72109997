#pragma once
// The per-user data folder that holds every file the program keeps.
#include <filesystem>
#include <string_view>

namespace zrv {

struct AppState;

// The name of the program's folder inside the user's local application data folder.
inline constexpr const char* kDataFolderName = "Zarvio";

// The data folder: the user's Local AppData known folder joined with "Zarvio".
// Windows asks the known-folder API; the portable build takes the environment variable
// LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share (so tests point it at a temporary folder).
// Creates nothing and caches nothing: every caller asks anew.
// Throws AppError SettingsIo "unknown path" when the folder cannot be named.
std::filesystem::path data_root_dir();

// The data folder of a running program: the folder of its settings.json (the set-up hook puts it
// there, tests put it in a temporary folder), else data_root_dir().
std::filesystem::path data_dir_of(const AppState& state);

// The program's own folder `name` ("backups", "cache", "installers", "self-updates") in the data folder,
// not created. A link or junction there is the user's (the backups moved to another drive) and is
// followed; a change that writes there holds the folders it planned in (platform/held_folders.hpp).
std::filesystem::path program_folder(std::string_view name, const std::filesystem::path& rel = {});

}  // namespace zrv
