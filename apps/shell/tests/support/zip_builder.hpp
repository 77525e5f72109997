#pragma once
// Builds zip archives for tests with libzip, including hostile ones: any entry name (written under a
// placeholder and patched into the archive's bytes afterwards, so names libzip would refuse or that
// repeat can be made), link entries, encrypted entries and damaged data.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zrv::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  bool encrypted = false;
  bool symlink = false;  // Unix link; data is the link's target
  bool bzip2 = false;    // another compression method
};

// Writes the archive; entries keep their order.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);
// Replaces the first occurrence of `from` in the file's bytes by `to` (same length); false when absent.
bool patch_bytes(const std::filesystem::path& path, const std::string& from, const std::string& to, int count = -1);

}  // namespace zrv::test
