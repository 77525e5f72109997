#pragma once
// Telling links apart from the folders and files they stand for.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace zrv {

// True when `p` itself (not followed) is a symbolic link, or on Windows a junction, mount point or any
// other name-surrogate reparse point. False when it does not exist.
bool is_link_or_junction(const std::filesystem::path& p);

// Throws DeployInvalidPath naming `path` when it is itself a link or junction: a file that is a link is
// the user's, never replaced, written through or deleted through (a folder link on the way to it is the
// trader's and is followed). Returns whether `path` exists (not followed); throws as file_is_there when
// that cannot be told.
bool refuse_link_at(const std::filesystem::path& path);

// Deletes `path` and, when it is a folder, everything in it, as std::filesystem::remove_all does, except
// that a link or junction (`path` itself or one met inside) is removed as a link: what it leads to is
// never entered. MinGW's remove_all follows junctions and deletes what lies behind them. Every file is
// deleted with remove_owned_file (read-only cleared, passing holds waited out), so this is only for
// what the program owns: its backups and stage folders. A missing `path` is no error. Stops at the
// first failure (ec set); returns how many files, folders and links were deleted.
std::uintmax_t remove_owned_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace zrv
