#pragma once
// C stdio files opened by their native name: the wide name on Windows, so that any Unicode name opens.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace zrv {

struct CFileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};
using CFile = std::unique_ptr<std::FILE, CFileCloser>;

// `mode` is one of the binary modes "rb", "wb", "ab". Null with errno set when the file does not open.
std::FILE* open_native_file(const std::filesystem::path& path, const char* mode);
// Opens the file for reading ("rb") so that other programs may meanwhile also write, rename or delete
// it (on Windows: every sharing mode, delete included; a plain open refuses them delete and rename). For
// a long read such as a digest, which must not make another program's replace of the file fail. Null
// with `ec` set when the file does not open.
std::FILE* open_native_file_shared(const std::filesystem::path& path, std::error_code& ec);

}  // namespace zrv
