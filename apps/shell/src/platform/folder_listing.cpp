#include "platform/folder_listing.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zrv {
namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

struct FindCloser {
  HANDLE h;
  ~FindCloser() { FindClose(h); }
};

FolderEntryKind kind_of(const WIN32_FIND_DATAW& found) {
  const DWORD attrs = found.dwFileAttributes;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0))
    return FolderEntryKind::Link;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderEntryKind::Folder : FolderEntryKind::File;
}

}  // namespace

bool list_folder(const fs::path& dir, const std::function<bool(const FolderEntry&)>& visit) {
  std::wstring pattern = dir.native();
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  // The basic information leaves the short 8.3 name out; the large fetch takes many entries a call.
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  // A folder without entries, not even "." and ".." (the root of a drive), lists nothing.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  FindCloser closer{h};
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    if (!visit(FolderEntry{fs::path(name), kind_of(found)})) return true;
  } while (FindNextFileW(h, &found));
  return GetLastError() == ERROR_NO_MORE_FILES;
}

#else

bool list_folder(const fs::path& dir, const std::function<bool(const FolderEntry&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    // The type readdir gave is kept in the entry; only an entry without one is asked for.
    std::error_code sec;
    const fs::file_type type = it->symlink_status(sec).type();
    if (sec) continue;  // gone since it was listed
    FolderEntryKind kind = FolderEntryKind::Other;
    if (type == fs::file_type::directory) kind = FolderEntryKind::Folder;
    else if (type == fs::file_type::regular) kind = FolderEntryKind::File;
    else if (type == fs::file_type::symlink) kind = FolderEntryKind::Link;
    if (!visit(FolderEntry{it->path().filename(), kind})) return true;
  }
  return !ec;
}

#endif

}  // namespace zrv
