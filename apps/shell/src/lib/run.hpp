#pragma once
// The process entry: logging, the start-up line, the application context, then a front end (the window
// shell, or the test bridge) that runs the event loop until the process ends.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "lib/config_access.hpp"

namespace zrv {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 101;

// The shell's plug-ins, in the order they are registered and initialised.
inline constexpr std::array<std::string_view, 8> kShellPlugins = {
    "single-instance", "log", "store", "dialog", "shell", "notification", "updater", "autostart"};

// What the shell builds the application from: fixed at build time, built once before the application.
struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  config::WindowConfig window;
  std::string content_security_policy;
};
GeneratedContext create_generated_context();

struct RunContext {
  int argc = 0;
  char** argv = nullptr;
  GeneratedContext context;
};

// Runs the event loop of one front end; returns the process exit code.
using FrontEnd = std::function<int(RunContext&)>;

// Steps before the front end: colour and filter from the environment, the subscriber, the start-up
// line "[ZRV] bootstrapping zarvio_shell v1.0.6", the context (on a thread with an 8 MiB stack).
// Returns the front end's exit code, or 101 when start-up fails.
int run(int argc, char** argv, const FrontEnd& front_end);
// Without a window in the build: the test bridge with --test-bridge, otherwise an error (101).
int run(int argc, char** argv);

// Sets up logging from NO_COLOR and the log-filter variable, with the log file in the data folder's "logs"
// folder; false when already set up.
bool init_logging_from_env();
// Runs `fn` on a new thread with an 8 MiB stack and waits; throws std::system_error when the thread
// cannot be started.
void run_on_large_stack(const std::function<void()>& fn);

bool has_flag(int argc, char** argv, std::string_view flag);

}  // namespace zrv
