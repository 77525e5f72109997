// The catalogue's way through the back end at two sizes side by side: the demo catalogue grown to 2,000
// and to 20,000 items (about 4.7 and 47 MB, as the page-scale bench's world serves them), signed and
// served by the local maker-service double, each figure at both sizes with its ratio:
//  - a cached unchanged zrv_get_manifest (the call the page makes most: the catalogue is fresh, nothing
//    is asked of the service, the reply is the text kept for this document);
//  - a forced refresh that the service answers with a new document (download, signature check, parse,
//    manifest.json written, the reply made);
//  - a forced refresh that the service answers with 304 (the kept reply again).
// The reply is taken as the page's channel takes it, shared pieces included, but not sent anywhere.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "commands/command_args.hpp"
#include "commands/store/catalogue_commands.hpp"
#include "settings/settings.hpp"
#include "support/app_state_fixture.hpp"
#include "support/demo_world.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;

namespace {

constexpr int kSizes[] = {2000, 20000};

struct World {
  test::TempDir tmp;
  test::MakerService maker;
  test::CatalogueRoutes cat{maker};
  std::shared_ptr<AppState> state;
  std::string body;
  int version = 0;

  explicit World(int items) {
    maker.start();
    body = test::grown_catalogue_json(test::DemoCatalogue(maker.base_url()), items);
    new_version();
    Settings s;
    s.advanced.manifest_endpoint = cat.endpoint();
    state = test::make_app_state(tmp.path(), s);
    state->http_client = test::test_http_client();
    state->signing_public_key = test::test_signing_public_key_b64();
  }
  // The same document under a new version tag: the next request downloads it whole.
  void new_version() { cat.set_manifest(body, "v" + std::to_string(++version)); }

  // One call as the page makes it; gives the reply's size.
  std::size_t get_manifest(bool force) {
    const nlohmann::json args = {{"forceRefresh", force}};
    const ArgReader reader("zrv_get_manifest", args);
    std::string text = zrv_get_manifest(*state, reader);
    if (auto shared = reader.take_shared_reply()) return shared->size();
    return text.size();
  }
};

World& world(int items) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& w = worlds[items];
  if (!w) w = std::make_unique<World>(items);
  return *w;
}

void BM_CachedManifest(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  w.get_manifest(true);
  // manifest.json just written is compared by content for two seconds (its times cannot tell a rewrite
  // within the same clock tick apart); this is the steady state after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::size_t bytes = 0;
  for (auto _ : st) bytes = w.get_manifest(false);
  st.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ForcedRefreshNewDocument(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    w.new_version();
    st.ResumeTiming();
    bytes = w.get_manifest(true);
  }
  st.counters["body_MB"] = static_cast<double>(w.body.size()) / 1e6;
  st.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ForcedRefresh304(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  w.get_manifest(true);
  for (auto _ : st) benchmark::DoNotOptimize(w.get_manifest(true));
}

// The usual table, then each figure at both sizes with the ratio of the larger to the smaller.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      const std::size_t slash = name.find('/');
      times_[name.substr(0, slash)][std::stoi(name.substr(slash + 1))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-30s %12s %12s %7s\n", "figure (ms)", "2,000 items", "20,000 items", "ratio");
    for (const auto& [name, by_size] : times_) {
      const auto small = by_size.find(kSizes[0]), large = by_size.find(kSizes[1]);
      if (small == by_size.end() || large == by_size.end()) continue;
      std::printf("%-30s %12.2f %12.2f %6.1fx\n", name.c_str(), small->second, large->second,
                  large->second / small->second);
    }
  }

 private:
  std::map<std::string, std::map<int, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int n : kSizes) {
    benchmark::RegisterBenchmark("BM_CachedManifest", BM_CachedManifest)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ForcedRefreshNewDocument", BM_ForcedRefreshNewDocument)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(n > 5000 ? 5 : 20);
    benchmark::RegisterBenchmark("BM_ForcedRefresh304", BM_ForcedRefresh304)->Arg(n)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
