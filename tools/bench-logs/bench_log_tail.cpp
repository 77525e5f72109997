// Cost of one tailing call at its bounds: 30 files of 5000 lines against the built-in table, and one
// 1 MiB line against a pattern that backtracking engines take exponential time on.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "log_patterns/log_tail.hpp"
#include "log_patterns/log_patterns.hpp"

namespace fs = std::filesystem;

namespace {

fs::path make_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("zrv-bench-" + name + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

void BM_TailThirtyFullFiles(benchmark::State& state) {
  const auto dir = make_dir("tail");
  std::string body;
  for (int i = 0; i < 5000; ++i) {
    body += "2024.05.01 12:34:56.789\tMyEA EURUSD,H1: tick " + std::to_string(i) +
            (i % 50 == 0 ? " OrderSend error 130: invalid stops" : " nothing to see here") + "\r\n";
  }
  std::vector<fs::path> files;
  for (int f = 0; f < 30; ++f) {
    files.push_back(dir / (std::to_string(f) + ".log"));
    std::ofstream(files.back(), std::ios::binary) << body;
  }
  const auto table = zrv::load_log_patterns_from(std::nullopt);
  for (auto _ : state) {
    auto r = zrv::tail_log_files("t", files, table, 5000);
    benchmark::DoNotOptimize(r.matches.size());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TailThirtyFullFiles)->Unit(benchmark::kMillisecond);

void BM_HostilePatternOnLongLine(benchmark::State& state) {
  auto table = zrv::compile_log_patterns({{"evil", "(x+x+)+y", "", "", "", "", std::nullopt}});
  const std::string line(1024 * 1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(zrv::match_log_pattern(table.at(0), line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_HostilePatternOnLongLine)->Unit(benchmark::kMillisecond);

void BM_LoadTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zrv::load_log_patterns_from(std::nullopt).size());
}
BENCHMARK(BM_LoadTable)->Unit(benchmark::kMicrosecond);

}  // namespace
