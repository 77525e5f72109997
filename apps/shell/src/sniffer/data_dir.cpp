#include "sniffer/data_dir.hpp"

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

std::string computed_data_folder_name(std::string_view install_path_text) {
  std::string t(install_path_text);
  for (auto& c : t)
    if (c == '/') c = '\\';
  const std::u16string upper = text::unicode_upper(text::utf8_to_utf16(t));
  std::string bytes;
  bytes.reserve(upper.size() * 2);
  for (char16_t c : upper) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return md5_hex(bytes, HexCase::Upper);
}

bool path_text_is_under(std::string_view a_in, std::string_view b_in) {
  auto norm = [](std::string_view s) {
    std::string t = text::ascii_lower(s);
    for (auto& c : t)
      if (c == '/') c = '\\';
    return t;
  };
  std::string a = norm(a_in), b = norm(b_in);
  if (a == b) return true;
  std::string_view bt = b;
  while (bt.ends_with('\\')) bt.remove_suffix(1);
  return a.size() > bt.size() && a.starts_with(bt) && a[bt.size()] == '\\';
}

void DiscoveryContext::index() {
  origin_install_keys.clear();
  for (const auto& o : origin_list) origin_install_keys.push_back(normalized_path_key(o.second));
  override_install_keys.clear();
  for (const auto& o : overrides) override_install_keys.push_back(normalized_path_key(o.first));
  program_files_texts.clear();
  for (const auto& pf : program_files_roots) program_files_texts.push_back(text::path_text(canonical_or_same(pf)));
}

ResolvedDataDir resolve_data_dir(const fs::path& install_path, Platform platform,
                                 std::optional<DataDirCandidate> candidate, const DiscoveryContext& ctx) {
  // Canonical text of the installation (unchanged path when that fails); its key for comparisons.
  const std::string canon_text = text::path_text(canonical_or_same(install_path));
  const std::string key = text::ascii_lower(canon_text);
  const bool override_keys = ctx.override_install_keys.size() == ctx.overrides.size();
  const bool origin_keys = ctx.origin_install_keys.size() == ctx.origin_list.size();
  // The user's override wins over every guess; the first entry for this installation decides whether
  // overrides count.
  for (std::size_t i = 0; i < ctx.overrides.size(); ++i) {
    const auto& [inst, data] = ctx.overrides[i];
    if (override_keys ? ctx.override_install_keys[i] != key : !paths_equal(inst, install_path)) continue;
    if (is_mql_root(data, platform)) return {data, DataDirSource::ManualOverride};
    break;
  }
  // A terminal started portable keeps its data in its installation folder.
  if (ctx.portable_process_keys.count(key)) return {install_path, DataDirSource::PortableProcess};
  if (ctx.portable_shortcut_keys.count(key)) return {install_path, DataDirSource::PortableShortcut};
  // The caller's own suspicion, when it holds MQL folders.
  if (candidate && is_mql_root(candidate->dir, platform)) return {std::move(candidate->dir), candidate->source};
  // A data folder under %APPDATA%\MetaQuotes\Terminal whose origin.txt names this installation.
  for (std::size_t i = 0; i < ctx.origin_list.size(); ++i) {
    const auto& [data, inst] = ctx.origin_list[i];
    if (origin_keys ? ctx.origin_install_keys[i] != key : !paths_equal(inst, install_path)) continue;
    if (is_mql_root(data, platform)) return {data, DataDirSource::AppDataOrigin};
    break;
  }
  // The folder name the terminal computes from its installation path, for data folders without origin.txt.
  if (ctx.appdata_terminal_root) {
    fs::path dir = *ctx.appdata_terminal_root / computed_data_folder_name(canon_text);
    if (is_mql_root(dir, platform)) return {dir, DataDirSource::ComputedHash};
  }
  // Last, the installation's own layout; never under the program-files folders, where a terminal may not
  // write and so never keeps its data.
  if (ctx.program_files_texts.size() == ctx.program_files_roots.size()) {
    for (const auto& pf : ctx.program_files_texts)
      if (path_text_is_under(canon_text, pf)) return {};
  } else {
    for (const auto& pf : ctx.program_files_roots)
      if (path_text_is_under(canon_text, text::path_text(canonical_or_same(pf)))) return {};
  }
  bool has_config = is_existing_dir(install_path / "config");
  bool has_mql = is_existing_dir(install_path / "MQL4") || is_existing_dir(install_path / "MQL5");
  if (has_config && has_mql && is_mql_root(install_path, platform)) return {install_path, DataDirSource::InstallLayout};
  return {};
}

}  // namespace zrv
