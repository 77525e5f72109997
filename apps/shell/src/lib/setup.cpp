#include "lib/setup.hpp"

#include <system_error>

#include "manifest/cache_file.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

#include "deploy/terminal_journal.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "http/http_client.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/shell_handle.hpp"
#include "core/task_runtime.hpp"
#include "platform/platform.hpp"
#include "sniffer/terminal_lookup.hpp"
#include "sso/credential_store.hpp"
#include "sso/device_id.hpp"
#include "sso/session_state.hpp"
#include "telemetry/telemetry.hpp"

namespace zrv {

std::shared_ptr<AppState> setup_app(SetupHooks hooks) {
  auto state = std::make_shared<AppState>();
  state->events = hooks.events ? hooks.events : std::make_shared<RecordingEventSink>();
  state->shell = hooks.shell ? hooks.shell : std::make_shared<HeadlessShell>();
  state->runtime = hooks.runtime ? hooks.runtime : std::make_shared<TaskRuntime>();
  // The operating-system services of this system unless the caller brings its own (tests).
  state->platform = hooks.platform ? hooks.platform : platform::make_default_platform();

  // The shared HTTP client comes first: without it nothing can talk to the service, so its failure ends
  // start-up.
  state->http_client = hooks.http_client_factory ? hooks.http_client_factory() : build_http_client();

  // The data folder, created with its parents. Without it nothing the user changes could be kept, so
  // start-up ends here.
  std::filesystem::path data_dir = hooks.data_dir ? *hooks.data_dir : data_root_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw AppError(ErrorKind::SettingsIo, os_error_text(ec));

  // Replacements of the data folder's own files that an ended process left half-written (a refresh of
  // the catalogue leaves tens of megabytes), removed before anything of this run writes those files.
  for (const auto& [file, failure] : remove_unfinished_writes(
           data_dir,
           {manifest_cache_path(data_dir).filename(), "settings.json", credentials_path(data_dir).filename()}))
    log_warn(kLibTarget, "[ZRV] temporary file not removed: " + text::path_text(file) + ": " + os_error_text(failure));

  // settings.json is read once here; every later reader shares the live record.
  state->settings_path = data_dir / "settings.json";
  state->shared_settings = std::make_shared<SettingsStore>(load_settings_at_startup(state->settings_path).settings);

  // Signed out until the preload restores the stored session.
  auto session = state->modules.set(std::make_shared<SessionState>());

  // The sign-in preload runs once, in the background, so that the window does not wait for the disk or
  // the key store; nobody waits for it or looks at its outcome.
  state->runtime->post(
      [session, data_dir, platform = state->platform] { preload_session(session, data_dir, platform); });

  // The close rule on the window "main".
  if (hooks.attach_close_rule) hooks.attach_close_rule();

  // The tray; the program runs on without one.
  if (hooks.build_tray) {
    try {
      hooks.build_tray();
    } catch (const std::exception& e) {
      log_warn(kLibTarget, "[ZRV] tray build failed: " + exception_text(e));
    }
  }

  // The telemetry queue starts empty; the upload loop runs for the life of the process.
  state->modules.set(start_telemetry(*state, device_id(*state->platform), *state->runtime));

  // The recovery of unfinished changes, which every change of a terminal's files is handed. A journal is
  // carried out only in the data folder of the terminal it names, as discovery finds it when the journal
  // is met (the state lives as long as the program; a test's may go before the next test).
  const auto recovery = state->modules.set(std::make_shared<ChangeRecovery>());
  recovery->set_known_terminals([weak = std::weak_ptr<AppState>(state)]() -> std::optional<std::vector<KnownTerminal>> {
    const auto s = weak.lock();
    if (!s) return std::nullopt;
    std::vector<KnownTerminal> known;
    for (auto& t : discover_with_settings(*s))
      if (t.data_dir) known.push_back({std::move(t.id), std::move(*t.data_dir)});
    return known;
  });
  // An install that an ended process cut short is rolled back, and its stage folders go, before any
  // command can look at the library.
  clean_up_after_ended_process(data_dir, *recovery);
  return state;
}

bool end_running_work(AppState& state, std::chrono::milliseconds grace) {
  if (state.ending) state.ending->request_stop();
  if (auto loop = state.modules.get<TelemetryLoopHandle>()) loop->stop();
  if (!state.runtime || state.runtime->wait_idle(grace)) return true;
  log_warn(kLibTarget, "[ZRV] the program ends while work still runs; it is not waited for");
  return false;
}

}  // namespace zrv
