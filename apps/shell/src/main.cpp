#include "lib/run.hpp"
#include "lib/test_bridge.hpp"
#ifdef ZRV_HAVE_GUI
#include "shell/window_shell.hpp"
#endif

int main(int argc, char** argv) {
#ifdef ZRV_HAVE_GUI
  if (zrv::has_flag(argc, argv, "--test-bridge")) return zrv::run(argc, argv, zrv::run_test_bridge);
  return zrv::run(argc, argv, zrv::run_window_shell);
#else
  return zrv::run(argc, argv);
#endif
}
