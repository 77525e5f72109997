// Discovery over 50 synthetic terminals: 25 MT4 and 25 MT5 installations under Program Files, each with
// its data folder and origin.txt under %APPDATA%\MetaQuotes\Terminal, half of them in the registry,
// five running, plus custom paths and overrides.
#include <benchmark/benchmark.h>

#include "sniffer/data_dir.hpp"
#include "sniffer/discovery.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zrv;

namespace {

// Lays out a machine of 50 fake installations in a temporary folder; the benchmark then runs
// discovery over it through the fake platform. The constructor writes the folders and fills the
// fake environment, registry and process list, as well as the custom paths and overrides passed to
// discovery.
struct Machine {
  test::TempDir tmp;
  test::FakePlatform fake;
  std::vector<std::string> custom;
  std::vector<TerminalDataDirOverride> overrides;

  Machine() {
    fs::path appdata = tmp / "AppData/Roaming";
    fs::path pf = tmp / "Program Files";
    fake.env->set("APPDATA", appdata.string());
    fake.env->set("ProgramFiles", pf.string());
    fake.env->set("USERPROFILE", (tmp / "User").string());
    fs::create_directories(tmp / "User/Desktop");
    for (int i = 0; i < 50; ++i) {
      const bool mt5 = i % 2 == 1;
      fs::path inst = pf / ("Broker " + std::to_string(i)) / (mt5 ? "MetaTrader 5" : "MetaTrader 4");
      fs::create_directories(inst);
      test::write_file(inst / (mt5 ? "terminal64.exe" : "terminal.exe"), "MZ");
      // 32 hex digits and the terminating NUL; i = 49 gives thirty zeros and "32", so each
      // installation gets its own data folder.
      char name[33];
      std::snprintf(name, sizeof name, "%032X", i + 1);
      fs::path data = appdata / "MetaQuotes/Terminal" / name;
      fs::create_directories(data / (mt5 ? "MQL5" : "MQL4"));
      test::write_file(data / "origin.txt", "Broker " + std::to_string(i) + "\r\n" + inst.string());
      // Even i are the MT4 installations, so no MT5 one has a registry key.
      if (i % 2 == 0) {
        const std::string key = std::string("Software\\MetaQuotes\\Terminal\\") + name;
        fake.registry->set_text(platform::RegistryHive::CurrentUser, key, "Path", inst.string());
        fake.registry->set_dword(platform::RegistryHive::CurrentUser, key, "LastLogin", 1000u + i);
      }
      // Multiples of 10 are even, hence MT4, which is why "terminal.exe" fits.
      if (i % 10 == 0) fake.processes->entries.push_back({static_cast<std::uint32_t>(i), inst / "terminal.exe", {}});
      // These repeat installations made above: i = 0 is in the registry, running, custom and
      // overridden, yet must count once.
      if (i % 7 == 0) custom.push_back(inst.string());
      if (i % 9 == 0) overrides.push_back({inst.string(), data.string()});
    }
  }
};

void BM_DiscoverFiftyTerminals(benchmark::State& state) {
  // Built before the loop, so writing the tree is not timed.
  Machine m;
  auto platform = m.fake.platform();
  std::size_t found = 0;
  for (auto _ : state) {
    auto list = discover_terminals(*platform, m.custom, m.overrides);
    found = list.size();
    benchmark::DoNotOptimize(list);
  }
  // Checks the last iteration's count; a missed or doubled terminal turns the run into an error.
  if (found != 50) state.SkipWithError("expected 50 terminals");
  state.counters["terminals"] = static_cast<double>(found);
}
BENCHMARK(BM_DiscoverFiftyTerminals)->Unit(benchmark::kMillisecond);

}  // namespace
