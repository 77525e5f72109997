#pragma once
// Discovery of every MetaTrader 4/5 installation: seven independent stages merged per installation
// folder, then each data folder checked on disk. Runs anew for every use; never fails.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "sniffer/data_dir.hpp"
#include "sniffer/terminal_info.hpp"

namespace zrv {

// The records under their installation keys, in insertion order.
class DiscoveryMap {
 public:
  std::vector<TerminalInfo>& records() { return records_; }
  const std::vector<TerminalInfo>& records() const { return records_; }
  TerminalInfo* find(const std::string& key);
  void insert(std::string key, TerminalInfo info);

 private:
  std::vector<TerminalInfo> records_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Inserts the candidate, or merges it into the record already kept for its installation folder.
void merge_terminal_candidate(DiscoveryMap& map, TerminalInfo candidate);
// The first path that exists (file or folder), or nothing.
std::optional<std::filesystem::path> first_existing_path(const std::vector<std::filesystem::path>& candidates);
// Candidate paths of one uninstall value (InstallLocation, DisplayIcon, UninstallString), in order.
std::vector<std::filesystem::path> uninstall_value_candidates(std::string_view value, const EnvVars& env);
// MT4 before MT5, then installation paths compared component by component.
void sort_terminals(std::vector<TerminalInfo>& list);

// Every installation on this computer, sorted.
std::vector<TerminalInfo> discover_terminals(const platform::SystemServices& platform,
                                             const std::vector<std::string>& custom_paths,
                                             const std::vector<TerminalDataDirOverride>& overrides);

}  // namespace zrv
