/*
 * Starts a child process with pipes on its standard input and output, reads its text line by line
 * and reports how it ended. Windows and POSIX each have their own constructors, fill, signal and
 * wait; read_line, read_rest and kill are shared and build on them. Output goes from the pipe
 * through fill into buf_, and read_line cuts lines from there, so text that arrived early waits
 * for the next call. wait records the exit once in reaped_ and status_, and the destructor kills a
 * child that was not yet waited for.
 */
#include "support/child_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/env.hpp"
#include "util/text.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <cwctype>
#include <memory>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace zrv::test {

std::string shell_executable() { return ZRV_SHELL_EXE; }

bool read_until_line(ChildProcess& p, const std::string& needle, std::string& seen, int timeout_ms) {
  std::string line;
  while (p.read_line(line, timeout_ms)) {
    seen += line + "\n";
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

#ifdef _WIN32
namespace {

std::wstring wide(std::string_view utf8) {
  // wchar_t is 16 bits wide on Windows, so each UTF-16 unit is copied across unchanged.
  const std::u16string u = text::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// Windows compares variable names without case and wants the block sorted that way.
struct NoCaseLess {
  // As the map's order this also makes `Path` and `PATH` one key, so an override replaces the
  // inherited entry whatever its case.
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

// This process's environment with `env` laid over it, as a CreateProcessW environment block.
std::wstring environment_block(const std::vector<std::string>& env) {
  // The key is the name alone, while the value keeps the whole "NAME=value" text that goes into
  // the block.
  std::map<std::wstring, std::wstring, NoCaseLess> vars;
  if (LPWCH block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-ended strings, and an empty string marks its end.
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      const std::wstring kv(e);
      // The per-drive current folders ("=C:=C:\\...") start with '=': the name runs to the next one.
      const auto eq = kv.find(L'=', 1);
      // For "=C:=C:\dir" the search from index 1 finds the '=' at index 3, so the key is "=C:"; a
      // search from 0 would give every such entry an empty name.
      vars[kv.substr(0, eq)] = kv;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& kv : env) {
    const std::wstring w = wide(kv);
    vars[w.substr(0, w.find(L'='))] = w;
  }
  std::wstring out;
  for (const auto& [name, kv] : vars) {
    out += kv;
    out += L'\0';
  }
  // This second NUL after the last entry ends the block.
  out += L'\0';
  return out;
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

[[noreturn]] void fail(const std::string& what) {
  // The error code must be read before another Windows call can replace it, so this is called
  // right after the failure.
  throw std::runtime_error(what + " failed: Windows error " + std::to_string(GetLastError()));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inheritable, 0)) fail("CreatePipe");
  // These owners close the pipe ends if a later step throws. On success the child's two ends are
  // still closed on return; otherwise our own copy of the write end would keep the output from
  // ever ending.
  Handle child_in(in_read), parent_in(in_write);
  if (!CreatePipe(&out_read, &out_write, &inheritable, 0)) fail("CreatePipe");
  Handle parent_out(out_read), child_out(out_write);
  // Only the child's ends are inherited, and only by this child: another child started meanwhile must
  // not hold our pipes open (its output would never end).
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  // The attribute list keeps a pointer to this array, so it must live until CreateProcessW has
  // returned.
  HANDLE inherited[] = {in_read, out_write};
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) fail("InitializeProcThreadAttributeList");
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT below, is what
  // makes Windows look at lpAttributeList.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read;
  si.StartupInfo.hStdOutput = out_write;
  si.StartupInfo.hStdError = out_write;
  si.lpAttributeList = list;
  // Quoted as the program quotes the processes it starts.
  std::wstring cmd;
  if (!argv.empty()) {
    platform::ProcessStart start;
    start.program = text::path_from_text(argv[0]);
    start.arguments.assign(argv.begin() + 1, argv.end());
    cmd = platform::windows_command_line(start);
  }
  std::wstring block = environment_block(env);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer.
  // Inheritance must be on (TRUE) for the handle list to work.
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                                 block.data(), nullptr, &si.StartupInfo, &pi);
  // Saved because the clean-up call that follows may change the last error, which fail reports.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!ok) {
    SetLastError(error);
    fail("starting " + (argv.empty() ? std::string() : argv[0]));
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  // From here the members own our pipe ends and the destructor closes them.
  in_ = parent_in.release();
  out_ = parent_out.release();
}

ChildProcess::~ChildProcess() {
  // A child that reads its input to the end sees that end first; one not yet waited for is then
  // terminated.
  close_stdin();
  if (!reaped_ && process_) {
    TerminateProcess(process_, kKilledStatus);
    WaitForSingleObject(process_, 10000);
  }
  if (process_) CloseHandle(process_);
  if (out_) CloseHandle(out_);
}

// Anonymous pipes have no overlapped reads: the pipe is looked into until it holds something.
bool ChildProcess::fill(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    DWORD available = 0;
    // Peeking also fails once the child's end is closed and the pipe is empty, which is the end of
    // output.
    if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) return false;  // closed
    if (available > 0) {
      char tmp[4096];
      DWORD n = 0;
      // Asking for no more than is available keeps ReadFile from blocking past the deadline.
      if (!ReadFile(out_, tmp, std::min<DWORD>(available, sizeof tmp), &n, nullptr) || n == 0) return false;
      buf_.append(tmp, n);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::close_stdin() {
  if (in_) CloseHandle(in_);
  in_ = nullptr;
}

void ChildProcess::signal(int sig) { TerminateProcess(process_, 128 + sig); }

int ChildProcess::wait(int timeout_ms) {
  if (!reaped_) {
    // On a time-out nothing is recorded, so wait can be called again; after the exit it keeps
    // giving the stored status.
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    reaped_ = true;
  }
  return status_;
}

#else

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int inp[2], outp[2];
  if (pipe(inp) != 0 || pipe(outp) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv;
  }
  // Later entries overwrite earlier ones of the same name, so `env` wins over the inherited
  // environment.
  for (auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<char*> envp, args;
  std::vector<std::string> env_store;
  // All strings are stored before the first pointer is taken, since a growing vector would move
  // them and leave the pointers dangling.
  for (auto& [k, v] : vars) env_store.push_back(v);
  for (auto& v : env_store) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  // The child must not keep our ends: holding the write end of its own input, it would never see
  // that input end.
  posix_spawn_file_actions_addclose(&fa, inp[1]);
  posix_spawn_file_actions_addclose(&fa, outp[0]);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(inp[0]);
  // Without this the parent would itself hold the output pipe open and never read its end.
  close(outp[1]);
  in_ = inp[1];
  out_ = outp[0];
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  int inp[2], outp[2];
  if (pipe(inp) != 0 || pipe(outp) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    dup2(inp[0], 0);
    dup2(outp[1], 1);
    dup2(outp[1], 2);
    for (int fd : {inp[0], inp[1], outp[0], outp[1]}) close(fd);
    // This status stands when the body throws; the reason goes to standard error, which the parent
    // reads from the same pipe.
    int rc = 125;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "child failed\n");
    }
    // _exit skips the exit handlers and does not flush the C streams, so the body's output is
    // flushed by hand.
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
  // Once a child has been waited for, its pid may belong to another process, so only an unreaped
  // one is killed. The waitpid keeps it from staying behind as a zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool ChildProcess::fill(int timeout_ms) {
  pollfd p{out_, POLLIN, 0};
  // 0 means the time ran out and a negative value an error. Below, a read of 0 bytes is the end of
  // output.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[4096];
  auto n = read(out_, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

int ChildProcess::wait(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    int st = 0;
    // waitpid has no time-out of its own, so it is asked without blocking every 10 ms.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by signal 9 gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

#endif

bool ChildProcess::read_line(std::string& line, int timeout_ms) {
  // The deadline covers the whole line, however many reads it takes to arrive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
#ifdef _WIN32
      // Programs write their text-mode output with CRLF line ends there.
      if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An unfinished line stays in buf_, where the next read_line or read_rest finds it.
    if (left.count() <= 0) return false;
    if (!fill(static_cast<int>(left.count()))) return false;
  }
}

std::string ChildProcess::read_rest(int timeout_ms) {
  std::string all, line;
  while (read_line(line, timeout_ms)) all += line + "\n";
  // Adds a last line that has no newline. The time-out applies to each line anew, not to the whole
  // text.
  all += buf_;
  buf_.clear();
  return all;
}

// 137 - 128 = 9, the number of SIGKILL; on Windows signal adds the 128 back for the exit code.
void ChildProcess::kill() { signal(kKilledStatus - 128); }

ChildProcess rerun_this_test(const std::string& role, std::vector<std::string> env) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter below needs the running test's names, and there are none outside a test.
  if (!test) throw std::logic_error("rerun_this_test outside a test");
  const auto program = platform::current_executable();
  if (!program) throw std::runtime_error("this test program's path is unknown");
  // Added last, so it wins over an entry of the same name in the caller's list.
  env.push_back(std::string(kChildRoleVariable) + "=" + role);
  // ChildProcess cannot be copied; the returned object is built directly in the caller's variable.
  return ChildProcess(
      {text::path_text(*program), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      std::move(env));
}

std::string child_role() { return get_env(kChildRoleVariable).value_or(""); }

}  // namespace zrv::test
