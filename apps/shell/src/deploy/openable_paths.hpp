#pragma once
// Which paths the page may have opened in the file manager: those inside the program's own data folder,
// the MetaQuotes folders, the terminals' folders and the library's deploy folders, and any path with an
// "MQL4"/"MQL5" component.
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_state.hpp"

namespace zrv {

// The folders a path may lie in, in the order they are tested: the data folder, %APPDATA%\MetaQuotes,
// %LOCALAPPDATA%\MetaQuotes, the data-folder overrides, the custom terminal paths that name a terminal
// (terminal.exe or terminal64.exe: its folder; or a folder holding one), the library's deploy folders,
// and the install and data folders of every discovered terminal whose folder holds its program.
std::vector<std::filesystem::path> open_path_roots(const AppState& state);

// The path as it will be opened (links and ".." resolved) when the page may open it. SystemIo "path not
// exists: ..." for an empty or missing path, DeployInvalidPath "refused to open path outside allowed
// directories: ..." for one outside every root.
std::filesystem::path openable_path(const AppState& state, const std::string& raw);

}  // namespace zrv
