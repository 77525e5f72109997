#pragma once
// The paths a deploy builds for each entry of a package, against what Windows takes without its
// long-path policy (off unless an administrator turns it on; the manifest's long-path setting alone
// does not lift the limit). An entry the terminal could hold may still be too long below the program's
// own folders: its stage and its backup lie deeper than the terminal's folder.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace zrv {

// A file's path holds at most MAX_PATH less its terminating NUL; a folder's leaves room for an 8.3 name
// below it (CreateDirectory's own limit). Both in UTF-16 code units.
inline constexpr std::size_t kWindowsMaxFilePath = 259;
inline constexpr std::size_t kWindowsMaxFolderPath = 247;

// A path's length as Windows counts it: UTF-16 code units of its text.
std::size_t windows_path_length(const std::filesystem::path& path);

// The folders an install puts each entry below; an empty one is not checked.
struct EntryFolders {
  std::filesystem::path target;  // the package's folder in the terminal's data folder
  std::filesystem::path stage;   // the install's stage folder
  std::filesystem::path backup;  // the install's backup folder
};

// Throws AppError DeployInvalidPath naming the package's entry `entry` and the limit when the file
// (`folder`: the folder) at `rel` would take a path above the limit below one of `folders`; the same
// rule on every system, since the packages are meant for Windows.
void refuse_entry_path_too_long(std::string_view entry, const std::filesystem::path& rel, bool folder,
                                const EntryFolders& folders);

}  // namespace zrv
