// The manifest loader against the local maker-service double with a 500-item signed catalogue:
// a 304 revalidation of a stale cache, and a full load (download, signature check, parse, cache write).
#include <benchmark/benchmark.h>

#include "manifest/manifest_loader.hpp"
#include "util/time.hpp"
#include "manifest/cache_file.hpp"
#include "manifest/manifest_json.hpp"
#include "settings/settings.hpp"
#include "support/app_state_fixture.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;

namespace {

struct Setup {
  test::TempDir tmp;
  test::MakerService maker;
  test::CatalogueRoutes cat{maker};
  std::shared_ptr<AppState> state;
  std::string body = test::catalogue_fixture_json(500, false, "v500");

  Setup() {
    cat.set_manifest(body, "v500");
    maker.start();
    Settings s;
    s.advanced.manifest_endpoint = cat.endpoint();
    state = test::make_app_state(tmp.path(), s);
    state->http_client = test::test_http_client();
    state->signing_public_key = test::test_signing_public_key_b64();
  }
  void stale_cache() {
    write_manifest_cache(tmp.path(), rfc3339_utc(std::chrono::system_clock::now() - std::chrono::hours(1)), "v500",
                         true, manifest_from_text(body));
  }
};

void BM_Revalidate304(benchmark::State& st) {
  Setup s;
  s.stale_cache();
  for (auto _ : st) {
    benchmark::DoNotOptimize(load_manifest_shared(*s.state, false));
  }
  st.counters["body_bytes"] = static_cast<double>(s.body.size());
}
BENCHMARK(BM_Revalidate304)->Unit(benchmark::kMillisecond);

void BM_FullLoad500(benchmark::State& st) {
  Setup s;
  for (auto _ : st) {
    st.PauseTiming();
    std::filesystem::remove(s.tmp / "manifest.json");
    st.ResumeTiming();
    benchmark::DoNotOptimize(load_manifest_shared(*s.state, false));
  }
  st.counters["body_bytes"] = static_cast<double>(s.body.size());
}
BENCHMARK(BM_FullLoad500)->Unit(benchmark::kMillisecond);

}  // namespace
