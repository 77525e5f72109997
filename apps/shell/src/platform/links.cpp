#include "platform/links.hpp"

#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "error/app_error.hpp"
#include "platform/file_presence.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

bool is_link_or_junction(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::symlink) return true;
#ifdef _WIN32
  // Junctions are not symbolic links to the standard library; the reparse tag tells. Placeholders of
  // cloud storage are reparse points too, but not name surrogates: they are ordinary files.
  const DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(p.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return IsReparseTagNameSurrogate(found.dwReserved0);
#else
  return false;
#endif
}

namespace {

[[noreturn]] void refuse_link(const fs::path& link) {
  throw AppError::path_refused("link", text::path_text(link),
                               "'" + text::path_text(link) +
                                   "' is a link or junction; a file that is a link is never replaced, written or "
                                   "deleted through");
}

}  // namespace

bool refuse_link_at(const fs::path& path) {
  if (!file_is_there(path)) return false;
  if (is_link_or_junction(path)) refuse_link(path);
  return true;
}

std::uintmax_t remove_owned_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return 0;
  }
  std::uintmax_t removed = 0;
  if (fs::is_directory(st) && !is_link_or_junction(path)) {
    // The names first, then the deletes: a listing is not changed under its own iteration.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return removed;
    for (const auto& child : children) {
      removed += remove_owned_tree(child, ec);
      if (ec) return removed;
    }
  }
  if (remove_owned_file(path, ec)) ++removed;
  return removed;
}

}  // namespace zrv
