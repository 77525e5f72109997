// Installing a 100 MB package from the local maker-service double through the dispatcher (download,
// digest check, unpacking, deployment with backup, library record), next to the same work done by
// hand with the usual tools in the same run: curl, sha256sum and unzip. At the end the program prints
// how many times slower (or faster) the install is than the hand pipeline.
//
// Both sides fetch the same bytes over TLS from the same server, write them to disk, hash them and
// unpack them; each iteration starts without the package on disk.
//
// Beside the ratio it prints the install's own stages, timed from the stage events the pipeline sends
// the page: download, digest, unpack, and deploy with the library record. The library record alone is
// timed apart after each install (the same record written again: read library.json, replace the item,
// write the file through a flushed temporary file) and taken out of the deploy time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "deploy/deploy_job.hpp"
#include "util/crypto.hpp"
#include "deploy/deploy.hpp"
#include "deploy/library.hpp"
#include "core/events.hpp"
#include "core/data_root.hpp"
#include "manifest/catalogue.hpp"
#include "manifest/manifest_json.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_fixture.hpp"
#include "support/zip_builder.hpp"

using namespace zrv;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Six incompressible 16 MiB files stored as they are and two 8 MiB text files deflated: about 100 MB
// of package, 112 MiB unpacked.
std::vector<test::ZipEntry> package_entries() {
  std::mt19937_64 rng(42);
  std::vector<test::ZipEntry> entries;
  entries.push_back({"Indicators/Bench.ex4", std::string(64 * 1024, 'i')});
  for (int i = 0; i < 6; ++i) {
    std::string data(16u << 20, '\0');
    for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + k, &v, 8);
    }
    entries.push_back({"Files/bench/blob-" + std::to_string(i) + ".bin", std::move(data), false});
  }
  for (int i = 0; i < 2; ++i) {
    std::string text;
    text.reserve(8u << 20);
    while (text.size() < (8u << 20))
      text +=
          "2026.12.14 17:00:00,EURUSD," + std::to_string(rng() % 100000) + "," + std::to_string(rng() % 1000) + "\n";
    entries.push_back({"Files/bench/quotes-" + std::to_string(i) + ".csv", std::move(text)});
  }
  return entries;
}

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Notes when each stage of an install began, from the events the pipeline sends the page.
class StageClock : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    const auto now = Clock::now();
    std::string mark;
    if (event == kInstallStageEvent) mark = json::parse(payload_json).value("stage", "");
    else if (event == kInstallDoneEvent) mark = "installed";
    else return;
    std::lock_guard lock(mu_);
    marks_[mark] = now;
  }
  // Milliseconds from one mark to the next; 0 when either is missing.
  double between(const std::string& from, const std::string& to) const {
    std::lock_guard lock(mu_);
    auto a = marks_.find(from), b = marks_.find(to);
    return a == marks_.end() || b == marks_.end() ? 0 : ms_between(a->second, b->second);
  }
  void clear() {
    std::lock_guard lock(mu_);
    marks_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> marks_;
};

struct StageTimes {
  double download = 0, digest = 0, unpack = 0, deploy = 0, library = 0;
  int runs = 0;
};
StageTimes g_stages;

struct World {
  test::TerminalMachine m;
  test::MakerService maker;
  std::unique_ptr<test::CatalogueRoutes> cat;
  fs::path data, hand;
  std::string tid, sha, url;
  std::uint64_t package_bytes = 0;
  std::shared_ptr<StageClock> clock = std::make_shared<StageClock>();

