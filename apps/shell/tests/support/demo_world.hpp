#pragma once
// The demo world: what the maker's web service serves to someone looking at the program on a computer
// that cannot reach the real service (a catalogue made for people to look at, with real packages,
// pictures, terminal setup programs, announcements, an account, self-update metadata and telemetry),
// and a sample computer with four MetaTrader terminals and their data folders.
//
//   MakerService maker({.port = 47613}); maker.start();
//   DemoService demo(maker);                                 // every route, signed with the test key
//   DemoComputer pc = make_demo_computer(root, demo.catalogue());
//
// Everything is made deterministically: the same build serves the same bytes after a restart, so a
// catalogue the program cached stays valid.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/catalogue.hpp"
#include "support/maker_service.hpp"

namespace zrv::test {

// Where the service's routes live below the host (the manifest is <prefix>/manifest).
inline constexpr std::string_view kDemoServicePrefix = "/wp-json/kelvra-toolbox/v1";
inline constexpr std::string_view kDemoUsername = "demo";
inline constexpr std::string_view kDemoPassword = "kelvra-demo";
// The item installed on the sample computer in an older version than the catalogue's.
inline constexpr std::string_view kDemoPendingItem = "kv-trend-ribbon";
inline constexpr std::string_view kDemoPendingOldVersion = "1.3.0";
// The program version the self-update metadata offers.
inline constexpr std::string_view kDemoSelfUpdateVersion = "1.0.7";

// "1.4.2" -> 10402.
std::uint32_t demo_version_code(std::string_view version);

// The catalogue and every file the service hands out, for one service address.
class DemoCatalogue {
 public:
  // `base_url`: "https://127.0.0.1:PORT", without a trailing "/".
  explicit DemoCatalogue(std::string base_url);

  const Manifest& manifest() const { return manifest_; }
  const std::string& manifest_json() const { return manifest_json_; }
  const std::string& base_url() const { return base_; }
  // Served files by path ("/files/packages/...", "/img/..."), with their content types.
  struct File {
    std::string bytes;
    std::string content_type;
  };
  const std::map<std::string, File>& files() const { return files_; }
  // The package archive of an item for a platform at a version (any version the item's history names).
  std::string package_zip(std::string_view item_id, Platform platform, std::string_view version) const;
  // The path below the host where that archive is served.
  static std::string package_path(std::string_view item_id, Platform platform, std::string_view version);

 private:
  std::string base_;
  Manifest manifest_;
  std::string manifest_json_;
  std::map<std::string, File> files_;
};

// The demo catalogue grown to `items` entries, in the compact form: the demo's own items first, then
// copies of them under new ids with their own names, descriptions (about 1 KB of Markdown), tags,
// ratings and dates; 2,000 items make about 4.7 MB, 20,000 about 47 MB.
std::string grown_catalogue_json(const DemoCatalogue& demo, int items);

// Installs every route of the demo service on a running double and keeps their state.
class DemoService {
 public:
  explicit DemoService(MakerService& running_maker);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  const DemoCatalogue& catalogue() const { return *catalogue_; }
  std::string endpoint() const;  // the manifest address
  // Telemetry events received so far (every batch's events, in arrival order).
  std::size_t telemetry_events() const;

 private:
  struct State;
  MakerService& maker_;
  std::unique_ptr<DemoCatalogue> catalogue_;
  std::shared_ptr<State> state_;
};

// One terminal of the sample computer.
struct DemoTerminal {
  std::string key;       // "mt4-ready", "mt4-portable", "mt5-hashed", "mt5-logs"
  std::string platform;  // "MT4" | "MT5"
  std::filesystem::path install_path;
  std::filesystem::path data_dir;
  bool portable = false;     // keeps its data in its installation folder
  bool hashed_only = false;  // its data folder is found only by the name hashed from its path
  bool log_errors = false;   // its logs hold lines the built-in log patterns know
  std::string id = {};       // the id discovery gives it
};

struct DemoComputer {
  std::filesystem::path root;
  // The known-folder variables that point the program at this computer, in a fixed order.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path data_dir;  // the program's data folder (…/Zarvio)
  std::vector<DemoTerminal> terminals;
  std::string pending_terminal_key;  // where the older version of kDemoPendingItem is deployed
};

// Where the sample computer's folders go.
enum class DemoLayout {
  // Everything under the root, with the known-folder variables of the process set to point there (and
  // listed in DemoComputer::env for the program to be started with).
  UnderRoot,
  // The system's own known folders (Program Files, the user's AppData, the program's data folder), as a
  // Windows computer has them; only the installations outside Program Files go under the root. The
  // environment is left alone.
  SystemFolders,
};

// Lays the sample computer out (folders created when missing): four terminals with their data folders
// and logs, and the older version of the pending item deployed into the ready MT4 terminal by the
// program's own deployment code (files, backup, library.json).
DemoComputer make_demo_computer(const std::filesystem::path& root, const DemoCatalogue& catalogue,
                                DemoLayout layout = DemoLayout::UnderRoot);
// The computer as one JSON object (keys in camelCase).
std::string demo_computer_json(const DemoComputer& pc);

// A PNG picture of a price chart, made from a seed (the same seed gives the same bytes).
std::string demo_chart_png(int width, int height, std::uint32_t seed);

}  // namespace zrv::test
