// Cost of one tailing call at its bounds: 30 files of 5000 lines against the built-in table, and one
// 1 MiB line against a pattern that backtracking engines take exponential time on; and the call the page
// makes (3 files, 500 lines) on a busy terminal: a month of 34 MiB day logs in GBK.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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

void BM_BusyTerminalPageArguments(benchmark::State& state) {
  const auto dir = make_dir("busy");
  const auto logs = dir / "MQL4" / "Logs";
  fs::create_directories(logs);
  // An expert log as MT4 writes it on a Chinese Windows: GBK ("黄金EA"), CR LF, an error now and then.
  std::string body;
  for (int i = 0; body.size() < 34u * 1024 * 1024; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "0\t%02d:%02d:%02d.%03d\t", i / 360000 % 24, i / 6000 % 60, i / 100 % 60,
                  i % 100 * 10);
    body += head;
    body +=
        "\xBB\xC6\xBD\xF0"
        "EA XAUUSD,M5: ";
    body += i % 1000 == 999 ? "OrderSend error 134: not enough money\r\n" : "tick processed, spread 12\r\n";
  }
  for (int day = 1; day <= 30; ++day) {
    char name[16];
    std::snprintf(name, sizeof name, "202604%02d.log", day);
    std::ofstream(logs / name, std::ios::binary) << body;
    fs::last_write_time(logs / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * (30 - day)));
  }
  const auto table = zrv::load_log_patterns_from(std::nullopt);
  for (auto _ : state) {
    auto r = zrv::tail_terminal_logs("t", false, dir, table, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(r.matches.size());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BusyTerminalPageArguments)->Unit(benchmark::kMillisecond)->Iterations(50);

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
