#include "sniffer/scans.hpp"

#include <unordered_map>

#include <unicode/utf8.h>

#include "platform/folder_listing.hpp"
#include "sniffer/shell_link.hpp"
#include "util/c_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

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

bool is_shortcut_name(const fs::path& name) {
  const fs::path ext = name.extension();
  return text::path_is_unicode(ext) && text::ascii_iequals(text::path_text(ext), ".lnk");
}

// Shortcut folders below a root known to be a folder: what the listing says is a folder is one, and
// links and junctions are never followed.
void collect_shortcuts_below(const fs::path& dir, std::vector<fs::path>& list, int depth) {
  if (depth > kMaxShortcutDepth || list.size() >= kMaxShortcutFiles) return;
  list_folder(dir, [&](const FolderEntry& e) {
    if (e.kind == FolderEntryKind::Folder) {
      collect_shortcuts_below(dir / e.name, list, depth + 1);
    } else if (e.kind == FolderEntryKind::File && is_shortcut_name(e.name)) {
      // Only a regular file: a pipe named so would hold the scan for ever.
      list.push_back(dir / e.name);
    }
    return list.size() < kMaxShortcutFiles;
  });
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
  collect_shortcuts_below(dir, list, depth);
}

std::optional<std::pair<std::vector<fs::path>, bool>> read_shortcut_file(const fs::path& file) {
  std::error_code ec;
  const std::string bytes = read_regular_file(file, kMaxShortcutBytes, ec);
  if (ec) return std::nullopt;
  return read_shortcut_bytes(bytes);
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
    auto read = read_shortcut_file(file);
    if (!read) continue;
    auto& [paths, portable] = *read;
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

// What one listing of a folder told the search.
struct FolderListing {
  bool terminal = false;          // it holds a terminal program
  std::vector<fs::path> folders;  // the folders below it worth searching, as listed
};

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

bool is_terminal_program_name(const fs::path& name) {
#ifdef _WIN32
  // Windows finds the program whatever the letter case of its name.
  return text::ascii_iequals(text::path_text(name), "terminal.exe") ||
         text::ascii_iequals(text::path_text(name), "terminal64.exe");
#else
  return name == "terminal.exe" || name == "terminal64.exe";
#endif
}

FolderListing list_for_search(const fs::path& dir, bool want_folders) {
  FolderListing out;
  const bool listed = list_folder(dir, [&](const FolderEntry& e) {
    if (is_terminal_program_name(e.name)) {
      // A link to the program counts as the program.
      if (e.kind == FolderEntryKind::File || (e.kind == FolderEntryKind::Link && is_existing_file(dir / e.name)))
        out.terminal = true;
    } else if (want_folders && e.kind == FolderEntryKind::Folder && !skipped_folder_name(e.name)) {
      out.folders.push_back(e.name);
    }
    return true;
  });
  // A folder that cannot be listed may still hold the program under its known names.
  if (!listed) out.terminal = has_terminal_exe(dir);
  return out;
}

}  // namespace

struct FolderSearchMemo::Impl {
  // By the search's key of a folder (its canonical text, ASCII letters lower-cased).
  std::unordered_map<std::string, FolderListing> listings;
};

namespace {

thread_local FolderSearchMemo::Impl* t_search_memo = nullptr;

// One folder reached as `dir`, whose canonical form is `canonical`: for a root resolved once, below it
// the parent's with the name as listed (no link is followed, so nothing else can change it). One
// listing tells both whether the folder holds a terminal program and which folders lie below it.
void scan_dir_for_terminals(const fs::path& dir, const fs::path& canonical, int depth, SearchState& st) {
  if (st.counter >= st.max_folders) return;
  std::string key = text::ascii_lower(text::path_text(canonical));
  if (st.visited.count(key) != 0) return;
  ++st.counter;
  const bool want_folders = depth < st.max_depth;
  FolderListing fresh;
  const FolderListing* listing = &fresh;
  if (t_search_memo) {
    // Remembered with the folders below it whatever the depth: another search may reach it higher up.
    auto [it, added] = t_search_memo->listings.try_emplace(key);
    if (added) it->second = list_for_search(dir, true);
    listing = &it->second;
  } else {
    fresh = list_for_search(dir, want_folders);
  }
  st.visited.insert(std::move(key));
  if (listing->terminal) {
    st.hits.push_back(dir);
    return;
  }
  if (!want_folders) return;
  for (const auto& name : listing->folders) {
    scan_dir_for_terminals(dir / name, canonical / name, depth + 1, st);
    if (st.counter >= st.max_folders) break;
  }
}

}  // namespace

FolderSearchMemo::FolderSearchMemo() {
  if (t_search_memo) return;
  impl_ = std::make_unique<Impl>();
  t_search_memo = impl_.get();
}

FolderSearchMemo::~FolderSearchMemo() {
  if (impl_) t_search_memo = nullptr;
}

std::vector<TerminalInfo> find_terminals_under(const std::vector<fs::path>& roots, int max_depth,
                                               std::size_t max_folders, TerminalSource source,
                                               const DiscoveryContext& ctx) {
  SearchState st;
  st.max_depth = max_depth;
  st.max_folders = max_folders;
  for (const auto& root : roots) {
    if (is_existing_dir(root)) scan_dir_for_terminals(root, canonical_or_same(root), 0, st);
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
