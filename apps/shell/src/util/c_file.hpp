#pragma once
// C stdio files opened by their native name: the wide name on Windows, so that any Unicode name opens.
#include <cstdio>
#include <filesystem>
#include <memory>

namespace zrv {

struct CFileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};
using CFile = std::unique_ptr<std::FILE, CFileCloser>;

// `mode` is one of the binary modes "rb", "wb", "ab". Null with errno set when the file does not open.
std::FILE* open_native_file(const std::filesystem::path& path, const char* mode);

}  // namespace zrv
