#pragma once
// The evidence discovery gathers beyond the registry: shortcuts, running terminals, origin files under
// %APPDATA%\MetaQuotes\Terminal and bounded folder searches. Every scan is bounded and never fails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "sniffer/data_dir.hpp"
#include "sniffer/terminal_info.hpp"
#include "util/text.hpp"

namespace zrv {

inline constexpr std::size_t kMaxShortcutFiles = 2000;
inline constexpr int kMaxShortcutDepth = 5;
// Real shortcuts take a few kilobytes; a larger file named so is not read.
inline constexpr std::uintmax_t kMaxShortcutBytes = 1u << 20;

struct ShortcutTarget {
  std::filesystem::path install_dir;
  bool portable = false;
};

// Installations that the user's shortcuts start (Desktop, Public Desktop, both Start Menus).
std::vector<ShortcutTarget> scan_shortcuts(const platform::Environment& env);
// Shortcut roots in scan order, each when its folder is known.
std::vector<std::filesystem::path> shortcut_roots(const platform::Environment& env);
// Appends the ".lnk" files under a folder (depth 0 = the root; at most depth 5 and 2000 files): regular
// files only, links and junctions not followed.
void collect_shortcut_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& list, int depth);
// read_shortcut_bytes of one shortcut file; nothing when it is not a regular file of at most
// kMaxShortcutBytes or cannot be read. Never blocks on a pipe.
std::optional<std::pair<std::vector<std::filesystem::path>, bool>> read_shortcut_file(
    const std::filesystem::path& file);
// Targets and portable flag of one shortcut file's bytes: first the target the link names (its narrow
// texts in `code_page`, the system's ANSI code page), then the paths found in the bytes read as text.
std::pair<std::vector<std::filesystem::path>, bool> read_shortcut_bytes(std::string_view bytes,
                                                                        unsigned code_page = text::ansi_code_page());
// A token "/portable" or "-portable" (any case) between white space, NUL and quotes.
bool has_portable_flag(std::string_view text);
// Drive-rooted paths ending in terminal64.exe, then terminal.exe, found in free text.
void extract_exe_paths(std::string_view text, std::vector<std::filesystem::path>& out);

struct RunningTerminals {
  std::unordered_set<std::string> running_keys;
  std::unordered_set<std::string> portable_process_keys;
};
RunningTerminals scan_running_terminals(const platform::Processes& processes);

// One entry of %APPDATA%\MetaQuotes\Terminal: (the data folder, the installation its origin.txt names).
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> install_path_from_data_folder(
    const std::filesystem::directory_entry& entry, const EnvVars& env);
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> build_origin_list(
    const std::optional<std::filesystem::path>& appdata_terminal_root, const EnvVars& env);

// While one is alive on this thread, the bounded folder searches list each folder once and take it as
// it was then: the search beside the installations found reuses the program-files search's listings,
// and a command that discovers twice (finds a terminal, changes the settings, lists again) walks the
// folders once. A memo made while another is alive adds nothing: the outer one is used.
class FolderSearchMemo {
 public:
  FolderSearchMemo();
  ~FolderSearchMemo();
  FolderSearchMemo(const FolderSearchMemo&) = delete;
  FolderSearchMemo& operator=(const FolderSearchMemo&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Installation folders below the roots (depth and folder count bounded; the count is shared by all
// roots), as candidate records of the given source, in the order found.
std::vector<TerminalInfo> find_terminals_under(const std::vector<std::filesystem::path>& roots, int max_depth,
                                               std::size_t max_folders, TerminalSource source,
                                               const DiscoveryContext& ctx);

}  // namespace zrv
