/*
 * Starts the program by handing the arguments to zrv::run, in GUI builds together with the
 * function that runs the chosen front end. Build switches decide whether the window is linked in,
 * loaded from a separate module or absent.
 */
#include "lib/run.hpp"
#include "lib/test_bridge.hpp"
#ifdef ZRV_HAVE_GUI
#ifdef ZRV_WINDOW_MODULE
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#else
#include "shell/window_shell.hpp"
#endif
#endif

namespace {

#if defined(ZRV_HAVE_GUI) && defined(ZRV_WINDOW_MODULE)
// The window lives in a module beside the program, loaded only when a window is opened.
int run_window_module(zrv::RunContext& ctx) {
  std::error_code ec;
  const auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const std::string path = (dir / ZRV_WINDOW_MODULE).string();
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  using Entry = int (*)(zrv::RunContext&);
  // The lookup is by plain name and the cast checks nothing, so the module must export exactly
  // this symbol with the signature of Entry.
  auto entry = module ? reinterpret_cast<Entry>(::dlsym(module, "zrv_run_window_shell")) : nullptr;
  // dlsym is skipped when loading failed, so dlerror still describes the step that went wrong.
  if (!entry) {
    std::fprintf(stderr, "[ZRV] fatal: the shell application failed to run: the window module %s: %s\n", path.c_str(),
                 ::dlerror());
    return zrv::kExitFatal;
  }
  return entry(ctx);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ZRV_HAVE_GUI
  if (zrv::has_flag(argc, argv, "--test-bridge")) return zrv::run(argc, argv, zrv::run_test_bridge);
#ifdef ZRV_WINDOW_MODULE
  return zrv::run(argc, argv, run_window_module);
#else
  return zrv::run(argc, argv, zrv::run_window_shell);
#endif
#else
  return zrv::run(argc, argv);
#endif
}
