// Discovery on a computer whose Program Files holds more folders than the program-files search takes
// (6,000): 150 vendors of 40 products, each with a few files, and ten terminals among them. Prints the
// time of each discovery. A program of its own, without the benchmark library, so that the Windows
// build has it too: run under Wine, it shows what the walk costs there, where every call into the
// system is dear.
//   program_files_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "sniffer/discovery.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace zrv;

namespace {

// The process's CPU time in seconds. The C library's clock() on Windows counts wall time.
double cpu_seconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
#else
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
#endif
}

constexpr int kVendors = 150, kProducts = 40, kFilesPerProduct = 6, kTerminals = 10;

void lay_out(const fs::path& pf) {
  for (int v = 0; v < kVendors; ++v) {
    const fs::path vendor = pf / ("Vendor " + std::to_string(v));
    for (int p = 0; p < kProducts; ++p) {
      const fs::path product = vendor / ("Product " + std::to_string(p));
      fs::create_directories(product);
      for (int f = 0; f < kFilesPerProduct; ++f)
        test::write_file(product / ("part" + std::to_string(f) + ".dll"), "MZ");
    }
    // Every fifteenth vendor ships a terminal.
    if (v % (kVendors / kTerminals) == 0) test::write_file(vendor / "Product 0" / "terminal64.exe", "MZ");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::TempDir tmp;
  test::FakePlatform fake;
  const fs::path pf = tmp / "Program Files";
  fake.env->set("ProgramFiles", text::path_text(pf));
  fake.env->set("APPDATA", text::path_text(tmp / "AppData/Roaming"));
  fake.env->set("USERPROFILE", text::path_text(tmp / "User"));
  const auto laid = std::chrono::steady_clock::now();
  lay_out(pf);
  std::printf("laid out %d folders and %d files in %.1f s\n", 1 + kVendors * (kProducts + 1),
              kVendors * kProducts * kFilesPerProduct,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - laid).count());

  auto platform = fake.platform();
  std::vector<double> ms;
  std::size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    found = discover_terminals(*platform, {}, {}).size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::printf("discovery %d: %.0f ms (%.0f ms CPU), %zu terminals\n", i + 1, ms.back(),
                1000.0 * (cpu_seconds() - cpu), found);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.0f ms, best %.0f ms\n", ms[ms.size() / 2], ms.front());
  return 0;
}
