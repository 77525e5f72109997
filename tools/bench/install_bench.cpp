// Installing packages from the local maker-service double through the dispatcher (download ticket,
// download, digest check, unpacking, deployment with backup, library record), next to the same work
// done by hand with the usual tools in the same run: curl, sha256sum -c and unzip of the same package
// from the same server. Five cases: packages of about 1 MB, 20 MB and 200 MB, and two of small files
// (1,500 and 15,000). Each iteration runs both sides, in alternating order, each starting without the package on
// disk and with nothing else waiting to be written; then the hand pipeline once more, ending with a
// flush of its file system, since the program puts every file on the disk before it replies. At the end
// the program prints, for each case, the medians of all three and the install's time over the hand
// pipeline's (the floor) and over the flushed one's.
//
// Beside the ratios it prints the install's own stages, timed from the stage events the pipeline sends
// the page: before the download (catalogue, terminal, download ticket, destination checks), download
// (the digest is computed while the bytes arrive), digest, unpack, deploy with the library record, and
// what the command does after "zarvio://install/done" until it replies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/data_root.hpp"
#include "core/events.hpp"
#include "deploy/deploy.hpp"
#include "deploy/deploy_job.hpp"
#include "deploy/library.hpp"
#include "deploy/terminal_journal.hpp"
#include "manifest/catalogue.hpp"
#include "manifest/manifest_json.hpp"
#include "platform/platform.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_fixture.hpp"
#include "support/zip_builder.hpp"
#include "util/crypto.hpp"

using namespace zrv;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + k, &v, 8);
  }
  return data;
}

// Quote lines: text that deflates to about a third.
std::string quote_text(std::mt19937_64& rng, std::size_t size) {
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size)
    text += "2026.12.14 17:00:00,EURUSD," + std::to_string(rng() % 100000) + "," + std::to_string(rng() % 1000) + "\n";
  text.resize(size);
  return text;
}

// An indicator, `blobs` incompressible files stored as they are and `texts` text files deflated.
std::vector<test::ZipEntry> large_package(int blobs, std::size_t blob_size, int texts, std::size_t text_size) {
  std::mt19937_64 rng(42);
  std::vector<test::ZipEntry> entries;
  entries.push_back({"Indicators/Bench.ex4", std::string(64 * 1024, 'i')});
  for (int i = 0; i < blobs; ++i)
    entries.push_back({"Files/bench/blob-" + std::to_string(i) + ".bin", random_bytes(rng, blob_size), false});
  for (int i = 0; i < texts; ++i)
    entries.push_back({"Files/bench/quotes-" + std::to_string(i) + ".csv", quote_text(rng, text_size)});
  return entries;
}

// `files` files of 8 KiB in 30 folders, deflated.
std::vector<test::ZipEntry> many_files_package(int files) {
  std::mt19937_64 rng(7);
  std::vector<test::ZipEntry> entries;
  for (int i = 0; i < files; ++i)
    entries.push_back(
        {"Indicators/Set" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".ex4", quote_text(rng, 8 * 1024)});
  return entries;
}

struct Case {
  std::string id;  // the catalogue item and the benchmark's name
  std::vector<test::ZipEntry> (*entries)();
  std::string url{}, sha{};
  std::uint64_t package_bytes = 0;
  std::vector<double> program{}, hand{}, hand_synced{};
  double before = 0, download = 0, digest = 0, unpack = 0, deploy = 0, after = 0;
  int staged = 0;
};

