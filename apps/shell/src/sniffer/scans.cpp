#include "sniffer/scans.hpp"

#include <fstream>
#include <iterator>
#include <unordered_map>

#include <unicode/utf8.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "sniffer/shell_link.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return bytes;
}

// The three readings of a shortcut file: UTF-8 (lossy), UTF-16LE from byte 0, from byte 1.
std::vector<std::string> shortcut_decodings(std::string_view bytes) {
  std::vector<std::string> out;
  out.push_back(text::utf8_lossy(bytes));
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t start : {std::size_t{0}, std::size_t{1}}) {
    if (bytes.size() > start + 1) out.push_back(text::utf16le_bytes_to_utf8_lossy(b + start, bytes.size() - start));
  }
  return out;
}

// Links and the other name-surrogate reparse points (junctions, mount points) are not followed. Other
// reparse points, such as cloud-storage placeholders, are ordinary entries.
bool is_link(const fs::directory_entry& e) {
  std::error_code ec;
  if (e.is_symlink(ec)) return true;
#ifdef _WIN32
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(e.path().c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0);
#else
  return false;
#endif
}

}  // namespace

// ----------------------------------------------------------------------------------------------------
// Shortcuts

bool has_portable_flag(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t tok_start = 0, i = 0;
  auto check = [&](int32_t b, int32_t e) {
    std::string_view tok = s.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
    return tok.size() == 9 && (text::ascii_iequals(tok, "/portable") || text::ascii_iequals(tok, "-portable"));
  };
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    bool sep = c == 0 || c == '"' || c == '\'' || (c > 0 && text::is_unicode_space(static_cast<char32_t>(c)));
    if (sep) {
      if (check(tok_start, at)) return true;
      tok_start = i;
    }
  }
  return check(tok_start, n);
}

void extract_exe_paths(std::string_view s, std::vector<fs::path>& out) {
  const std::string lower = text::ascii_lower(s);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::string_view needle : {std::string_view("terminal64.exe"), std::string_view("terminal.exe")}) {
    std::size_t from = 0;
    for (;;) {
      std::size_t p = lower.find(needle, from);
      if (p == std::string::npos) break;
      from = p + needle.size();
      // The closest drive prefix "X:\" or "X:/" before the occurrence (i + 2 < p).
      std::optional<std::size_t> drive;
      for (std::size_t i = p >= 3 ? p - 3 + 1 : 0; i-- > 0;) {
        if (i + 2 < p && letter(s[i]) && s[i + 1] == ':' && (s[i + 2] == '\\' || s[i + 2] == '/')) {
          drive = i;
          break;
        }
      }
      if (!drive) continue;
      std::string_view cand = s.substr(*drive, from - *drive);
      cand = text::trim_chars(cand, std::string_view("\0\"'", 3));
      cand = text::trim_unicode_space(cand);
      if (!cand.empty()) out.push_back(text::path_from_text(cand));
    }
  }
}

std::pair<std::vector<fs::path>, bool> read_shortcut_bytes(std::string_view bytes, unsigned code_page) {
  const auto decodings = shortcut_decodings(bytes);
  const auto link = read_shell_link(bytes, code_page);
  bool portable = link && has_portable_flag(link->arguments);
  for (const auto& d : decodings) {
    if (portable) break;
    portable = has_portable_flag(d);
  }
  // A link saved by the shell holds its target's full path only in the ANSI code page when no part of it
  // needs more: none of the texts below reads a Chinese path of it.
  std::vector<fs::path> raw;
  if (link && link->target) extract_exe_paths(*link->target, raw);
  for (const auto& d : decodings) extract_exe_paths(d, raw);
  std::vector<fs::path> targets;
  std::unordered_set<std::string> seen;
  for (auto& t : raw) {
    if (seen.insert(normalized_path_key(t)).second) targets.push_back(std::move(t));
  }
  return {std::move(targets), portable};
}

void collect_shortcut_files(const fs::path& dir, std::vector<fs::path>& list, int depth) {
  std::error_code ec;
  if (depth > kMaxShortcutDepth || list.size() >= kMaxShortcutFiles || !fs::is_directory(dir, ec)) return;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code eec;
    if (is_link(entry)) {
      // Links and junctions are never followed.
    } else if (entry.is_directory(eec)) {
      collect_shortcut_files(entry.path(), list, depth + 1);
    } else if (!eec) {
      const fs::path ext = entry.path().extension();
      if (text::path_is_unicode(ext) && text::ascii_iequals(text::path_text(ext), ".lnk")) list.push_back(entry.path());
    }
    if (list.size() >= kMaxShortcutFiles) return;
  }
}

std::vector<fs::path> shortcut_roots(const platform::Environment& env) {
  std::vector<fs::path> roots;
  for (auto k : {platform::KnownFolder::Desktop, platform::KnownFolder::PublicDesktop,
                 platform::KnownFolder::StartMenuPrograms, platform::KnownFolder::CommonStartMenuPrograms}) {
    if (auto p = env.known_folder(k)) roots.push_back(std::move(*p));
  }
  return roots;
}

