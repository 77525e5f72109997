#pragma once
#include "lib/run.hpp"

namespace zrv {

// The desktop front end: single-instance guard, the window "main" with the web view, the tray, the
// set-up hook; runs the event loop until the process ends and returns its exit code.
int run_window_shell(RunContext& ctx);

}  // namespace zrv
