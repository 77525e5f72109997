#include "sniffer/shell_link.hpp"

#include <algorithm>
#include <cstdint>

#include "util/text.hpp"

namespace zrv {
namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr std::string_view kLinkClsid{"\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16};

// Link flags.
constexpr std::uint32_t kHasTargetIdList = 0x01, kHasLinkInfo = 0x02, kHasName = 0x04, kHasRelativePath = 0x08,
                        kHasWorkingDir = 0x10, kHasArguments = 0x20, kHasIconLocation = 0x40, kIsUnicode = 0x80;
// Location information flags: a local path (volume and base path) is present.
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x01;

struct Reader {
  std::string_view b;
  bool u16(std::size_t at, std::uint32_t& v) const {
    if (at > b.size() || b.size() - at < 2) return false;
    v = static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
    return true;
  }
  bool u32(std::size_t at, std::uint32_t& v) const {
    std::uint32_t lo = 0, hi = 0;
    if (!u16(at, lo) || !u16(at + 2, hi)) return false;
    v = lo | hi << 16;
    return true;
  }
  // A NUL-terminated narrow text from `at`, in the code page.
  std::optional<std::string> narrow_z(std::size_t at, unsigned code_page) const {
    if (at >= b.size()) return std::nullopt;
    const auto end = b.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    return text::code_page_to_utf8(b.substr(at, end - at), code_page);
  }
  // A text of UTF-16 units from `at`: `count` of them, or up to a NUL unit when count is nullopt.
  std::optional<std::string> wide(std::size_t at, std::optional<std::size_t> count) const {
    std::u16string w;
    for (std::size_t i = at;; i += 2) {
      if (count && w.size() == *count) break;
      std::uint32_t u = 0;
      if (!u16(i, u)) return std::nullopt;
      if (!count && u == 0) break;
      w.push_back(static_cast<char16_t>(u));
    }
    return text::utf16_to_utf8_lossy(w);
  }
};

// The local path of the location information block at `at` of `size` bytes: base path and suffix.
std::optional<std::string> local_path(const Reader& whole, std::size_t at, std::size_t size, unsigned code_page) {
  const Reader r{whole.b.substr(at, size)};
  std::uint32_t header = 0, flags = 0, base = 0, suffix = 0;
  if (!r.u32(4, header) || !r.u32(8, flags) || !r.u32(16, base) || !r.u32(24, suffix)) return std::nullopt;
  if ((flags & kVolumeIdAndLocalBasePath) == 0) return std::nullopt;
  std::uint32_t base_w = 0, suffix_w = 0;
  if (header >= 0x24 && r.u32(28, base_w) && r.u32(32, suffix_w) && base_w != 0) {
    auto b = r.wide(base_w, std::nullopt);
    if (!b) return std::nullopt;
    auto s = suffix_w != 0 ? r.wide(suffix_w, std::nullopt) : std::optional<std::string>("");
    return *b + s.value_or("");
  }
  auto b = r.narrow_z(base, code_page);
  if (!b) return std::nullopt;
  auto s = suffix != 0 ? r.narrow_z(suffix, code_page) : std::optional<std::string>("");
  return *b + s.value_or("");
}

}  // namespace

std::optional<ShellLink> read_shell_link(std::string_view bytes, unsigned code_page) {
  const Reader r{bytes};
  std::uint32_t header = 0, flags = 0;
  if (!r.u32(0, header) || header != kHeaderSize || bytes.size() < kHeaderSize ||
      bytes.substr(4, kLinkClsid.size()) != kLinkClsid || !r.u32(0x14, flags))
    return std::nullopt;
  ShellLink link;
  std::size_t pos = kHeaderSize;
  if (flags & kHasTargetIdList) {
    std::uint32_t n = 0;
    if (!r.u16(pos, n)) return link;
    pos += 2 + n;
  }
  if (flags & kHasLinkInfo) {
    std::uint32_t n = 0;
    if (!r.u32(pos, n) || n < 4 || n > bytes.size() - pos) return link;
    link.target = local_path(r, pos, n, code_page);
    pos += n;
  }
  // The string data: each a count of characters and the characters, UTF-16 or in the code page.
  for (const std::uint32_t part : {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation}) {
    if ((flags & part) == 0) continue;
    std::uint32_t count = 0;
    if (!r.u16(pos, count)) return link;
    pos += 2;
    std::optional<std::string> s;
    if (flags & kIsUnicode) {
      s = r.wide(pos, count);
      pos += 2 * std::size_t{count};
    } else {
      if (count > bytes.size() - std::min(pos, bytes.size())) return link;
      s = text::code_page_to_utf8(bytes.substr(pos, count), code_page);
      pos += count;
    }
    if (!s) return link;
    if (part == kHasArguments) link.arguments = std::move(*s);
  }
  return link;
}

}  // namespace zrv
