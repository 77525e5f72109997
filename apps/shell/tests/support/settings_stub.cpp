// Stand-in for the live-settings operations while their implementation is not in this branch.
// Removed once settings/settings.cpp lands.
#include <fstream>
#include <mutex>

#include "error/app_error.hpp"
#include "lib/app_state.hpp"
#include "settings/settings.hpp"

namespace zrv {

Settings read_settings(const AppState& state) { return state.shared_settings->copy(); }

// The live settings change first and the file is written after that; it gets just the two terminal
// lists, while the caller gets the whole live settings back.
Settings save_settings(const AppState& state, const std::function<void(Settings&)>& change) {
  SettingsStore& store = *state.shared_settings;
  // Held until the return, so that no other save comes between the change, the file and the
  // returned settings.
  std::unique_lock lk(store.mu_);
  change(store.live_);
  nlohmann::json j;
  j["customTerminalPaths"] = store.live_.custom_terminal_paths;
  // Set to an empty array first, so that a store without overrides writes [] and not null.
  auto& o = j["terminalDataDirOverrides"] = nlohmann::json::array();
  for (const auto& e : store.live_.terminal_data_dir_overrides) o.push_back({{"installPath", e.install_path}, {"dataDir", e.data_dir}});
  std::ofstream f(state.settings_path, std::ios::binary | std::ios::trunc);
  f << j.dump(2);
  if (!f) throw AppError(ErrorKind::SettingsIo, "cannot write " + state.settings_path.string());
  return store.live_;
}

}  // namespace zrv
