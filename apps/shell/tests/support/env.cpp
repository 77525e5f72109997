/*
 * Reads and changes the running process's environment, with one implementation for Windows and one
 * for POSIX. ScopedEnv is built on the same four functions: its set() notes a variable's state
 * before changing it, and its destructor puts that state back. The environment belongs to the
 * whole process, so a change is seen by other threads too until it is undone.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "util/text.hpp"
#endif

namespace zrv::test {

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& utf8) {
  // wchar_t is 16 bits wide on Windows, so each UTF-16 unit is copied as it is and surrogate pairs
  // stay intact.
  const std::u16string u = text::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

}  // namespace

// The C run-time keeps a copy of the environment apart from the system's: _wputenv_s updates both
// (and the narrow copy getenv reads), but it cannot hold an empty value, which the system can.
void set_env(const std::string& name, const std::string& value) {
  const std::wstring n = wide(name), v = wide(value);
  if (!v.empty() && _wputenv_s(n.c_str(), v.c_str()) != 0) throw std::runtime_error("cannot set " + name);
  if (!SetEnvironmentVariableW(n.c_str(), v.c_str())) throw std::runtime_error("cannot set " + name);
}

void set_env_path(const std::string& name, const std::filesystem::path& value) {
  const std::wstring n = wide(name);
  if (!value.empty() && _wputenv_s(n.c_str(), value.c_str()) != 0) throw std::runtime_error("cannot set " + name);
  if (!SetEnvironmentVariableW(n.c_str(), value.c_str())) throw std::runtime_error("cannot set " + name);
}

void unset_env(const std::string& name) {
  // An empty value makes _wputenv_s remove the variable from the C run-time's copy, and a null
  // value removes it from the system's. Both results are ignored, so unsetting an absent variable
  // is no error.
  const std::wstring n = wide(name);
  _wputenv_s(n.c_str(), L"");
  SetEnvironmentVariableW(n.c_str(), nullptr);
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring n = wide(name);
  // The first call returns the size with the terminating null, the second the length without it:
  // for "abc" 4, then 3. The string is therefore built from the second number.
  DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(size);
  size = GetEnvironmentVariableW(n.c_str(), buf.data(), size);
  return text::utf16_to_utf8_lossy(std::u16string(buf.begin(), buf.begin() + size));
}
#else
void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw std::runtime_error("cannot set " + name);
}

void set_env_path(const std::string& name, const std::filesystem::path& value) { set_env(name, value.native()); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}
#endif

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  // Only the first change of a name is saved. With A=1, set(A, 2) and then set(A, 3) still restore
  // 1. A saved nullopt means the variable was unset, so presence is tested with count().
  if (!saved_.count(name)) saved_[name] = get_env(name);
  if (value) set_env(name, *value);
  else unset_env(name);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) set_env(name, *value);
    else unset_env(name);
  }
}

}  // namespace zrv::test
