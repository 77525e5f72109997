#pragma once
// Telling links apart from the folders and files they stand for.
#include <filesystem>

namespace zrv {

// True when `p` itself (not followed) is a symbolic link, or on Windows a junction, mount point or any
// other name-surrogate reparse point. False when it does not exist.
bool is_link_or_junction(const std::filesystem::path& p);

}  // namespace zrv
