#pragma once
// One folder's entries in one pass, each with the kind the listing itself gives: on Windows one
// FindFirstFileExW enumeration holds every entry's attributes and reparse tag, elsewhere the type that
// readdir reports. A walk over thousands of folders asks the system nothing more per entry.
#include <filesystem>
#include <functional>

namespace zrv {

enum class FolderEntryKind {
  Folder,
  File,
  Link,   // a symbolic link, or on Windows a junction, mount point or other name-surrogate reparse point
  Other,  // a pipe, socket or device
};

struct FolderEntry {
  std::filesystem::path name;  // as stored
  FolderEntryKind kind;
};

// Calls `visit` for each entry of `dir` ("." and ".." left out), in listing order, until it returns
// false. Nothing is followed: a link is Link whatever it leads to; other reparse points (placeholders of
// cloud storage) are the folder or file they stand for. An entry whose kind the listing does not give
// is asked for once without following it. False when the folder cannot be listed or the listing fails
// part way (the entries before the failure have been visited).
bool list_folder(const std::filesystem::path& dir, const std::function<bool(const FolderEntry&)>& visit);

}  // namespace zrv
