#pragma once
// The set-up hook: builds the shared application state once, on the main thread, when the shell's
// event loop is ready (the window shell) or before serving (the test bridge).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_state.hpp"
#include "settings/settings.hpp"

namespace zrv {

struct SetupHooks {
  // Delivered to the page (web view or event stream); a RecordingEventSink when null.
  std::shared_ptr<EventSink> events;
  // The desktop shell; a HeadlessShell when null.
  std::shared_ptr<ShellHandle> shell;
  // The worker pool for command tasks; a new one when null.
  std::shared_ptr<TaskRuntime> runtime;
  std::shared_ptr<platform::Platform> platform;
  // The data folder; data_root_dir() when unset.
  std::optional<std::filesystem::path> data_dir;
  // Attaches the close rule to the window "main" (window shell only).
  std::function<void()> attach_close_rule;
  // Builds the tray; throws std::exception whose what() is the error text (window shell only).
  std::function<void()> build_tray;
  // The device id sent with telemetry batches; computed from the platform when unset.
  std::optional<std::string> device_id;
};

// Runs the set-up steps in order and returns the state to register. Throws AppError(SettingsIo) when
// the data folder cannot be resolved or created (fatal for the caller).
std::shared_ptr<AppState> setup_app(SetupHooks hooks);

// Loads the live settings at start-up: a missing settings.json gets the defaults written to it (a failed
// write is silent); an unreadable or unparsable one is left untouched, logged at WARN, and the defaults
// are used.
Settings load_startup_settings(const std::filesystem::path& settings_path);

}  // namespace zrv