std::vector<ShortcutTarget> scan_shortcuts(const platform::Environment& env) {
  std::vector<fs::path> files;
  for (const auto& root : shortcut_roots(env)) {
    if (files.size() >= kMaxShortcutFiles) break;
    collect_shortcut_files(root, files, 0);
  }
  std::vector<ShortcutTarget> targets;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& file : files) {
    auto bytes = read_all(file);
    if (!bytes) continue;
    auto [paths, portable] = read_shortcut_bytes(*bytes);
    for (const auto& p : paths) {
      auto dir = resolve_install_dir(p);
      if (!dir) continue;
      std::string key = normalized_path_key(*dir);
      auto found = by_key.find(key);
      if (found != by_key.end()) {
        targets[found->second].portable = targets[found->second].portable || portable;
      } else {
        by_key.emplace(std::move(key), targets.size());
        targets.push_back({std::move(*dir), portable});
      }
    }
  }
  return targets;
}

// ----------------------------------------------------------------------------------------------------
// Running terminals

RunningTerminals scan_running_terminals(const platform::Processes& processes) {
  RunningTerminals out;
  for (const auto& proc : processes.list()) {
    if (!proc.executable) continue;
    const fs::path name = proc.executable->filename();
    if (!text::path_is_unicode(name)) continue;
    const std::string n = text::path_text(name);
    if (!text::ascii_iequals(n, "terminal.exe") && !text::ascii_iequals(n, "terminal64.exe")) continue;
    std::string key = normalized_path_key(proc.executable->parent_path());
    for (const auto& arg : proc.arguments) {
      if (text::ascii_iequals(arg, "/portable") || text::ascii_iequals(arg, "-portable")) {
        out.portable_process_keys.insert(key);
        break;
      }
    }
    out.running_keys.insert(std::move(key));
  }
  return out;
}

// ----------------------------------------------------------------------------------------------------
// Origin list

std::optional<std::pair<fs::path, fs::path>> install_path_from_data_folder(const fs::directory_entry& entry,
                                                                           const EnvVars& env) {
  const fs::path name = entry.path().filename();
  if (!text::path_is_unicode(name) || text::path_text(name).size() != 32) return std::nullopt;
  std::error_code ec;
  if (!entry.is_directory(ec)) return std::nullopt;
  auto inst = read_origin_txt(entry.path(), env);
  if (!inst) return std::nullopt;
  return std::make_pair(entry.path(), std::move(*inst));
}

std::vector<std::pair<fs::path, fs::path>> build_origin_list(const std::optional<fs::path>& root, const EnvVars& env) {
  std::vector<std::pair<fs::path, fs::path>> out;
  if (!root) return out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto p = install_path_from_data_folder(*it, env)) out.push_back(std::move(*p));
  }
  return out;
}

// ----------------------------------------------------------------------------------------------------
// Bounded folder search

namespace {

struct SearchState {
  int max_depth = 0;
  std::size_t max_folders = 0;
  std::size_t counter = 0;
  std::unordered_set<std::string> visited;
  std::vector<fs::path> hits;
};

bool skipped_folder_name(const fs::path& name) {
  if (!text::path_is_unicode(name)) return false;
  static constexpr std::string_view kSkip[] = {
      ".git", ".svn", "target", "windows", "$recycle.bin", "node_modules", "system volume information"};
  const std::string n = text::ascii_lower(text::path_text(name));
  for (auto s : kSkip)
    if (n == s) return true;
  return false;
}

void scan_dir_for_terminals(const fs::path& dir, int depth, SearchState& st) {
  std::error_code ec;
  if (st.counter >= st.max_folders || !is_existing_dir(dir)) return;
  if (!st.visited.insert(normalized_path_key(dir)).second) return;
  ++st.counter;
  if (has_terminal_exe(dir)) {
    st.hits.push_back(dir);
    return;
  }
  if (depth >= st.max_depth) return;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code eec;
    if (is_link(entry) || !entry.is_directory(eec)) continue;
    if (skipped_folder_name(entry.path().filename())) continue;
    scan_dir_for_terminals(entry.path(), depth + 1, st);
    if (st.counter >= st.max_folders) break;
  }
}

}  // namespace

std::vector<TerminalInfo> find_terminals_under(const std::vector<fs::path>& roots, int max_depth,
                                               std::size_t max_folders, TerminalSource source,
                                               const DiscoveryContext& ctx) {
  SearchState st;
  st.max_depth = max_depth;
  st.max_folders = max_folders;
  for (const auto& root : roots) {
    scan_dir_for_terminals(root, 0, st);
    if (st.counter >= st.max_folders) break;
  }
  std::vector<TerminalInfo> out;
  std::unordered_set<std::string> given;
  for (auto& hit : st.hits) {
    if (!given.insert(normalized_path_key(hit)).second) continue;
    Platform platform = detect_platform(hit);
    ResolvedDataDir resolved = resolve_data_dir(hit, platform, std::nullopt, ctx);
    out.push_back(build_terminal_info(std::move(hit), std::move(resolved), platform, std::nullopt, source));
  }
  return out;
}

}  // namespace zrv
