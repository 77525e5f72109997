#include "deploy/openable_paths.hpp"

#include <optional>
#include <system_error>

#include "sniffer/path_utils.hpp"
#include "sniffer/terminal_lookup.hpp"
#include "core/data_root.hpp"
#include "deploy/library.hpp"
#include "error/app_error.hpp"
#include "platform/platform.hpp"
#include "platform/real_path.hpp"
#include "settings/settings.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace zrv {

namespace {

// The deploy folders of library.json, in the library's order. Nothing when the file is missing or is
// not a library (one bad item hides them all, as for every reader of the library).
std::vector<fs::path> library_deploy_paths(const fs::path& data_dir) {
  std::vector<fs::path> out;
  try {
    for (const auto& item : load_library_index_in(data_dir).items)
      if (!broken_path_text("deployPath", item.deploy_path)) out.push_back(text::path_from_text(item.deploy_path));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// Components of a normalised path, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p.lexically_normal()) out.push_back(c);
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto pc = components(path);
  auto rc = components(root);
  if (rc.empty() || rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (pc[i].native() != rc[i].native()) return false;
  return true;
}

bool has_mql_component(const fs::path& p) {
  for (const auto& c : p) {
    std::string t = text::path_text(c);
    if (t.size() == 4 && (text::ascii_iequals(t, "MQL4") || text::ascii_iequals(t, "MQL5"))) return true;
  }
  return false;
}

}  // namespace

std::vector<fs::path> open_path_roots(const AppState& state) {
  std::vector<fs::path> roots;
  std::optional<fs::path> data_dir;
  try {
    data_dir = data_dir_of(state);
    roots.push_back(*data_dir);
  } catch (const std::exception&) {
  }
  if (state.platform && state.platform->environment) {
    for (const char* var : {"APPDATA", "LOCALAPPDATA"})
      if (auto v = state.platform->environment->get(var)) roots.push_back(text::path_from_text(*v) / "MetaQuotes");
  }
  if (state.shared_settings) {
    const Settings s = read_settings(state);
    for (const auto& o : s.terminal_data_dir_overrides) roots.push_back(text::path_from_text(o.data_dir));
    // Only an entry that names a terminal counts: an older settings.json may hold anything.
    for (const auto& entry : s.custom_terminal_paths) {
      fs::path p = text::path_from_text(entry);
      if (!names_terminal_program(p)) continue;
      std::error_code ec;
      if (fs::is_directory(p, ec)) roots.push_back(std::move(p));
      else if (p.has_parent_path()) roots.push_back(p.parent_path());
    }
  }
  if (data_dir)
    for (auto& p : library_deploy_paths(*data_dir)) roots.push_back(std::move(p));
  // The page offers a discovered terminal's folders (its health report opens the install folder). A
  // terminal counts only while its folder holds the terminal's program.
  if (state.platform && state.shared_settings) {
    try {
      for (auto& t : discover_with_settings(state)) {
        if (!names_terminal_program(t.install_path)) continue;
        roots.push_back(t.install_path);
        if (t.data_dir) roots.push_back(*t.data_dir);
      }
    } catch (const std::exception&) {
    }
  }
  return roots;
}

fs::path openable_path(const AppState& state, const std::string& raw) {
  const fs::path given = text::path_from_text(raw);

  std::error_code ec;
  const auto st = fs::status(given, ec);
  if (raw.empty() || ec || !fs::exists(st)) throw AppError(ErrorKind::SystemIo, "path not exists: " + excerpt(raw));

  // The path that is checked is the path that is opened: links and ".." resolved.
  fs::path resolved = canonical_form(given, ec);
  if (ec) {
    std::error_code aec;
    resolved = absolute_path(given, aec).lexically_normal();
    if (aec) resolved = given.lexically_normal();
  }

  bool allowed = has_mql_component(resolved);
  if (!allowed) {
    for (const auto& root : open_path_roots(state)) {
      if (is_within(resolved, canonical_or_same(root))) {
        allowed = true;
        break;
      }
    }
  }
  if (!allowed)
    throw AppError(ErrorKind::DeployInvalidPath, "refused to open path outside allowed directories: " + raw);

  return resolved;
}

}  // namespace zrv
