#pragma once
// The set-up hook: builds the shared application state once, on the main thread, when the shell's
// event loop is ready (the window shell) or before serving (the test bridge).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "settings/settings.hpp"

namespace zrv {

struct SetupHooks {
  // Delivered to the page (web view or event stream); a RecordingEventSink when null.
  std::shared_ptr<EventSink> events;
  // The desktop shell; a HeadlessShell when null.
  std::shared_ptr<ShellHandle> shell;
  // The worker pool for command tasks; a new one when null.
  std::shared_ptr<TaskRuntime> runtime;
  // The operating-system services; make_default_platform() when null.
  std::shared_ptr<platform::SystemServices> platform;
  // Builds the shared HTTP client; build_http_client when empty. Its failure ends start-up.
  std::function<std::shared_ptr<HttpClient>()> http_client_factory;
  // The data folder; data_root_dir() when unset.
  std::optional<std::filesystem::path> data_dir;
  // Attaches the close rule to the window "main" (window shell only).
  std::function<void()> attach_close_rule;
  // Builds the tray; throws std::exception whose what() is the error text (window shell only).
  std::function<void()> build_tray;
};

// Runs the set-up steps in order and returns the state to register. Throws AppError(SettingsIo) when
// the data folder cannot be resolved or created (fatal for the caller).
std::shared_ptr<AppState> setup_app(SetupHooks hooks);

// How long quitting waits for the running work once it has been asked to end.
inline constexpr std::chrono::milliseconds kQuitGrace{1500};

// Asks the running work to end (downloads are cut, keeping their partial files, and their waits end;
// the telemetry loop stops) and waits for the task runtime to fall idle, for at most `grace`. True when
// it did: the state can go without waiting for anything. False when work still runs (a setup program
// being waited for, a deploy that takes longer): the caller ends the process without waiting for it,
// and what an ended process cut short of a deploy is put back from its journal at the next start.
bool end_running_work(AppState& state, std::chrono::milliseconds grace = kQuitGrace);

}  // namespace zrv
