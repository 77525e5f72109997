#include "support/child_process.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <csignal>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zrv::test {

std::string shell_executable() { return ZRV_SHELL_EXE; }

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int inp[2], outp[2];
  if (pipe(inp) != 0 || pipe(outp) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv;
  }
  for (auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<char*> envp, args;
  std::vector<std::string> env_store;
  for (auto& [k, v] : vars) env_store.push_back(v);
  for (auto& v : env_store) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_addclose(&fa, inp[1]);
  posix_spawn_file_actions_addclose(&fa, outp[0]);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(inp[0]);
  close(outp[1]);
  in_ = inp[1];
  out_ = outp[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  int inp[2], outp[2];
  if (pipe(inp) != 0 || pipe(outp) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    dup2(inp[0], 0);
    dup2(outp[1], 1);
    dup2(outp[1], 2);
    for (int fd : {inp[0], inp[1], outp[0], outp[1]}) close(fd);
    int rc = 125;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "child failed\n");
    }
    std::fflush(nullptr);
    _exit(rc);
  }
  close(inp[0]);
  close(outp[1]);
  in_ = inp[1];
  out_ = outp[0];
}

ChildProcess::~ChildProcess() {
  if (in_ >= 0) close(in_);
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool ChildProcess::read_line(std::string& line, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    auto n = read(out_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::read_rest(int timeout_ms) {
  std::string all, line;
  while (read_line(line, timeout_ms)) all += line + "\n";
  all += buf_;
  buf_.clear();
  return all;
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::signal(int sig) { kill(pid_, sig); }

int ChildProcess::wait(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace zrv::test
