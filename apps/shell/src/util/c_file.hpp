#pragma once
// C stdio files opened by their native name: the wide name on Windows, so that any Unicode name opens.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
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

// Opens the file for appending ("ab"), created when missing, so that other programs may meanwhile read,
// rename or delete it (on Windows: every sharing mode): a log that a viewer or another instance of the
// program holds open can still be rotated. Null with `ec` set when the file does not open.
std::FILE* append_native_file_shared(const std::filesystem::path& path, std::error_code& ec);

// The whole content of a data or log file, read only when it is a regular file (links followed) of at
// most `max_bytes`: a pipe or device is never opened (it could block the reader for ever) and a file
// too large is not read into memory. On failure `ec` is set (IoErrc::not_regular_file,
// IoErrc::file_too_large, or the system's error, which is what a folder gives) and the text is empty.
std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes, std::error_code& ec);
// The same for a file of lines whose end matters most (a log): a regular file larger than `max_bytes`
// gives its last `max_bytes`, less everything up to the first line feed in them (a line cut short).
// While it reads, the program that writes the file may rename or delete it (on Windows: delete sharing),
// so a log's rotation never fails because it is being read.
std::string read_regular_file_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, std::error_code& ec);

}  // namespace zrv
