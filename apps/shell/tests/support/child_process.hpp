#pragma once
// A child process with pipes on its standard input and output, for tests that run the real program or
// a scenario that must end the way a killed program ends.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zrv::test {

class ChildProcess {
 public:
  // argv[0] is the program; `env` entries "NAME=value" are added to (or replace) the environment.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  // Runs `body` in a forked copy of this process and ends it with the body's return value, without
  // running this process's exit handlers; the child's standard output and error are read here. The
  // body runs on the calling thread alone, so it must not wait for locks other threads may hold.
  explicit ChildProcess(const std::function<int()>& body);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of standard output (without the newline); false at end of output or after `timeout_ms`.
  bool read_line(std::string& line, int timeout_ms = 20000);
  // Everything the child writes until it closes its output (or the time-out).
  std::string read_rest(int timeout_ms = 20000);
  void close_stdin();
  void signal(int sig);
  // Waits for the exit; the exit code, 128 + signal, or -1 after the time-out.
  int wait(int timeout_ms = 20000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  bool reaped_ = false;
  int status_ = 0;
};

// The path of the program under test.
std::string shell_executable();

}  // namespace zrv::test
