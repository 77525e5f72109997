#include "core/data_root.hpp"

#include <cstdlib>
#include <string>

#include "build_config.hpp"
#include "core/app_state.hpp"
#include "error/app_error.hpp"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace zrv {
namespace {

[[noreturn]] void unknown_path() { throw AppError(ErrorKind::SettingsIo, "unknown path"); }

#ifdef _WIN32
std::filesystem::path local_app_data() {
  // The demo world and the tests give each run a data folder of its own through LOCALAPPDATA, as on
  // POSIX; a build for users asks Windows only (a user's redirected folder is what Windows says).
  if constexpr (build::kDemoBuild) {
    if (const wchar_t* v = _wgetenv(L"LOCALAPPDATA"); v != nullptr && *v != L'\0') return std::filesystem::path(v);
  }
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  if (FAILED(hr) || raw == nullptr) {
    if (raw) CoTaskMemFree(raw);
    unknown_path();
  }
  std::filesystem::path p(raw);
  CoTaskMemFree(raw);
  return p;
}
#else
const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::filesystem::path local_app_data() {
  if (const char* v = non_empty_env("LOCALAPPDATA")) return std::filesystem::path(v);
  // Relative values of XDG_DATA_HOME are invalid by its own rules and ignored.
  if (const char* v = non_empty_env("XDG_DATA_HOME"); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v);
  }
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home) / ".local" / "share";
  unknown_path();
}
#endif

}  // namespace

std::filesystem::path data_root_dir() { return local_app_data() / kDataFolderName; }

std::filesystem::path program_folder(std::string_view name, const std::filesystem::path& rel) {
  return data_root_dir() / name / rel;
}

std::filesystem::path data_dir_of(const AppState& state) {
  if (!state.settings_path.empty()) return state.settings_path.parent_path();
  return data_root_dir();
}

}  // namespace zrv
