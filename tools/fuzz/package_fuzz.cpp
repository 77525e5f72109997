// Fuzzes the package readers: the inner manifest reader (what reads writes back and reads again equal)
// and the unpacker (any archive either unpacks or fails with AppError, and nothing appears outside the
// stage folder: no file beside it and no link inside it).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "deploy/unpack.hpp"
#include "error/app_error.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "zrv-package-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
  }
};

void check_manifest(const std::string& text) {
  zrv::PackageInnerManifest m;
  try {
    m = zrv::read_package_inner_manifest(text);
  } catch (const zrv::record::RecordError&) {
    return;
  }
  if (!(zrv::read_package_inner_manifest(zrv::record::write_compact(m)) == m)) std::abort();
  if (!(zrv::read_package_inner_manifest(zrv::record::write_pretty(m)) == m)) std::abort();
}

void check_unpack(const std::string& bytes) {
  static Cleanup cleanup;
  const fs::path dir = work_dir();
  const fs::path zip = dir / "pkg.zip";
  const fs::path stage = dir / "stage";
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::create_directories(stage);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  zrv::UnpackLimits limits;
  limits.max_total_bytes = 4 << 20;
  limits.max_entries = 512;
  try {
    zrv::extract_package(zip, stage, limits);
  } catch (const zrv::AppError&) {
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path() != zip && e.path() != stage) std::abort();  // something written beside the stage folder
  }
  for (auto it = fs::recursive_directory_iterator(stage); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_manifest(input);
  check_unpack(input);
  return 0;
}
