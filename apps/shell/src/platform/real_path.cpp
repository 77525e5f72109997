#include "platform/real_path.hpp"

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_ordinary_component(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
      case '"': return false;
      default: break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  // Reserved device names as the stem (the part before the first dot), any letter case.
  std::string stem = text::ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::string_view kReserved[] = {"con", "prn", "aux", "nul"};
  for (auto r : kReserved)
    if (stem == r) return false;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9')
    return false;
  return true;
}

bool all_components_ordinary(std::string_view tail) {
  std::size_t pos = 0;
  while (pos < tail.size()) {
    auto next = tail.find('\\', pos);
    if (next == std::string_view::npos) next = tail.size();
    if (!valid_ordinary_component(tail.substr(pos, next - pos))) return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace

std::string strip_extended_prefix(std::string_view t) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";
  if (t.size() > kUncPrefix.size() && text::ascii_iequals(t.substr(0, kUncPrefix.size()), kUncPrefix)) {
    // "\\?\UNC\server\share\rest": a server and a share, both ordinary names, then ordinary components.
    std::string plain = "\\\\" + std::string(t.substr(kUncPrefix.size()));
    std::string_view rest = std::string_view(plain).substr(2);
    const auto server_end = rest.find('\\');
    if (server_end == std::string_view::npos || server_end == 0) return std::string(t);
    const auto share_end = rest.find('\\', server_end + 1);
    const std::string_view share = rest.substr(
        server_end + 1, share_end == std::string_view::npos ? std::string_view::npos : share_end - server_end - 1);
    if (share.empty() || text::utf8_to_utf16(plain).size() >= 261) return std::string(t);
    if (!all_components_ordinary(rest)) return std::string(t);
    return plain;
  }
  if (!t.starts_with(kPrefix)) return std::string(t);
  std::string_view rest = t.substr(kPrefix.size());
  if (rest.size() < 3 || !is_ascii_letter(rest[0]) || rest[1] != ':' || rest[2] != '\\') return std::string(t);
  if (text::utf8_to_utf16(rest).size() >= 261) return std::string(t);
  if (!all_components_ordinary(rest.substr(3))) return std::string(t);
  return std::string(rest);
}

#ifdef _WIN32
namespace {
// `full` with its "\\?\" prefix taken off as strip_extended_prefix says. A name that is not valid Unicode
// keeps its prefix: its text could not be turned back into it.
fs::path without_extended_prefix(const fs::path& full) {
  if (!text::path_is_unicode(full)) return full;
  return text::path_from_text(strip_extended_prefix(text::path_text(full)));
}
}  // namespace
#endif

fs::path absolute_path(const fs::path& p, std::error_code& ec) {
  ec.clear();
#ifdef _WIN32
  if (p.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(p.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      ec = {static_cast<int>(GetLastError()), std::system_category()};
      return {};
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);  // too small: n is the size needed, its terminating NUL included
  }
  return without_extended_prefix(fs::path(buf));
#else
  return fs::absolute(p, ec);
#endif
}

fs::path real_path(const fs::path& p, std::error_code& ec) {
  ec.clear();
#ifdef _WIN32
  // Opened for nothing but its name, shared every way; a folder needs the backup-semantics flag. Links
  // and junctions are followed to what they lead to.
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = {static_cast<int>(GetLastError()), std::system_category()};
    return {};
  }
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n < buf.size()) break;
    buf.resize(n + 1);  // too small: n is the size needed, its terminating NUL included
  }
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (n == 0) {
    ec = {static_cast<int>(err), std::system_category()};
    return {};
  }
  buf.resize(n);
  return without_extended_prefix(fs::path(buf));
#else
  return fs::canonical(p, ec);
#endif
}

}  // namespace zrv
