#pragma once

namespace zrv {
// The process entry: logging, start-up, the event loop; returns the exit code (0, or 101 on a fatal start-up).
int run(int argc, char** argv);
}  // namespace zrv
