// The catalogue's way through the back end at two sizes side by side: the demo catalogue grown to 2,000
// and to 20,000 items (about 4.7 and 47 MB, as the page-scale bench's world serves them), signed and
// served by the local maker-service double, each figure at both sizes with its ratio:
//  - a cached unchanged zrv_get_manifest (the call the page makes most: the catalogue is fresh, nothing
//    is asked of the service, the reply is the text kept for this document);
//  - a forced refresh that the service answers with a new document (download, signature check, parse,
//    manifest.json written, the reply made);
//  - a forced refresh that the service answers with 304 (the kept reply again).
// The reply is taken as the page's channel takes it, shared pieces included, but not sent anywhere.
// After the table, the back end's memory over its first load at both sizes: a fresh process of this
// program (so that nothing the double or the other figures hold counts) loads the catalogue once from
// this process's double; its resident size before the load and its peak over it (VmRSS, VmHWM) give
// the peak above rest in bytes per catalogue byte; then it refreshes, downloading the whole document
// while it holds the one it loaded, and the peak over that is given above its size just before.
// ZRV_BENCH_CHILD_WRAPPER, when set, goes before the child's command line (`heaptrack -o <file>`
// profiles the loads alone).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "commands/command_args.hpp"
#include "commands/store/catalogue_commands.hpp"
#include "core/data_root.hpp"
#include "manifest/cache_file.hpp"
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

long minor_faults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The child's side: one first load from the double at `endpoint`, then a forced refresh that downloads
// the document again while the one loaded first is still held (manifest.json is removed first, so no
// version tag is sent and the whole document comes, as a new one would); prints "rest_kB peak_kB
// before_refresh_kB refresh_peak_kB".
int first_load_child(const std::string& endpoint) {
  test::TempDir tmp;
  Settings s;
  s.advanced.manifest_endpoint = endpoint;
  auto state = test::make_app_state(tmp.path(), s);
  state->http_client = test::test_http_client();
  state->signing_public_key = test::test_signing_public_key_b64();
  const long rest = status_kb("VmRSS");
  // The peak from here on (the start-up's own peak is no part of the load).
  std::ofstream("/proc/self/clear_refs") << "5";
  const nlohmann::json args = {{"forceRefresh", false}};
  const ArgReader reader("zrv_get_manifest", args);
  (void)zrv_get_manifest(*state, reader);
  const long peak = status_kb("VmHWM");

  std::error_code ec;
  std::filesystem::remove(manifest_cache_path(data_dir_of(*state)), ec);
  const long before_refresh = status_kb("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  const nlohmann::json refresh_args = {{"forceRefresh", true}};
  const ArgReader refresh("zrv_get_manifest", refresh_args);
  (void)zrv_get_manifest(*state, refresh);
  std::printf("%ld %ld %ld %ld\n", rest, peak, before_refresh, status_kb("VmHWM"));
  return 0;
}

struct FirstLoadMemory {
  double rest_mb = 0, peak_mb = 0, per_byte = 0;
  double before_refresh_mb = 0, refresh_peak_mb = 0, refresh_per_byte = 0;
};

// Runs the child against the double of the world of this size.
std::optional<FirstLoadMemory> first_load_memory(int items) {
  World& w = world(items);
  w.new_version();
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::nullopt;
  const char* wrapper = std::getenv("ZRV_BENCH_CHILD_WRAPPER");
  const std::string cmd =
      std::string(wrapper ? wrapper : "") + " '" + self + "' --first-load-child '" + w.cat.endpoint() + "'";
  FILE* child = ::popen(cmd.c_str(), "r");
  if (!child) return std::nullopt;
  long rest = -1, peak = -1, before = -1, refresh_peak = -1;
  const int got = std::fscanf(child, "%ld %ld %ld %ld", &rest, &peak, &before, &refresh_peak);
  if (::pclose(child) != 0 || got != 4 || rest < 0 || peak < 0 || before < 0 || refresh_peak < 0) return std::nullopt;
  const auto per_byte = [&](long above, long base) {
    return static_cast<double>(above - base) * 1024.0 / static_cast<double>(w.body.size());
  };
  return FirstLoadMemory{rest / 1024.0,   peak / 1024.0,         per_byte(peak, rest),
                         before / 1024.0, refresh_peak / 1024.0, per_byte(refresh_peak, before)};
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
  long faults = 0;
  for (auto _ : st) {
    st.PauseTiming();
    w.new_version();
    const long before = minor_faults();
    st.ResumeTiming();
    bytes = w.get_manifest(true);
    faults += minor_faults() - before;
  }
  st.counters["body_MB"] = static_cast<double>(w.body.size()) / 1e6;
  // Page faults of the whole process (the double's included), for each refresh.
  st.counters["faults"] = static_cast<double>(faults) / static_cast<double>(st.iterations());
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
    print_times();
    print_memory();
  }

 private:
  void print_times() const {
    std::printf("\n%-30s %12s %12s %7s\n", "figure (ms)", "2,000 items", "20,000 items", "ratio");
    for (const auto& [name, by_size] : times_) {
      const auto small = by_size.find(kSizes[0]), large = by_size.find(kSizes[1]);
      if (small == by_size.end() || large == by_size.end()) continue;
      std::printf("%-30s %12.2f %12.2f %6.1fx\n", name.c_str(), small->second, large->second,
                  large->second / small->second);
    }
  }
  static void print_memory() {
    const auto small = first_load_memory(kSizes[0]), large = first_load_memory(kSizes[1]);
    if (!small || !large) {
      std::printf("\nfirst load's memory: not measured (no /proc, or the child failed)\n");
      return;
    }
    std::printf("\n%-30s %12s %12s %7s\n", "first load (one process)", "2,000 items", "20,000 items", "ratio");
    const auto row = [](const char* name, double a, double b) {
      std::printf("%-30s %12.2f %12.2f %6.1fx\n", name, a, b, b / a);
    };
    row("at rest (MB)", small->rest_mb, large->rest_mb);
    row("peak over the load (MB)", small->peak_mb, large->peak_mb);
    row("peak above rest, B per B", small->per_byte, large->per_byte);
    row("before a forced refresh (MB)", small->before_refresh_mb, large->before_refresh_mb);
    row("peak over the refresh (MB)", small->refresh_peak_mb, large->refresh_peak_mb);
    row("refresh peak above, B per B", small->refresh_per_byte, large->refresh_per_byte);
  }

  std::map<std::string, std::map<int, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--first-load-child") return first_load_child(argv[2]);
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
