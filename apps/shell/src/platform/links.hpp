#pragma once
// Telling links apart from the folders and files they stand for.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "util/owned_file.hpp"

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
// never entered. The tree is walked by the open folders, never by path text: each folder is opened
// inside its open parent without following a link, listed through that open folder, and each entry
// deleted by its name in it, so a folder swapped for a link while the walk runs is removed as the link
// it has become (MinGW's remove_all follows junctions, and a walk by path text follows a swap made
// between its looks). Read-only files and folders go too and passing holds are waited out
// (kHeldFileWait), so this is only for what the program owns: its backups and stage folders. A missing
// `path` is no error. Stops at the first failure (ec set); returns how many files, folders and links
// were deleted.
std::uintmax_t remove_owned_tree(const std::filesystem::path& path, std::error_code& ec);
// The same for the entry `leaf` (one name) of the open folder `parent`, which stays open: the folders
// above are never named again.
std::uintmax_t remove_owned_tree_in(OpenFolder parent, const std::filesystem::path& leaf, std::error_code& ec);

// remove_owned_tree of `path` on a thread of its own, for a folder of the program's that nothing needs
// any more and whose removal need not hold up a reply: deleting many files keeps the disk busy a while
// (some file systems discard each file's blocks as it goes). Where no thread can be started it is removed
// at once. Every such removal is waited for when the program ends; one cut short by a kill is left to
// the sweep of its kind of folder at the next start. Failures are not reported.
void remove_owned_tree_later(const std::filesystem::path& path);
// Waits until every removal remove_owned_tree_later started has ended.
void wait_for_later_removals() noexcept;

// Called with each folder the removal is about to open, after its listing named it a folder: its path
// from the folder the removal started in (`leaf` first). Tests swap a folder for a link there.
using OwnedTreeHook = std::function<void(const std::filesystem::path& rel)>;
// Returns the previous hook; an empty function removes it.
OwnedTreeHook set_owned_tree_hook(OwnedTreeHook fn);

}  // namespace zrv
