#include "platform/links.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zrv {

bool is_link_or_junction(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::symlink) return true;
#ifdef _WIN32
  // Junctions are not symbolic links to the standard library; the reparse tag tells. Placeholders of
  // cloud storage are reparse points too, but not name surrogates: they are ordinary files.
  const DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(p.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return IsReparseTagNameSurrogate(found.dwReserved0);
#else
  return false;
#endif
}

}  // namespace zrv
