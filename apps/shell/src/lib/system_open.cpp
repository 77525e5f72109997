/*
 * Starts the system's opener, ShellExecuteW on Windows and xdg-open elsewhere, and reports whether
 * it started, not whether the target was shown.
 */
#include "lib/system_open.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <string>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
extern char** environ;
#endif

namespace zrv {

bool open_with_system(const std::string& target) {
#ifdef _WIN32
  // The first call only measures. Length -1 counts the terminating null too, so "abc" gives 4.
  int n = MultiByteToWideChar(CP_UTF8, 0, target.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, target.c_str(), -1, w.data(), n);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value above 32 on success.
  return rc > 32;
#else
  std::string program = "xdg-open";
  std::string arg = target;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  // Reap the helper without holding up the caller.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
#endif
}

}  // namespace zrv
