#pragma once
// Telling links apart from the folders and files they stand for.
#include <filesystem>
#include <optional>

namespace zrv {

// True when `p` itself (not followed) is a symbolic link, or on Windows a junction, mount point or any
// other name-surrogate reparse point. False when it does not exist.
bool is_link_or_junction(const std::filesystem::path& p);

// The first link or junction on the way from `root` (not itself) down to `path` (itself included),
// outermost first; none when every existing step is a plain folder or file. A `path` that does not lie
// below `root` without a link is its own answer.
std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);
// Throws DeployInvalidPath naming the link when there is one: nothing is written, replaced or deleted
// through a link inside a terminal's data folder, nor inside the program's own data folder.
void refuse_link_on_the_way(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zrv