  World() {
    ::setenv("LOCALAPPDATA", (m / "AppData/Local").c_str(), 1);
    maker.start();
    cat = std::make_unique<test::CatalogueRoutes>(maker);

    const fs::path zip = m / "package.zip";
    test::write_zip(zip, package_entries());
    std::string bytes = test::read_file(zip);
    package_bytes = bytes.size();
    sha = file_sha256_hex(zip);
    fs::remove(zip);
    url = maker.url("/pkg/bench.zip");
    maker.route("GET", "/pkg/bench.zip", test::MakerReply::bytes(std::move(bytes)));

    const fs::path install = m.make_install("apps/MT4", true, false);
    const fs::path dir = m.make_data(m / "AppData/Roaming/MetaQuotes/Terminal/BENCH", "MQL4");
    Settings s;
    s.custom_terminal_paths = {install.string()};
    s.terminal_data_dir_overrides = {{install.string(), dir.string()}};
    s.advanced.manifest_endpoint = cat->endpoint();
    s.telemetry_enabled = false;
    m.set_settings(s);
    m.state_->http_client = test::test_http_client();
    m.state_->signing_public_key = test::test_signing_public_key_b64();
    m.state_->events = clock;

    IndicatorSummary item;
    item.id = item.slug = item.name_zh = item.name_en = "bench";
    item.version = "1.0.0";
    item.version_code = 100;
    item.platforms = {Platform::MT4};
    item.category = "tools";
    item.publish_date = "2026-12-01";
    item.author = "Kelvra";
    item.packages = json{{"MT4", {{"url", url}, {"sizeBytes", package_bytes}, {"sha256", sha}, {"extractTo", "MQL4"}}}};
    item.deploy_types = {DeployType::Indicator};
    Manifest mf;
    mf.manifest_version = 1;
    mf.generated_at = "2026-12-01T08:00:00+00:00";
    mf.etag = "bench";
    mf.indicators = {item};
    cat->set_manifest(manifest_to_json(mf), mf.etag);

    auto list = json::parse(m.call("zrv_list_terminals").json);
    if (list.size() != 1) throw std::runtime_error("terminal not found: " + list.dump());
    tid = list[0]["id"];
    data = fs::path(list[0]["dataDir"].get<std::string>());
    hand = m / "hand";
  }

  // Adds the stages of the install that just ended; the library record is written once more, timed.
  void add_stages(StageTimes& t) {
    const LibraryIndex index = load_library_index();
    if (index.items.empty()) return;
    const auto start = Clock::now();
    upsert_library_item(index.items.front());
    const double library = ms_between(start, Clock::now());
    t.download += clock->between("downloading", "verifying");
    t.digest += clock->between("verifying", "extracting");
    t.unpack += clock->between("extracting", "deploying");
    t.deploy += clock->between("deploying", "installed") - library;
    t.library += library;
    ++t.runs;
  }

  // What an install leaves behind, so the next one starts from the same place.
  void reset_install() {
    const fs::path root = data_root_dir();
    fs::remove_all(root / "cache" / "packages");
    fs::remove_all(root / "backups");
    fs::remove(root / "library.json");
    fs::remove_all(data / "MQL4" / "Files");
    fs::remove_all(data / "MQL4" / "Indicators");
  }
};

World& world() {
  static World w;
  return w;
}

