#pragma once
// Telling links apart from the folders and files they stand for.
#include <cstdint>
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
// The same for `path` alone, for a walk that has checked the way to it already. Returns whether `path`
// exists (not followed), which the walk needs next; throws as file_is_there when that cannot be told.
bool refuse_link_at(const std::filesystem::path& path);

// Deletes `path` and, when it is a folder, everything in it, as std::filesystem::remove_all does, except
// that a link or junction (`path` itself or one met inside) is removed as a link: what it leads to is
// never entered. MinGW's remove_all follows junctions and deletes what lies behind them. Every file is
// deleted with remove_owned_file (read-only cleared, passing holds waited out), so this is only for
// what the program owns: its backups and stage folders. A missing `path` is no error. Stops at the
// first failure (ec set); returns how many files, folders and links were deleted.
std::uintmax_t remove_owned_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace zrv
