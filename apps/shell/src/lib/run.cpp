/*
 * Brings the process from its arguments to a running front end. Logging is set up first so that
 * the start-up line can be written; the context is then built on a separate large-stack thread and
 * passed to the front end in a RunContext. Exceptions from the context step are carried back to
 * the starting thread, and that failure or a std::exception from the front end ends in kExitFatal.
 * The two-argument run only chooses which front end the other one gets.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "build_config.hpp"
#include "core/data_root.hpp"
#include "core/log.hpp"
#include "lib/test_bridge.hpp"
#include "platform/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace zrv {

GeneratedContext create_generated_context() {
  GeneratedContext c;
  c.product_name = build::kProductName;
  c.version = build::kVersion;
  c.identifier = build::kAppIdentifier;
  c.window = config::main_window_config();
  c.content_security_policy = config::content_security_policy();
  return c;
}

bool init_logging_from_env() {
  bool colour = log_colour_from_env(std::getenv("NO_COLOR"));
  LogFilter filter = LogFilter::from_env_value(std::getenv(kLogFilterEnv));
  LogFileOptions file;
  // The front end starts the file once it knows this start runs: a second start only hands over.
  file.deferred = true;
  try {
    file.path = data_root_dir() / "logs" / kLogFileName;
  } catch (const std::exception&) {
    // No data folder: the log goes to standard output alone; the set-up hook reports the folder.
  }
  return init_logging(filter, colour, nullptr, file);
}

namespace {
// Lives on the stack of run_on_large_stack and is shared with the new thread by pointer, which
// holds only because that function waits for the thread before it returns.
struct ThreadJob {
  const std::function<void()>* fn;
  std::exception_ptr error;
};
}  // namespace

void run_on_large_stack(const std::function<void()>& fn) {
  // 8 << 20 is 8 * 1,048,576 = 8,388,608 bytes.
  constexpr std::size_t kStack = 8u << 20;
  ThreadJob job{&fn, nullptr};
#ifdef _WIN32
  // With the reservation flag the size is the address space reserved for the stack; without it, it
  // would be the memory committed at the start.
  HANDLE h = CreateThread(
      nullptr, kStack,
      [](LPVOID p) -> DWORD {
        auto* j = static_cast<ThreadJob*>(p);
        try {
          (*j->fn)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return 0;
      },
      &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!h) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
#else
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ThreadJob*>(p);
        // An exception leaving a thread's entry function would end the process, so it is stored
        // for the waiting thread.
        try {
          (*j->fn)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno. On failure `t` holds no
  // thread, so this must come before the join.
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  pthread_join(t, nullptr);
#endif
  // The join has finished, so `error` can be read without a lock, and the caller sees the
  // exception as if `fn` had run on its own thread.
  if (job.error) std::rethrow_exception(job.error);
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  // Starts at 1 to pass over the program name. The whole argument must match: "--test-bridge=1" is
  // not "--test-bridge".
  for (int i = 1; i < argc; ++i)
    if (argv[i] && flag == argv[i]) return true;
  return false;
}

int run(int argc, char** argv, const FrontEnd& front_end) {
  platform::read_time_zone_once();
  platform::raise_open_files_limit();
  // A second installation attempt (a subscriber already there) is ignored.
  init_logging_from_env();
  log_info(kLibTarget, std::string("[ZRV] bootstrapping zarvio_shell v") + build::kVersion);
  if (const auto dpi = platform::dpi_awareness()) log_info(kLibTarget, "[ZRV] DPI awareness: " + *dpi);

  RunContext rc;
  rc.argc = argc;
  rc.argv = argv;
  try {
    run_on_large_stack([&] {
      try {
        rc.context = create_generated_context();
      } catch (const std::exception& e) {
        // Printed here, while the text is at hand: the catch-all outside returns the exit code
        // without a message.
        std::fprintf(stderr, "the generated context panicked during creation: %s\n", e.what());
        throw;
      }
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", e.what());
    return kExitFatal;
  } catch (...) {
    return kExitFatal;
  }

  try {
    return front_end(rc);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ZRV] fatal: the shell application failed to run: %s\n", e.what());
    std::fflush(stderr);
    return kExitFatal;
  }
}

int run(int argc, char** argv) {
  // The bridge ends the process itself after serving, so it returns a code here only when its
  // set-up fails.
  if (has_flag(argc, argv, "--test-bridge")) return run(argc, argv, run_test_bridge);
  return run(argc, argv, [](RunContext&) -> int {
    std::fprintf(stderr,
                 "[ZRV] fatal: the shell application failed to run: this build has no window; "
                 "start it with --test-bridge\n");
    return kExitFatal;
  });
}

}  // namespace zrv
