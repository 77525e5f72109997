#pragma once
// The one shared application state. Built by the set-up hook, handed to every command that needs it.
#include <filesystem>
#include <memory>
#include <string>

#include "build_config.hpp"

namespace zrv {

class SettingsStore;   // settings/settings.hpp: the live settings under their lock
class HttpClient;      // http/http_client.hpp
class SessionState;    // sso: the sign-in state under its lock
class TelemetryQueue;  // telemetry: pending events under their lock
class EventSink;       // lib/events.hpp
class ShellHandle;     // lib/shell_handle.hpp
class TaskRuntime;     // lib/task_runtime.hpp
class TelemetryLoopHandle;  // telemetry: ends the upload loop when released
namespace platform {
struct SystemServices;       // platform/platform.hpp: the operating-system services
}

struct AppState {
  std::filesystem::path settings_path;
  std::shared_ptr<SettingsStore> shared_settings;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<SessionState> session_state;
  std::shared_ptr<TelemetryQueue> telemetry_queue;
  // Not part of the page's contract, but every handler reaches the shell through here.
  std::shared_ptr<platform::SystemServices> platform;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<ShellHandle> shell;
  std::shared_ptr<TaskRuntime> runtime;
  // The Ed25519 key (Base64) that the manifest and the self-update metadata must be signed with: the
  // built-in key; tests put their own key pair's public half here.
  std::string signing_public_key = build::kSigningPublicKey;
  // Declared after the runtime so that it is released first: the loop then ends and the runtime's
  // workers can finish.
  std::shared_ptr<TelemetryLoopHandle> telemetry_loop;
};

}  // namespace zrv
