/*
 * Builds the application state that tests run against and sends single commands through a
 * dispatcher, turning the answer given to a callback into a plain return value.
 */
#include "support/app_state_fixture.hpp"

#include "core/events.hpp"
#include "core/shell_handle.hpp"
#include "core/task_runtime.hpp"
#include "deploy/terminal_journal.hpp"
#include "sso/session_state.hpp"
#include "telemetry/telemetry_queue.hpp"

namespace zrv::test {

std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_dir, Settings settings) {
  auto s = std::make_shared<AppState>();
  // The folder is made first, since settings_path points into it.
  std::filesystem::create_directories(data_dir);
  s->settings_path = data_dir / "settings.json";
  s->shared_settings = std::make_shared<SettingsStore>(std::move(settings));
  s->modules.set(std::make_shared<SessionState>());
  s->modules.set(std::make_shared<TelemetryQueue>());
  s->modules.set(std::make_shared<ChangeRecovery>());
  s->events = std::make_shared<RecordingEventSink>();
  s->shell = std::make_shared<HeadlessShell>();
  s->runtime = std::make_shared<TaskRuntime>();
  return s;
}

CallResult call_and_wait(Dispatcher& dispatcher, std::string name, nlohmann::json args) {
  auto p = std::make_shared<std::promise<CallResult>>();
  auto f = p->get_future();
  // The callback shares ownership of the promise, so it can still be called after this function
  // has returned.
  CommandCall call{std::move(name), std::move(args), [p](bool ok, std::string json) {
                     p->set_value({ok, std::move(json)});
                   }};
  // A call nobody took would never be answered, and f.get() waits without a limit, so this returns
  // first.
  if (!dispatcher.dispatch(std::move(call))) return {false, "<unhandled>"};
  return f.get();
}

}  // namespace zrv::test