std::vector<Case>& cases() {
  static std::vector<Case> all = {
      {"1MB", [] { return large_package(1, 896u << 10, 1, 512u << 10); }},
      {"20MB", [] { return large_package(4, 4u << 20, 2, 10u << 20); }},
      {"200MB", [] { return large_package(11, 16u << 20, 6, 16u << 20); }},
      {"1500files", [] { return many_files_package(1500); }},
      // Ten times the files: an install's time grows with its files, no faster.
      {"15000files", [] { return many_files_package(15000); }},
  };
  return all;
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
    marks_.emplace(mark, now);
  }
  void mark(const std::string& name, Clock::time_point t) {
    std::lock_guard lock(mu_);
    marks_[name] = t;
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

struct World {
  test::TerminalMachine m;
  test::MakerService maker;
  std::unique_ptr<test::CatalogueRoutes> cat;
  fs::path data, hand;
  std::string tid;
  std::shared_ptr<StageClock> clock = std::make_shared<StageClock>();

  Manifest manifest;

  World() {
    ::setenv("LOCALAPPDATA", (m / "AppData/Local").c_str(), 1);
    maker.start();
    cat = std::make_unique<test::CatalogueRoutes>(maker);
    manifest.manifest_version = 1;
    manifest.generated_at = "2026-12-01T08:00:00+00:00";
    manifest.etag = "bench";
    cat->set_manifest(manifest_to_json(manifest), manifest.etag);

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

    auto list = json::parse(m.call("zrv_list_terminals").json);
    if (list.size() != 1) throw std::runtime_error("terminal not found: " + list.dump());
    tid = list[0]["id"];
    data = fs::path(list[0]["dataDir"].get<std::string>());
    hand = m / "hand";
  }

  // Makes the case's package, serves it with its download ticket and adds its item to the catalogue;
  // one install, not counted, then finds the new catalogue and warms what a first install meets.
  void prepare(Case& c) {
    if (!c.url.empty()) return;
    const fs::path zip = m / "package.zip";
    test::write_zip(zip, c.entries());
    std::string bytes = test::read_file(zip);
    c.package_bytes = bytes.size();
    c.sha = file_sha256_hex(zip);
    fs::remove(zip);
    const std::string path = "/pkg/" + c.id + ".zip";
    c.url = maker.url(path);
    maker.route("GET", path, test::MakerReply::bytes(std::move(bytes)));
    // The service hands out a ticket for the package, as the real one does.
    maker.route("GET", "/api/download/" + c.id,
                test::MakerReply::json(json{{"url", c.url}, {"sha256", c.sha}, {"sizeBytes", c.package_bytes}}.dump()));

    IndicatorSummary item;
    item.id = item.slug = item.name_zh = item.name_en = c.id;
    item.version = "1.0.0";
    item.version_code = 100;
    item.platforms = {Platform::MT4};
    item.category = "tools";
    item.publish_date = "2026-12-01";
    item.author = "Kelvra";
    item.packages =
        json{{"MT4", {{"url", c.url}, {"sizeBytes", c.package_bytes}, {"sha256", c.sha}, {"extractTo", "MQL4"}}}};
    item.deploy_types = {DeployType::Indicator};
    manifest.indicators.push_back(item);
    manifest.etag = "bench-" + std::to_string(manifest.indicators.size());
    cat->set_manifest(manifest_to_json(manifest), manifest.etag);
    if (!m.call("zrv_get_manifest", {{"forceRefresh", true}}).ok) throw std::runtime_error("catalogue not loaded");
    Case warm_up{c.id, c.entries};
    install(warm_up);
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

  // One install through the dispatcher; its stages are added to the case's.
  double install(Case& c) {
    reset_install();
    ::sync();
    clock->clear();
    const auto start = Clock::now();
    auto r = m.call("zrv_install_indicator", {{"indicatorId", c.id}, {"targetTerminalId", tid}});
    const auto end = Clock::now();
    if (!r.ok) throw std::runtime_error(c.id + ": " + r.json);
    clock->mark("call", start);
    clock->mark("reply", end);
    c.before += clock->between("call", "downloading");
    c.download += clock->between("downloading", "verifying");
    c.digest += clock->between("verifying", "extracting");
    c.unpack += clock->between("extracting", "deploying");
    c.deploy += clock->between("deploying", "installed");
    c.after += clock->between("installed", "reply");
    ++c.staged;
    return ms_between(start, end);
  }

  // The hand pipeline flushes nothing: what it leaves is removed at once, so that writing it out is
  // never part of the install that runs next, and each side starts on a quiet disk.
  void clear_hand() {
    fs::remove_all(hand);
    ::sync();
  }

  // With `synced`, the pipeline ends with a flush of the file system it wrote to (`sync -f`): the same
  // work with its files on the disk, as the program's are when it replies.
  double by_hand(const Case& c, bool synced = false) {
    clear_hand();
    fs::create_directories(hand);
    const std::string zip = (hand / "bench.zip").string();
    const std::string out = (hand / "out").string();
    const std::string cmd = "curl -sS --fail --cacert '" + test::test_ca_file().string() + "' -o '" + zip + "' '" +
                            c.url + "' && echo '" + c.sha + "  " + zip + "' | sha256sum -c --quiet - && unzip -q -o '" +
                            zip + "' -d '" + out + "'" + (synced ? " && sync -f '" + out + "'" : std::string());
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(c.id + ": the hand pipeline failed");
    return ms_between(start, Clock::now());
  }
};

World& world() {
  static World w;
  return w;
}

// Each iteration installs the package and runs the hand pipeline, the one first on even iterations and
// the other on odd ones; the iteration's time is the install's.
void BM_Install(benchmark::State& st, std::size_t index) {
  World& w = world();
  Case& c = cases()[index];
  try {
    w.prepare(c);
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
    return;
  }
  bool program_first = true;
  for (auto _ : st) {
    try {
      double ours = 0;
      if (program_first) {
        ours = w.install(c);
        c.hand.push_back(w.by_hand(c));
      } else {
        c.hand.push_back(w.by_hand(c));
        ours = w.install(c);
      }
      c.hand_synced.push_back(w.by_hand(c, true));
      w.clear_hand();
      c.program.push_back(ours);
      st.SetIterationTime(ours / 1000.0);
    } catch (const std::exception& e) {
      st.SkipWithError(e.what());
      break;
    }
    program_first = !program_first;
  }
  st.counters["package_MB"] = static_cast<double>(c.package_bytes) / 1e6;
}

// The deploy step alone for a package of many small files (1,500 of 8 KiB, in 30 folders), from an
// unpacked stage into the terminal with its backup and library record: what flushing each file's data
// and folder costs shows here.
void BM_Deploy1500Files(benchmark::State& st) {
  ChangeRecovery recovery;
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
    d.package_sha256 = std::string(64, 'a');
    d.stage_disposable = true;
    deploy_package_with_backup(d, std::chrono::system_clock::now(), recovery);
  }
}
BENCHMARK(BM_Deploy1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The update's ratio (its benchmarks are at the end of the file).
void print_update_ratio(const std::map<std::string, double>& times);
// The ratios of the same item in two terminals (after the update's).
void print_two_terminal_ratios(const std::map<std::string, double>& times);
// The roll-backs' times over the updates' of the same files, in both shapes.
void print_rollback_ratios(const std::map<std::string, double>& times);

// Ten times the files may take at most this many times as long, in every change.
constexpr double kGrowthAim = 10.5;

// "  (aim: at most <aim>x, met)" or "... NOT MET".
std::string aim_text(double ratio, double aim) {
  char line[64];
  std::snprintf(line, sizeof line, "  (aim: at most %.2fx, %s)", aim, ratio <= aim ? "met" : "NOT MET");
  return line;
}

// The installs' aims against the synced hand pipeline, as a line each.
void print_install_aims() {
  const std::pair<const char*, double> aims[] = {{"20MB", 0.35}, {"1500files", 0.5}};
  for (const auto& [id, aim] : aims) {
    for (const Case& c : cases()) {
      if (c.id != id || c.program.empty() || c.hand_synced.empty()) continue;
      const double ratio = median(c.program) / median(c.hand_synced);
      std::printf("install of %s / synced hand pipeline: %.2fx%s\n", id, ratio, aim_text(ratio, aim).c_str());
    }
  }
}

// Prints the usual table, then each case's install and floor (medians, with their ranges) and ratio,
// then the update's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)  // by the name before "/iterations:..."
        times_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-10s %8s %18s %18s %7s %18s %7s\n", "case", "package", "install ms", "hand ms", "ratio",
                "hand+sync ms", "ratio");
    for (const Case& c : cases()) {
      if (c.program.empty() || c.hand.empty() || c.hand_synced.empty()) continue;
      const double ours = median(c.program), hand = median(c.hand), synced = median(c.hand_synced);
      const auto [pmin, pmax] = std::minmax_element(c.program.begin(), c.program.end());
      const auto [hmin, hmax] = std::minmax_element(c.hand.begin(), c.hand.end());
      const auto [smin, smax] = std::minmax_element(c.hand_synced.begin(), c.hand_synced.end());
      std::printf("%-10s %6.1fMB %6.0f (%4.0f-%4.0f) %6.0f (%4.0f-%4.0f) %6.2fx %6.0f (%4.0f-%4.0f) %6.2fx\n",
                  c.id.c_str(), static_cast<double>(c.package_bytes) / 1e6, ours, *pmin, *pmax, hand, *hmin, *hmax,
                  ours / hand, synced, *smin, *smax, ours / synced);
    }
    const auto install_of = [](const std::string& id) {
      for (const Case& c : cases())
        if (c.id == id && !c.program.empty()) return median(c.program);
      return 0.0;
    };
    if (const double small = install_of("1500files"), large = install_of("15000files"); small > 0 && large > 0)
      std::printf("install: 15,000 files / 1,500: %.0f / %.0f ms = %.2fx%s\n", large, small, large / small,
                  aim_text(large / small, kGrowthAim).c_str());
    print_install_aims();
    std::printf("\ninstall stages, mean (ms): before download, download, digest, unpack, deploy, after done\n");
    for (const Case& c : cases()) {
      if (c.staged == 0) continue;
      const double n = c.staged;
      std::printf("%-10s %6.1f %7.1f %6.1f %7.1f %7.1f %6.1f\n", c.id.c_str(), c.before / n, c.download / n,
                  c.digest / n, c.unpack / n, c.deploy / n, c.after / n);
    }
    print_update_ratio(times_);
    print_two_terminal_ratios(times_);
    print_rollback_ratios(times_);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::read_time_zone_once();  // as the program does when it starts
  const int iterations[] = {20, 10, 5, 10, 5};
  for (std::size_t i = 0; i < cases().size(); ++i)
    benchmark::RegisterBenchmark(("BM_Install/" + cases()[i].id).c_str(), BM_Install, i)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(iterations[i]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

namespace {

// ---- Updates, uninstalls and roll-backs of many small files, next to the hand pipeline ----
// Version 1 of an item of 1,500 (or 15,000) files of 8 KiB in 30 folders is installed, then the update to
// version 2 (every file changed) is timed through the dispatcher: download, digest, unpacking, the
// deploy that backs up each replaced file, the library record. The hand pipeline fetches version 2 from
// the same server, checks its digest and unzips it over an unpacked version 1; its synced form ends with
// a flush of its file system (`sync -f`), as the program's files are on the disk when it replies. The
// same item's uninstall, and the roll-back of its update, are timed at both sizes: each of these
// changes looks up every file of one record in the other, so ten times the files must take about ten
// times as long, not a hundred.

struct ManyFilesPackage {
  std::string sha, url;
  std::uint64_t bytes = 0;
};

ManyFilesPackage serve_many_files(World& w, int files, const std::string& version) {
  std::mt19937_64 rng(version == "1.0.0" ? 1 : 2);
  std::vector<test::ZipEntry> entries;
  for (int i = 0; i < files; ++i) {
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
  const std::string path = "/pkg/many" + std::to_string(files) + "-" + version + ".zip";
  p.url = w.maker.url(path);
  w.maker.route("GET", path, test::MakerReply::bytes(std::move(bytes)));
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
  Manifest mf = w.manifest;
  mf.etag = "many-" + std::to_string(++generation);
  mf.indicators.push_back(item);
  // The ticket names the version on offer, as the service's does.
  w.maker.route("GET", "/api/download/many",
                test::MakerReply::json(json{{"url", p.url}, {"sha256", p.sha}, {"sizeBytes", p.bytes}}.dump()));
  w.cat->set_manifest(manifest_to_json(mf), mf.etag);
  std::error_code ec;
  fs::remove(w.m / "manifest.json", ec);
}

struct ManyFiles {
  ManyFilesPackage v1, v2;
};
const ManyFiles& many_files(int files) {
  static std::map<int, ManyFiles> made;
  auto it = made.find(files);
  if (it == made.end())
    it = made.emplace(files,
                      ManyFiles{serve_many_files(world(), files, "1.0.0"), serve_many_files(world(), files, "2.0.0")})
             .first;
  return it->second;
}

// Through the dispatcher; throws with its reply when the command fails.
void call_ok(World& w, const std::string& command, const json& args) {
  auto r = w.m.call(command, args);
  if (!r.ok) throw std::runtime_error(command + ": " + r.json);
}

const json& many_item(const World& w) {
  static const json args{{"indicatorId", "many"}, {"targetTerminalId", w.tid}};
  return args;
}

// Version 1 installed afresh, its package gone from the cache; version 2 on offer.
void install_first_version(World& w, const ManyFiles& p) {
  w.reset_install();
  offer_many_files(w, p.v1, "1.0.0", 100);
  call_ok(w, "zrv_install_indicator", many_item(w));
  fs::remove_all(data_root_dir() / "cache" / "packages");
  offer_many_files(w, p.v2, "2.0.0", 200);
}

// Each iteration's untimed set-up, then its timed change on a quiet disk (nothing of the set-up waits to
// be written); a failure ends the benchmark with its text.
void run_change(benchmark::State& st, const std::function<void()>& set_up, const std::function<void()>& change) {
  for (auto _ : st) {
    try {
      st.PauseTiming();
      set_up();
      ::sync();
      st.ResumeTiming();
      change();
    } catch (const std::exception& e) {
      st.SkipWithError(e.what());
      break;
    }
  }
}

void update_files(benchmark::State& st, int files) {
  World& w = world();
  const ManyFiles& p = many_files(files);
  run_change(
      st, [&] { install_first_version(w, p); }, [&] { call_ok(w, "zrv_update_indicator", many_item(w)); });
}

void uninstall_files(benchmark::State& st, int files) {
  World& w = world();
  const ManyFiles& p = many_files(files);
  run_change(
      st, [&] { install_first_version(w, p); }, [&] { call_ok(w, "zrv_uninstall_indicator", many_item(w)); });
}

// The roll-back of the update to version 2: version 1's files come back from the update's backup.
void roll_back_files(benchmark::State& st, int files) {
  World& w = world();
  const ManyFiles& p = many_files(files);
  std::string backup;
  const auto set_up = [&] {
    install_first_version(w, p);
    call_ok(w, "zrv_update_indicator", many_item(w));
    backup.clear();
    for (const auto& b : json::parse(w.m.call("zrv_list_backups").json))
      if (b["indicatorId"] == "many" && b["previousVersion"] == "1.0.0") backup = b["id"];
    if (backup.empty()) throw std::runtime_error("the update's backup is not listed");
  };
  run_change(st, set_up, [&] { call_ok(w, "zrv_rollback_to_backup", {{"backupId", backup}}); });
}

// curl, sha256sum -c and unzip of `url` into `out`, over what it holds; `synced` adds a flush of its
// file system.
std::string hand_update_command(const World& w, const std::string& url, const std::string& sha, bool synced) {
  const std::string zip = (w.hand / "many.zip").string();
  const std::string out = (w.hand / "out").string();
  return "curl -sS --fail --cacert '" + test::test_ca_file().string() + "' -o '" + zip + "' '" + url + "' && echo '" +
         sha + "  " + zip + "' | sha256sum -c --quiet - && unzip -q -o '" + zip + "' -d '" + out + "'" +
         (synced ? " && sync -f '" + out + "'" : std::string());
}

void hand_update_files(benchmark::State& st, int files, bool synced) {
  World& w = world();
  const ManyFiles& p = many_files(files);
  const std::string first = hand_update_command(w, p.v1.url, p.v1.sha, false);
  const std::string update = hand_update_command(w, p.v2.url, p.v2.sha, synced);
  const auto set_up = [&] {
    w.clear_hand();
    fs::create_directories(w.hand);
    if (std::system(first.c_str()) != 0) throw std::runtime_error("hand pipeline failed");
    fs::remove(w.hand / "many.zip");
  };
  run_change(st, set_up, [&] {
    if (std::system(update.c_str()) != 0) throw std::runtime_error("hand pipeline failed");
  });
}

void BM_Update1500Files(benchmark::State& st) { update_files(st, 1500); }
void BM_HandPipelineUpdate1500Files(benchmark::State& st) { hand_update_files(st, 1500, false); }
void BM_HandPipelineSyncedUpdate1500Files(benchmark::State& st) { hand_update_files(st, 1500, true); }
void BM_Update15000Files(benchmark::State& st) { update_files(st, 15000); }
void BM_HandPipelineUpdate15000Files(benchmark::State& st) { hand_update_files(st, 15000, false); }
void BM_HandPipelineSyncedUpdate15000Files(benchmark::State& st) { hand_update_files(st, 15000, true); }
void BM_Uninstall1500Files(benchmark::State& st) { uninstall_files(st, 1500); }
void BM_Uninstall15000Files(benchmark::State& st) { uninstall_files(st, 15000); }
void BM_RollBack1500Files(benchmark::State& st) { roll_back_files(st, 1500); }
void BM_RollBack15000Files(benchmark::State& st) { roll_back_files(st, 15000); }
BENCHMARK(BM_Update1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_HandPipelineUpdate1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_HandPipelineSyncedUpdate1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Update15000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HandPipelineUpdate15000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HandPipelineSyncedUpdate15000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Uninstall1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Uninstall15000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RollBack1500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RollBack15000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The changes' times over the hand pipeline's and over their own at a tenth of the files, printed after
// the table.
void print_update_ratio(const std::map<std::string, double>& times) {
  const auto time_of = [&](const std::string& name) {
    const auto it = times.find(name);
    return it == times.end() ? 0.0 : it->second;
  };
  // `aim`: the most the ratio may be (0: none), and the line says whether it is met.
  const auto ratio = [&](const char* what, const std::string& a, const std::string& b, double aim = 0) {
    const double ta = time_of(a), tb = time_of(b);
    if (ta <= 0 || tb <= 0) return;
    std::printf("%-44s %9.0f / %7.0f ms = %6.2fx", what, ta, tb, ta / tb);
    if (aim > 0) std::printf("  (aim: at most %.1fx, %s)", aim, ta / tb <= aim ? "met" : "NOT MET");
    std::printf("\n");
  };
  std::printf("\n");
  ratio("update of 1,500 files / hand pipeline", "BM_Update1500Files", "BM_HandPipelineUpdate1500Files");
  ratio("update of 1,500 files / synced hand pipeline", "BM_Update1500Files", "BM_HandPipelineSyncedUpdate1500Files",
        0.8);
  ratio("update of 15,000 files / synced hand pipeline", "BM_Update15000Files", "BM_HandPipelineSyncedUpdate15000Files",
        0.8);
  ratio("update: 15,000 files / 1,500", "BM_Update15000Files", "BM_Update1500Files", kGrowthAim);
  ratio("synced hand pipeline: 15,000 files / 1,500", "BM_HandPipelineSyncedUpdate15000Files",
        "BM_HandPipelineSyncedUpdate1500Files");
  ratio("uninstall: 15,000 files / 1,500", "BM_Uninstall15000Files", "BM_Uninstall1500Files", kGrowthAim);
  ratio("roll-back: 15,000 files / 1,500", "BM_RollBack15000Files", "BM_RollBack1500Files", kGrowthAim);
}

// A roll-back puts back as many files as the update it undoes replaced, in one batch flushed once as the
// update's are: it may take at most half as long again, in either shape.
void print_rollback_ratios(const std::map<std::string, double>& times) {
  std::printf("\n");
  const char* sizes[][2] = {{"1500", "1,500"}, {"15000", "15,000"}};
  const std::pair<const char*, const char*> shapes[] = {{"BM_%s%sFiles", "files"},
                                                        {"BM_TwoTerminals%s%sSets", "files, two terminals"}};
  for (const auto& [pattern, shown_shape] : shapes) {
    for (const auto& [n, shown] : sizes) {
      char rollback_name[64], update_name[64];
      std::snprintf(rollback_name, sizeof rollback_name, pattern, "RollBack", n);
      std::snprintf(update_name, sizeof update_name, pattern, "Update", n);
      const auto rollback = times.find(rollback_name);
      const auto update = times.find(update_name);
      if (rollback == times.end() || update == times.end() || update->second <= 0) continue;
      const double ratio = rollback->second / update->second;
      std::printf("%-52s %9.0f / %7.0f ms = %6.2fx%s\n",
                  (std::string("roll-back of ") + shown + " " + shown_shape + " / their update").c_str(),
                  rollback->second, update->second, ratio, aim_text(ratio, 1.5).c_str());
    }
  }
}

}  // namespace

namespace {

// ---- The same item in two terminals, its files a few names repeated across many folders ----
// Presets or history files per symbol: Files/Sets/s<k>/n0.set … n9.set, 1 KiB each, the item installed
// in the bench terminal and in a second one, as traders do. Uninstall, verify, update and roll-back in
// the bench terminal each ask, for every file, which records of the other terminal list it: ten times
// the files must take about ten times as long, whatever the names repeat.

// A second terminal beside the bench one, made once.
const std::string& second_terminal(World& w) {
  static const std::string id = [&w] {
    const fs::path install = w.m.make_install("apps/MT4 second", true, false);
    const fs::path dir = w.m.make_data(w.m / "AppData/Roaming/MetaQuotes/Terminal/BENCH2", "MQL4");
    Settings s = w.m.settings();
    s.custom_terminal_paths.push_back(install.string());
    s.terminal_data_dir_overrides.push_back({install.string(), dir.string()});
    w.m.set_settings(s);
    for (const auto& t : json::parse(w.m.call("zrv_list_terminals").json))
      if (t["id"] != w.tid) return t["id"].get<std::string>();
    throw std::runtime_error("the second terminal is not found");
  }();
  return id;
}

ManyFilesPackage serve_sets(World& w, int files, const std::string& version) {
  std::mt19937_64 rng(version == "1.0.0" ? 3 : 4);
  std::vector<test::ZipEntry> entries;
  for (int i = 0; i < files; ++i)
    entries.push_back({"Files/Sets/s" + std::to_string(i / 10) + "/n" + std::to_string(i % 10) + ".set",
                       random_bytes(rng, 1024), false});
  const fs::path zip = w.m / "sets.zip";
  test::write_zip(zip, entries);
  ManyFilesPackage p{file_sha256_hex(zip), w.maker.url("/pkg/sets" + std::to_string(files) + "-" + version + ".zip"),
                     fs::file_size(zip)};
  w.maker.route("GET", p.url.substr(p.url.find("/pkg/")), test::MakerReply::bytes(test::read_file(zip)));
  fs::remove(zip);
  return p;
}

const ManyFiles& sets(int files) {
  static std::map<int, ManyFiles> made;
  auto it = made.find(files);
  if (it == made.end())
    it = made.emplace(files, ManyFiles{serve_sets(world(), files, "1.0.0"), serve_sets(world(), files, "2.0.0")}).first;
  return it->second;
}

// Version 1 in both terminals, afresh; version 2 on offer.
void install_in_two_terminals(World& w, const ManyFiles& p) {
  const std::string& second = second_terminal(w);
  w.reset_install();
  fs::remove_all(w.m / "AppData/Roaming/MetaQuotes/Terminal/BENCH2/MQL4/Files");
  offer_many_files(w, p.v1, "1.0.0", 100);
  call_ok(w, "zrv_install_indicator", many_item(w));
  call_ok(w, "zrv_install_indicator", {{"indicatorId", "many"}, {"targetTerminalId", second}});
  fs::remove_all(data_root_dir() / "cache" / "packages");
  offer_many_files(w, p.v2, "2.0.0", 200);
}

enum class SetsChange { Uninstall, Verify, Update, RollBack };

void two_terminals(benchmark::State& st, int files, SetsChange change) {
  World& w = world();
  const ManyFiles& p = sets(files);
  std::string backup, item_id;
  const auto set_up = [&] {
    install_in_two_terminals(w, p);
    if (change == SetsChange::RollBack) {
      call_ok(w, "zrv_update_indicator", many_item(w));
      backup.clear();
      for (const auto& b : json::parse(w.m.call("zrv_list_backups").json))
        if (b["indicatorId"] == "many" && b["terminalId"] == w.tid && b["previousVersion"] == "1.0.0") backup = b["id"];
      if (backup.empty()) throw std::runtime_error("the update's backup is not listed");
    }
    item_id = json::parse(w.m.call("zrv_list_library", {{"terminalId", w.tid}}).json).at(0)["id"];
  };
  run_change(st, set_up, [&] {
    switch (change) {
      case SetsChange::Uninstall: return call_ok(w, "zrv_uninstall_indicator", many_item(w));
      case SetsChange::Verify: {
        const auto r = w.m.call("zrv_verify_library_item", {{"itemId", item_id}});
        if (!r.ok || !json::parse(r.json)["ok"].get<bool>()) throw std::runtime_error("verify: " + r.json);
        return;
      }
      case SetsChange::Update: return call_ok(w, "zrv_update_indicator", many_item(w));
      case SetsChange::RollBack: return call_ok(w, "zrv_rollback_to_backup", {{"backupId", backup}});
    }
  });
}

// Each change at both sizes, named BM_TwoTerminals<change><files>Sets.
const bool two_terminals_registered = [] {
  const std::pair<const char*, SetsChange> changes[] = {{"Uninstall", SetsChange::Uninstall},
                                                        {"Verify", SetsChange::Verify},
                                                        {"Update", SetsChange::Update},
                                                        {"RollBack", SetsChange::RollBack}};
  for (const auto& [name, change] : changes)
    for (const int files : {1500, 15000})
      benchmark::RegisterBenchmark(("BM_TwoTerminals" + std::string(name) + std::to_string(files) + "Sets").c_str(),
                                   [files, change = change](benchmark::State& st) { two_terminals(st, files, change); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(files == 1500 ? 3 : 1);
  return true;
}();

// Each change of this shape at 15,000 files over the same at 1,500.
void print_two_terminal_ratios(const std::map<std::string, double>& times) {
  std::printf("\nthe same item in two terminals, names repeated across folders: 15,000 files / 1,500\n");
  for (const char* change : {"Uninstall", "Verify", "Update", "RollBack"}) {
    const auto large = times.find(std::string("BM_TwoTerminals") + change + "15000Sets");
    const auto small = times.find(std::string("BM_TwoTerminals") + change + "1500Sets");
    if (large == times.end() || small == times.end() || small->second <= 0) continue;
    const double ratio = large->second / small->second;
    std::printf("%-10s %9.0f / %7.0f ms = %6.2fx%s\n", change, large->second, small->second, ratio,
                aim_text(ratio, kGrowthAim).c_str());
  }
}

}  // namespace
