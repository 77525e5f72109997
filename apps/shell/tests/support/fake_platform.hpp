#pragma once
// Fakes of the platform services for tests: a registry filled with keys and values, a fixed process
// list that records start requests, a recording opener and an environment of its own.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace zrv::test {

class FakeRegistry : public platform::Registry {
 public:
  // Creates the key (and its parents' sub-key entries) when missing.
  void add_key(platform::RegistryHive hive, const std::string& key);
  void set_text(platform::RegistryHive hive, const std::string& key, const std::string& name, const std::string& value);
  void set_value(platform::RegistryHive hive, const std::string& key, const std::string& name,
                 platform::RegistryValue v);
  void set_dword(platform::RegistryHive hive, const std::string& key, const std::string& name, std::uint32_t v);

  std::optional<std::vector<std::string>> subkeys(platform::RegistryHive hive, std::string_view key) const override;
  std::optional<platform::RegistryValue> value(platform::RegistryHive hive, std::string_view key,
                                               std::string_view name) const override;

 private:
  struct Key {
    std::vector<std::string> children;  // in insertion order
    std::map<std::string, platform::RegistryValue> values;
  };
  static std::string lower(std::string_view s);
  std::map<std::pair<int, std::string>, Key> keys_;  // by (hive, lower-cased path)
};

class FakeProcesses : public platform::Processes {
 public:
  std::vector<platform::ProcessEntry> entries;
  // When set, start() fails with this error.
  std::optional<std::error_code> start_error;
  // When set, asked at each start: an error it gives makes that start fail with it.
  std::function<std::optional<std::error_code>(const platform::ProcessStart&)> refuse;
  int exit_code = 0;

  std::vector<platform::ProcessEntry> list() const override { return entries; }
  std::optional<int> start(const platform::ProcessStart& request) override;
  std::vector<platform::ProcessStart> started() const;

 private:
  mutable std::mutex mu_;
  std::vector<platform::ProcessStart> started_;
};

class RecordingOpener : public platform::Opener {
 public:
  std::optional<std::error_code> error;
  void open_folder(const std::filesystem::path& path) override;
  void open_item(const std::string& path_or_url) override;
  void reveal_file(const std::filesystem::path& file) override;
  std::vector<std::string> opened() const;
  // Files shown selected in their folder.
  std::vector<std::string> revealed() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
};

// Launch at log-in kept in memory; each operation can be made to fail with a text.
class FakeAutostart : public platform::Autostart {
 public:
  bool enabled = false;
  std::optional<std::string> query_error, enable_error, disable_error;
  bool is_enabled() override;
  void enable() override;
  void disable() override;
};

// Variables in insertion order; known folders follow the portable rule (from the variables).
class FakeEnvironment : public platform::Environment {
 public:
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> all() const override { return vars_; }
  std::optional<std::filesystem::path> known_folder(platform::KnownFolder folder) const override;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// A machine identity set by the test (nothing = missing).
class FakeMachineIdentity : public platform::MachineIdentity {
 public:
  std::optional<std::string> guid;
  std::optional<std::string> machine_guid() const override { return guid; }
};

struct FakePlatform {
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeMachineIdentity> machine = std::make_shared<FakeMachineIdentity>();
  // The real protection of this system when the test sets it (e.g. a user key in a temporary folder).
  std::shared_ptr<platform::DataProtection> data_protection;
  std::shared_ptr<platform::SystemServices> platform() const;
};

}  // namespace zrv::test
