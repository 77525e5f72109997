/*
 * Keeps in memory what the program would otherwise read from or do to the system, so a test can
 * prepare the answers and inspect the requests. Registry keys and variables are filled in by the
 * test and looked up by the overrides, while process starts and opened items are recorded under a
 * mutex. Failures are chosen through public fields that are checked before anything is recorded or
 * changed. FakePlatform::platform() hands the fakes to the program as one set of services.
 */
#include "support/fake_platform.hpp"

namespace zrv::test {

// Folds ASCII letters only; the bytes of multi-byte UTF-8 characters pass through unchanged, so
// names differing in the case of other letters stay distinct.
std::string FakeRegistry::lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void FakeRegistry::add_key(platform::RegistryHive hive, const std::string& key) {
  const int h = static_cast<int>(hive);
  // Stopping at a known key keeps it from being listed twice under its parent, and the spelling
  // first used is the one subkeys() reports.
  if (keys_.count({h, lower(key)})) return;
  keys_[{h, lower(key)}];
  auto slash = key.rfind('\\');
  if (slash == std::string::npos) return;
  const std::string parent = key.substr(0, slash);
  // The parent must exist before the child is listed in it. Adding "A\B\C" creates all three keys,
  // lists "C" under "A\B" and "B" under "A"; "A" has no parent and is listed nowhere.
  add_key(hive, parent);
  keys_[{h, lower(parent)}].children.push_back(key.substr(slash + 1));
}

void FakeRegistry::set_value(platform::RegistryHive hive, const std::string& key, const std::string& name,
                             platform::RegistryValue v) {
  add_key(hive, key);
  keys_[{static_cast<int>(hive), lower(key)}].values[lower(name)] = std::move(v);
}

void FakeRegistry::set_text(platform::RegistryHive hive, const std::string& key, const std::string& name,
                            const std::string& value) {
  set_value(hive, key, name, platform::registry_text_value(value));
}

void FakeRegistry::set_dword(platform::RegistryHive hive, const std::string& key, const std::string& name,
                             std::uint32_t v) {
  platform::RegistryValue rv;
  rv.type = platform::kRegDword;
  // A DWORD is stored with its lowest byte first: 259 becomes 3, 1, 0, 0.
  rv.data = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
             static_cast<std::uint8_t>(v >> 24)};
  set_value(hive, key, name, rv);
}

std::optional<std::vector<std::string>> FakeRegistry::subkeys(platform::RegistryHive hive, std::string_view key) const {
  auto it = keys_.find({static_cast<int>(hive), lower(key)});
  // An unknown key gives nullopt, whereas a key without children gives an empty list.
  if (it == keys_.end()) return std::nullopt;
  return it->second.children;
}

std::optional<platform::RegistryValue> FakeRegistry::value(platform::RegistryHive hive, std::string_view key,
                                                           std::string_view name) const {
  auto it = keys_.find({static_cast<int>(hive), lower(key)});
  if (it == keys_.end()) return std::nullopt;
  auto v = it->second.values.find(lower(name));
  if (v == it->second.values.end()) return std::nullopt;
  return v->second;
}

std::optional<int> FakeProcesses::start(const platform::ProcessStart& request) {
  // Both failure checks come before the recording, so started() lists only the starts that
  // succeeded. refuse runs without the mutex held and may therefore call started() itself.
  if (start_error) throw std::system_error(*start_error);
  if (refuse)
    if (auto ec = refuse(request)) throw std::system_error(*ec);
  std::lock_guard lk(mu_);
  started_.push_back(request);
  // Only a caller that waits gets an exit code. The entries that list() returns are not touched by
  // a start.
  if (request.wait) return exit_code;
  return std::nullopt;
}

std::vector<platform::ProcessStart> FakeProcesses::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

// Folders go through open_item, so they share its error and appear in opened() in call order with
// the other items.
void RecordingOpener::open_folder(const std::filesystem::path& path) { open_item(path.string()); }

void RecordingOpener::open_item(const std::string& path_or_url) {
  if (error) throw std::system_error(*error);
  std::lock_guard lk(mu_);
  opened_.push_back(path_or_url);
}

void RecordingOpener::reveal_file(const std::filesystem::path& file) {
  if (error) throw std::system_error(*error);
  std::lock_guard lk(mu_);
  revealed_.push_back(file.string());
}

std::vector<std::string> RecordingOpener::revealed() const {
  std::lock_guard lk(mu_);
  return revealed_;
}

bool FakeAutostart::is_enabled() {
  if (query_error) throw platform::AutostartError(*query_error);
  return enabled;
}

// A failure throws before the flag changes, so enabled keeps its earlier state; disable() works
// the same way.
void FakeAutostart::enable() {
  if (enable_error) throw platform::AutostartError(*enable_error);
  enabled = true;
}

void FakeAutostart::disable() {
  if (disable_error) throw platform::AutostartError(*disable_error);
  enabled = false;
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

void FakeEnvironment::set(const std::string& name, const std::string& value) {
  // An existing variable is overwritten in place and keeps its position in all(). Names are
  // compared with their case, unlike the registry's.
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = value;
      return;
    }
  }
  vars_.emplace_back(name, value);
}

void FakeEnvironment::unset(const std::string& name) {
  std::erase_if(vars_, [&](const auto& kv) { return kv.first == name; });
}

std::optional<std::string> FakeEnvironment::get(std::string_view name) const {
  for (const auto& [n, v] : vars_)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<std::filesystem::path> FakeEnvironment::known_folder(platform::KnownFolder folder) const {
  return platform::known_folder_from_env(*this, folder);
}

std::shared_ptr<platform::SystemServices> FakePlatform::platform() const {
  // Each call builds a new set of services around the same fakes, so later changes to a fake reach
  // a program already using it, but replacing one of the pointers does not. data_protection stays
  // null unless the test sets it.
  auto p = std::make_shared<platform::SystemServices>();
  p->registry = registry;
  p->processes = processes;
  p->opener = opener;
  p->environment = env;
  p->autostart = autostart;
  p->machine = machine;
  p->data_protection = data_protection;
  return p;
}

}  // namespace zrv::test
