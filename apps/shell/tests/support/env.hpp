#pragma once
// Environment variables for tests, set so that both the C library (getenv) and the system's own calls
// (GetEnvironmentVariableW, child processes) see them.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zrv::test {

// Sets `name` to the UTF-8 `value` in this process's environment.
void set_env(const std::string& name, const std::string& value);
// Sets `name` to a path in its native form (no conversion through a code page on Windows).
void set_env_path(const std::string& name, const std::filesystem::path& value);
void unset_env(const std::string& name);
// The UTF-8 value of `name`; nothing when it is unset.
std::optional<std::string> get_env(const std::string& name);

// Sets (or unsets, with nullopt) variables for one scope and gives each its old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zrv::test
