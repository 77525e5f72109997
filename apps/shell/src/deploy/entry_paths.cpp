/*
 * Measures the path an entry of a package would take below each folder of an install and throws
 * for the first one above a Windows limit.
 */
#include "deploy/entry_paths.hpp"

#include <string>

#include "error/app_error.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

std::size_t windows_path_length(const fs::path& path) {
#ifdef _WIN32
  return path.native().size();
#else
  // Here the path's text is UTF-8, so it is converted before counting: "é" is two bytes but one
  // unit, and a character beyond U+FFFF is two units.
  return text::utf8_to_utf16(text::path_text(path)).size();
#endif
}

void refuse_entry_path_too_long(std::string_view entry, const fs::path& rel, bool folder, const EntryFolders& folders) {
  struct Place {
    const fs::path& root;
    std::string_view where;
  };
  // The order decides the message: an entry too long in several places is reported for the first
  // of them.
  const Place places[] = {{folders.target, "in the terminal's data folder"},
                          {folders.stage, "while the package is unpacked"},
                          {folders.backup, "in the install's backup"}};
  for (const Place& p : places) {
    if (p.root.empty()) continue;
    const fs::path path = p.root / rel;
    // A folder has no file part, so 0 keeps the file limit out of play for it.
    const std::size_t file = folder ? 0 : windows_path_length(path);
    // A file must pass for its parent folder too: a path of 255 with a name of 3 fits the 259, but
    // its parent takes 251 and is refused against 247.
    const std::size_t dir = windows_path_length(folder ? path : path.parent_path());
    const bool file_over = file > kWindowsMaxFilePath;
    if (!file_over && dir <= kWindowsMaxFolderPath) continue;
    const std::string what = file_over
                                 ? "a path of " + std::to_string(file) + " characters, above Windows' limit of " +
                                       std::to_string(kWindowsMaxFilePath) + " for a file"
                                 : "a folder path of " + std::to_string(dir) + " characters, above Windows' limit of " +
                                       std::to_string(kWindowsMaxFolderPath) + " for a folder";
    // Named by its place in the terminal, which the user knows, wherever it did not fit.
    const fs::path named = folders.target.empty() ? path : folders.target / rel;
    throw AppError::path_refused(
        "too_long", text::path_text(named),
        "package entry '" + std::string(entry) + "' is too long: " + std::string(p.where) + " it takes " + what);
  }
}

}  // namespace zrv
