#pragma once
// A child process with pipes on its standard input and output, for tests that run the real program or
// a scenario that must end the way a killed program ends.
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace zrv::test {

class ChildProcess {
 public:
  // argv[0] is the program; `env` entries "NAME=value" are added to (or replace) the environment.
  // On Windows the child's standard error goes into the same pipe as its output.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
#ifndef _WIN32
  // Runs `body` in a forked copy of this process and ends it with the body's return value, without
  // running this process's exit handlers; the child's standard output and error are read here. The
  // body runs on the calling thread alone, so it must not wait for locks other threads may hold.
  // Windows has no fork: a test runs its child's part in the test program again (rerun_this_test).
  explicit ChildProcess(const std::function<int()>& body);
#endif
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of standard output (without the newline); false at end of output or after `timeout_ms`.
  bool read_line(std::string& line, int timeout_ms = 20000);
  // Everything the child writes until it closes its output (or the time-out).
  std::string read_rest(int timeout_ms = 20000);
  void close_stdin();
  // POSIX: sends the signal. Windows, which cannot signal another process: terminates the child with
  // the exit code 128 + sig, so that wait() reports the same either way.
  void signal(int sig);
  // Ends the child at once, as SIGKILL does; wait() then gives kKilledStatus.
  void kill();
  // Waits for the exit; the exit code, 128 + signal, or -1 after the time-out.
  int wait(int timeout_ms = 20000);

 private:
  bool fill(int timeout_ms);  // appends more output to buf_; false at its end or after the time-out

  std::string buf_;
  bool reaped_ = false;
  int status_ = 0;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLEs, kept out of this header with <windows.h>
  void* in_ = nullptr;
  void* out_ = nullptr;
#else
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
#endif
};

// What wait() gives for a child ended by kill(): 128 + SIGKILL, as a shell reports it.
inline constexpr int kKilledStatus = 128 + 9;

// The environment variable that names the role of a re-run test program.
inline constexpr const char* kChildRoleVariable = "ZRV_TEST_CHILD_ROLE";

// This test program again, running the current test alone with `role` in its environment (and the
// variables `env`, "NAME=value"), for a scenario that must run in a process of its own: the test asks
// child_role() first and plays the child's part when it is set.
ChildProcess rerun_this_test(const std::string& role, std::vector<std::string> env = {});
// The role this test program was started with by rerun_this_test; empty in the test program itself.
std::string child_role();

// Reads the child's lines until one holds `needle` (true), appending every line read to `seen`; false at
// the end of its output or when no line comes for `timeout_ms`.
bool read_until_line(ChildProcess& p, const std::string& needle, std::string& seen, int timeout_ms = 60000);

// The path of the program under test.
std::string shell_executable();

}  // namespace zrv::test
