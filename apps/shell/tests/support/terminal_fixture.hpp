#pragma once
// A computer in a temporary folder for terminal tests: the user's folders under it, a fake registry,
// a fake process list, live settings and a way to call commands through the dispatcher.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "settings/settings.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace zrv::test {

struct CallResult {
  bool ok = false;
  std::string json;
};

class TerminalMachine {
 public:
  TerminalMachine();

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path operator/(const std::string& rel) const { return tmp_ / rel; }
  // %APPDATA%\MetaQuotes\Terminal
  std::filesystem::path terminal_data_root() const { return appdata() / "MetaQuotes" / "Terminal"; }
  std::filesystem::path appdata() const { return tmp_ / "AppData/Roaming"; }
  std::filesystem::path program_files() const { return tmp_ / "Program Files"; }

  // An installation folder with the given executables ("terminal.exe", "terminal64.exe").
  std::filesystem::path make_install(const std::string& rel, bool exe32, bool exe64) const;
  // A data folder with the given MQL folder and an optional origin.txt.
  std::filesystem::path make_data(const std::filesystem::path& dir, const std::string& mql,
                                  const std::string& origin = {}) const;

  Settings settings() const;
  // A folder whose path is exactly `length` bytes long, nested in folders of at most 200 bytes: used to
  // make a probe folder inside it exceed the system's path length limit.
  std::filesystem::path make_deep_folder(const std::string& rel, std::size_t length) const;
  void set_settings(Settings s);
  CallResult call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

  FakePlatform fake;
  std::shared_ptr<AppState> state_;

 private:
  TempDir tmp_;
};

// The JSON text of one record as the list writer must produce it.
struct ExpectedTerminal {
  std::string id, platform, install_path;
  std::optional<std::string> data_dir;
  std::string source_of_data = "unresolved";
  int confidence = 0;
  std::string status = "data_dir_unresolved";
  std::optional<std::string> detail;
  std::optional<std::string> broker;
  bool portable = false;
  std::optional<std::uint32_t> last_login;
  std::string source;
  bool running = false;
  std::string json() const;
};

extern const char* const kUnresolvedDetail;

}  // namespace zrv::test
