#include "util/file_copy.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zrv {

void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  ec.clear();
#ifdef _WIN32
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  }
#else
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
#endif
}

}  // namespace zrv