void BM_Install100MB(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    st.PauseTiming();
    w.reset_install();
    w.clock->clear();
    st.ResumeTiming();
    auto r = w.m.call("zrv_install_indicator", {{"indicatorId", "bench"}, {"targetTerminalId", w.tid}});
    st.PauseTiming();
    if (!r.ok) {
      st.SkipWithError(r.json.c_str());
      break;
    }
    w.add_stages(g_stages);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * w.package_bytes));
  st.counters["package_MB"] = static_cast<double>(w.package_bytes) / 1e6;
}
BENCHMARK(BM_Install100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The deploy step alone for a package of many small files (1,500 of 8 KiB, in 30 folders), from an
// unpacked stage into the terminal with its backup and library record: what flushing each file's data
// and folder costs shows here.
void BM_Deploy1500Files(benchmark::State& st) {
  World& w = world();
  const fs::path stage = w.m / "stage-many";
  const std::string bytes(8 * 1024, 'm');
  for (auto _ : st) {
    st.PauseTiming();
    w.reset_install();
    fs::remove_all(stage);
    for (int i = 0; i < 1500; ++i) {
      const fs::path file =
          stage / "Indicators" / ("Set" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".ex4");
      fs::create_directories(file.parent_path());
      std::FILE* f = std::fopen(file.c_str(), "wb");
      if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) throw std::runtime_error("stage");
      std::fclose(f);
    }
    st.ResumeTiming();
    PackageDeployment d;
    d.stage = stage;
    d.data_dir = w.data;
    d.extract_to = "MQL4";
    d.indicator_id = "bench";
    d.terminal_id = w.tid;
    d.version = "1.0.0";
    d.version_code = 100;
    d.package_sha256 = w.sha;
    d.stage_disposable = true;
    deploy_package_with_backup(d, std::chrono::system_clock::now());
  }
}
BENCHMARK(BM_Deploy1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_HandPipeline100MB(benchmark::State& st) {
  World& w = world();
  const std::string zip = (w.hand / "bench.zip").string();
  const std::string out = (w.hand / "out").string();
  const std::string cmd = "curl -sS --fail --cacert '" + test::test_ca_file().string() + "' -o '" + zip + "' '" +
                          w.url + "' && echo '" + w.sha + "  " + zip + "' | sha256sum -c --quiet - && unzip -q -o '" +
                          zip + "' -d '" + out + "'";
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(w.hand);
    fs::create_directories(w.hand);
    st.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) {
      st.SkipWithError("hand pipeline failed");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * w.package_bytes));
}
BENCHMARK(BM_HandPipeline100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The update's ratio (its benchmarks are at the end of the file).
void print_update_ratio(const std::map<std::string, double>& times);

// Prints the usual table, then the install's time over the hand pipeline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double ours = 0, hand = 0;
    for (const auto& [name, t] : times_) {
      if (name.rfind("BM_Install100MB", 0) == 0) ours = t;
      if (name.rfind("BM_HandPipeline100MB", 0) == 0) hand = t;
    }
    if (ours > 0 && hand > 0) std::printf("install / hand pipeline: %.2fx\n", ours / hand);
    print_update_ratio(times_);
    if (const StageTimes& t = g_stages; t.runs > 0) {
      const double n = t.runs;
      std::printf(
          "install stages, mean of %d (ms): download %.0f, digest %.0f, unpack %.0f, deploy %.0f, library %.1f\n",
          t.runs, t.download / n, t.digest / n, t.unpack / n, t.deploy / n, t.library / n);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

namespace {

// ---- An update of 1,500 small files, next to the hand pipeline doing the same ----
// Version 1 of an item of 1,500 files of 8 KiB (in 30 folders) is installed, then the update to
// version 2 (every file changed) is timed through the dispatcher: download, digest, unpacking, the
// deploy that backs up each replaced file, the library record. The hand pipeline fetches version 2 from
// the same server, checks its digest and unzips it over an unpacked version 1.

struct ManyFilesPackage {
  std::string sha, url;
  std::uint64_t bytes = 0;
};

ManyFilesPackage serve_many_files(World& w, const std::string& version) {
  std::mt19937_64 rng(version == "1.0.0" ? 1 : 2);
  std::vector<test::ZipEntry> entries;
  for (int i = 0; i < 1500; ++i) {
    std::string data(8 * 1024, '\0');
    for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + k, &v, 8);
    }
    entries.push_back(
        {"Indicators/Set" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".ex4", std::move(data), false});
  }
  const fs::path zip = w.m / "many.zip";
  test::write_zip(zip, entries);
  ManyFilesPackage p;
  std::string bytes = test::read_file(zip);
  p.bytes = bytes.size();
  p.sha = file_sha256_hex(zip);
  fs::remove(zip);
  p.url = w.maker.url("/pkg/many-" + version + ".zip");
  w.maker.route("GET", "/pkg/many-" + version + ".zip", test::MakerReply::bytes(std::move(bytes)));
  return p;
}

// The catalogue with the item of many files at `version` (beside the 100 MB one), read afresh.
void offer_many_files(World& w, const ManyFilesPackage& p, const std::string& version, std::uint32_t code) {
  static int generation = 0;
  IndicatorSummary item;
  item.id = item.slug = item.name_zh = item.name_en = "many";
  item.version = version;
  item.version_code = code;
  item.platforms = {Platform::MT4};
  item.category = "tools";
  item.publish_date = "2026-12-01";
  item.author = "Kelvra";
  item.packages = json{{"MT4", {{"url", p.url}, {"sizeBytes", p.bytes}, {"sha256", p.sha}, {"extractTo", "MQL4"}}}};
  item.deploy_types = {DeployType::Indicator};
  IndicatorSummary bench = item;
  bench.id = bench.slug = bench.name_zh = bench.name_en = "bench";
  bench.version = "1.0.0";
  bench.version_code = 100;
  bench.packages =
      json{{"MT4", {{"url", w.url}, {"sizeBytes", w.package_bytes}, {"sha256", w.sha}, {"extractTo", "MQL4"}}}};
  Manifest mf;
  mf.manifest_version = 1;
  mf.generated_at = "2026-12-01T08:00:00+00:00";
  mf.etag = "many-" + std::to_string(++generation);
  mf.indicators = {bench, item};
  w.cat->set_manifest(manifest_to_json(mf), mf.etag);
  std::error_code ec;
  fs::remove(w.m / "manifest.json", ec);
}

struct ManyFiles {
  ManyFilesPackage v1, v2;
};
ManyFiles& many_files() {
  static ManyFiles p{serve_many_files(world(), "1.0.0"), serve_many_files(world(), "2.0.0")};
  return p;
}

void BM_Update1500Files(benchmark::State& st) {
  World& w = world();
  const ManyFiles& p = many_files();
  for (auto _ : st) {
    st.PauseTiming();
    w.reset_install();
    offer_many_files(w, p.v1, "1.0.0", 100);
    auto first = w.m.call("zrv_install_indicator", {{"indicatorId", "many"}, {"targetTerminalId", w.tid}});
    if (!first.ok) {
      st.SkipWithError(first.json.c_str());
      break;
    }
    fs::remove_all(data_root_dir() / "cache" / "packages");
    offer_many_files(w, p.v2, "2.0.0", 200);
    st.ResumeTiming();
    auto r = w.m.call("zrv_update_indicator", {{"indicatorId", "many"}, {"targetTerminalId", w.tid}});
    if (!r.ok) {
      st.SkipWithError(r.json.c_str());
      break;
    }
  }
}
BENCHMARK(BM_Update1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// curl, sha256sum -c and unzip of `url` into `out`, over what it holds.
std::string hand_update_command(const World& w, const std::string& url, const std::string& sha) {
  const std::string zip = (w.hand / "many.zip").string();
  const std::string out = (w.hand / "out").string();
  return "curl -sS --fail --cacert '" + test::test_ca_file().string() + "' -o '" + zip + "' '" + url + "' && echo '" +
         sha + "  " + zip + "' | sha256sum -c --quiet - && unzip -q -o '" + zip + "' -d '" + out + "'";
}

void BM_HandPipelineUpdate1500Files(benchmark::State& st) {
  World& w = world();
  const ManyFiles& p = many_files();
  const std::string first = hand_update_command(w, p.v1.url, p.v1.sha);
  const std::string update = hand_update_command(w, p.v2.url, p.v2.sha);
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(w.hand);
    fs::create_directories(w.hand);
    if (std::system(first.c_str()) != 0) {
      st.SkipWithError("hand pipeline failed");
      break;
    }
    fs::remove(w.hand / "many.zip");
    st.ResumeTiming();
    if (std::system(update.c_str()) != 0) {
      st.SkipWithError("hand pipeline failed");
      break;
    }
  }
}
BENCHMARK(BM_HandPipelineUpdate1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The update's time over the hand pipeline's, printed after the table.
void print_update_ratio(const std::map<std::string, double>& times) {
  double ours = 0, hand = 0;
  for (const auto& [name, t] : times) {
    if (name.rfind("BM_Update1500Files", 0) == 0) ours = t;
    if (name.rfind("BM_HandPipelineUpdate1500Files", 0) == 0) hand = t;
  }
  if (ours > 0 && hand > 0) std::printf("update of 1,500 files / hand pipeline: %.2fx\n", ours / hand);
}

}  // namespace
