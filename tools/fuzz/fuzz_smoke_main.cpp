// A short, deterministic stand-in for libFuzzer, so that every fuzz target also runs in the ordinary
// test command: each seed of the corpus folder, then a fixed number of mutations of the seeds
// (bytes flipped, cut, repeated and spliced). A failing input makes the target abort.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
void run(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <corpus folder> [mutations]\n";
    return 2;
  }
  const int mutations = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    seeds.push_back(buf.str());
  }
  seeds.emplace_back();
  for (const auto& s : seeds) run(s);
  std::mt19937_64 rng(0x5eed);
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  for (int i = 0; i < mutations; ++i) {
    std::string s = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(8));
    for (int k = 0; k < edits; ++k) {
      switch (pick(5)) {
        case 0:
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
          break;
        case 2: s.resize(pick(s.size() + 1)); break;
        case 3: {
          const auto at = pick(s.size() + 1);
          const auto len = pick(16);
          s.insert(at, s.substr(pick(s.size() + 1), len));
          break;
        }
        default: {
          const auto& other = seeds[pick(seeds.size())];
          s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        }
      }
    }
    run(s);
  }
  std::cout << seeds.size() << " seeds, " << mutations << " mutations: no failure\n";
  return 0;
}
