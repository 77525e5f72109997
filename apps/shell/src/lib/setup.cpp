#include "lib/setup.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "error/app_error.hpp"
#include "lib/data_dir.hpp"
#include "lib/events.hpp"
#include "lib/log.hpp"
#include "lib/shell_handle.hpp"
#include "lib/task_runtime.hpp"
#include "lib/utf8.hpp"
#include "sso/session_state.hpp"
#include "telemetry/telemetry.hpp"
#if __has_include("http/http_client.hpp")
#include "http/http_client.hpp"
#define ZRV_HAVE_HTTP_CLIENT 1
#endif

namespace zrv {

// Missing file: defaults written; unreadable or unparsable: WARN, defaults in memory, the file kept
// aside as settings.json.bad (settings/settings.hpp).
Settings load_startup_settings(const std::filesystem::path& settings_path) {
  return load_settings_at_startup(settings_path).settings;
}

std::shared_ptr<AppState> setup_app(SetupHooks hooks) {
  auto state = std::make_shared<AppState>();
  state->events = hooks.events ? hooks.events : std::make_shared<RecordingEventSink>();
  state->shell = hooks.shell ? hooks.shell : std::make_shared<HeadlessShell>();
  state->runtime = hooks.runtime ? hooks.runtime : std::make_shared<TaskRuntime>();
  state->platform = hooks.platform;

  // 1. The shared HTTP client (its failure ends the process).
#ifdef ZRV_HAVE_HTTP_CLIENT
  state->http_client = build_http_client();
#endif

  // 2.-3. The data folder, created with its parents.
  std::filesystem::path data_dir = hooks.data_dir ? *hooks.data_dir : data_root_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw AppError(ErrorKind::SettingsIo, os_error_text(ec));

  // 4.-6. settings.json and the live record.
  state->settings_path = data_dir / kSettingsFileName;
  state->shared_settings = std::make_shared<SettingsStore>(load_startup_settings(state->settings_path));

  // 7. The sign-in state, empty until the account module's preload fills it.
  state->session_state = std::make_shared<SessionState>();

  // 9. The close rule on the window "main".
  if (hooks.attach_close_rule) hooks.attach_close_rule();

  // 10. The tray; the program runs on without one.
  if (hooks.build_tray) {
    try {
      hooks.build_tray();
    } catch (const std::exception& e) {
      log_warn(kLibTarget, std::string("[ZRV] tray build failed: ") + e.what());
    }
  }

  // 11.-13. The telemetry queue, empty, and its upload loop for the life of the process.
  std::string device = hooks.device_id ? *hooks.device_id : std::string();
  state->telemetry_loop = start_telemetry(*state, std::move(device), *state->runtime);
  return state;
}

}  // namespace zrv
