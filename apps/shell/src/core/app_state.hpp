#pragma once
// The one shared application state. Built by the set-up hook, handed to every command that needs it.
#include <filesystem>
#include <memory>
#include <string>

#include "build_config.hpp"
#include "core/module_states.hpp"
#include "core/stop_signal.hpp"

namespace zrv {

class SettingsStore;  // settings/settings.hpp: the live settings under their lock
class HttpClient;     // http/http_client.hpp
class EventSink;      // core/events.hpp
class ShellHandle;    // core/shell_handle.hpp
class TaskRuntime;    // core/task_runtime.hpp
namespace platform {
struct SystemServices;  // platform/platform.hpp: the operating-system services
}

struct AppState {
  std::filesystem::path settings_path;
  std::shared_ptr<SettingsStore> shared_settings;
  std::shared_ptr<HttpClient> http_client;
  // Not part of the page's contract, but every handler reaches the shell through here.
  std::shared_ptr<platform::SystemServices> platform;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<ShellHandle> shell;
  std::shared_ptr<TaskRuntime> runtime;
  // Requested when the program is to end: downloads are cut and their waits end, so that quitting does
  // not wait for them (a cut download's partial file stays for the next try).
  std::shared_ptr<StopSignal> ending = std::make_shared<StopSignal>();
  // The Ed25519 key (Base64) that the manifest and the self-update metadata must be signed with: the
  // built-in key; tests put their own key pair's public half here.
  std::string signing_public_key = build::kSigningPublicKey;
  // The modules' own states: the sign-in state (SessionState), the telemetry queue (TelemetryQueue) and
  // the upload loop's handle (TelemetryLoopHandle). Declared after the runtime so that they are released
  // first: the loop then ends and the runtime's workers can finish.
  ModuleStates modules;
};

}  // namespace zrv
