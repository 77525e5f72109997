/*
 * Finds the per-user folder that holds the program's data by asking the system on Windows and
 * reading environment variables elsewhere. Nothing is cached, so each call sees the current
 * environment.
 */
#include "lib/data_dir.hpp"

#include <cstdlib>

#include "error/app_error.hpp"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace zrv {

std::filesystem::path local_app_data_dir() {
#ifdef _WIN32
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  if (FAILED(hr) || !raw) {
    if (raw) CoTaskMemFree(raw);
    throw AppError(ErrorKind::SettingsIo, "cannot resolve the local application-data folder");
  }
  std::filesystem::path p(raw);
  // The path holds its own copy of the text, so the system's buffer can be released here.
  CoTaskMemFree(raw);
  return p;
#else
  // An empty variable counts as unset and falls through to the next.
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return std::filesystem::path(v);
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v) return std::filesystem::path(v);
  if (const char* v = std::getenv("HOME"); v && *v) return std::filesystem::path(v) / ".local" / "share";
  throw AppError(ErrorKind::SettingsIo, "cannot resolve the local application-data folder");
#endif
}

std::filesystem::path data_root_dir() { return local_app_data_dir() / kDataFolderName; }

}  // namespace zrv
