#pragma once
// Resolution of a terminal's real data folder from an ordered list of sources.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sniffer/path_utils.hpp"
#include "sniffer/terminal_info.hpp"

namespace zrv {

// What one discovery learns before its stages; read-only while resolving.
struct DiscoveryContext {
  // (data folder, installation folder) from %APPDATA%\MetaQuotes\Terminal\*\origin.txt, in listing order.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> origin_list;
  // (installation folder, data folder) copies of the settings' overrides, in settings order.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> overrides;
  std::unordered_set<std::string> portable_shortcut_keys;
  std::unordered_set<std::string> running_keys;
  std::unordered_set<std::string> portable_process_keys;
  // %APPDATA%\MetaQuotes\Terminal when APPDATA is known.
  std::optional<std::filesystem::path> appdata_terminal_root;
  // The values of ProgramFiles and ProgramFiles(x86), each when set.
  std::vector<std::filesystem::path> program_files_roots;
  // The process environment, in block order (for %NAME% expansion).
  EnvVars env;

  // normalized_path_key of each installation folder of origin_list and overrides (paths_equal is
  // equality of these keys), filled by index(); resolution computes them itself when they are missing.
  std::vector<std::string> origin_install_keys;
  std::vector<std::string> override_install_keys;
  // Canonical texts of program_files_roots.
  std::vector<std::string> program_files_texts;
  void index();
};

// A folder the caller already suspects, with the source it would be answered with.
struct DataDirCandidate {
  std::filesystem::path dir;
  DataDirSource source;
};

ResolvedDataDir resolve_data_dir(const std::filesystem::path& install_path, Platform platform,
                                 std::optional<DataDirCandidate> candidate, const DiscoveryContext& ctx);

// The 32-character folder name the terminal derives from its installation path: MD5 (upper-case hex)
// of the UTF-16LE bytes of the path text with '/' as '\' in full Unicode upper case.
std::string computed_data_folder_name(std::string_view install_path_text);
// Text test: is installation path text A at or below folder text B ('/' as '\', ASCII case ignored)?
bool path_text_is_under(std::string_view a, std::string_view b);

}  // namespace zrv
