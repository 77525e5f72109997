#include "support/scratch_files.hpp"

#include <functional>
#include <string>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zrv::test {
namespace fs = std::filesystem;

#ifdef __linux__
namespace {

// Calls `visit` with the /proc path of each descriptor of this process open on a file in `folder`.
int for_each_open_file_in(const fs::path& folder, const std::function<void(const fs::path&)>& visit) {
  const std::string prefix = fs::weakly_canonical(folder).string() + "/";
  int found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // An anonymous file reads as "<folder>/#<inode> (deleted)", one unlinked after it was made as
    // "<folder>/<name> (deleted)".
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (link_ec || target.rfind(prefix, 0) != 0) continue;
    ++found;
    visit(entry.path());
  }
  return found;
}

}  // namespace

int open_files_in(const fs::path& folder) {
  return for_each_open_file_in(folder, [](const fs::path&) {});
}

int cut_open_files_in(const fs::path& folder, std::uint64_t keep) {
  return for_each_open_file_in(folder, [keep](const fs::path& fd_path) {
    const int fd = ::open(fd_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::ftruncate(fd, static_cast<off_t>(keep));
    ::close(fd);
  });
}
#else
int open_files_in(const fs::path&) { return -1; }
int cut_open_files_in(const fs::path&, std::uint64_t) { return 0; }
#endif

}  // namespace zrv::test
