#include "commands/store/update_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "manifest/manifest_loader.hpp"
#include "commands/terminals/terminal_commands.hpp"
#include "deploy/library.hpp"
#include "error/app_error.hpp"
#include "manifest/catalogue.hpp"
#include "util/text.hpp"

namespace zrv {

namespace {

std::string jstr(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The size rule: the first member (in key order) of "packages", its "sizeBytes" or else "size_bytes",
// counted only when it is a non-negative integer.
std::uint64_t package_size_of(const nlohmann::json& packages) {
  if (!packages.is_object() || packages.empty()) return 0;
  const nlohmann::json* first = nullptr;
  std::string first_key;
  for (auto it = packages.begin(); it != packages.end(); ++it) {
    if (!first || it.key() < first_key) {
      first = &it.value();
      first_key = it.key();
    }
  }
  if (!first->is_object()) return 0;
  const nlohmann::json* v = nullptr;
  if (first->contains("sizeBytes"))
    v = &(*first)["sizeBytes"];
  else if (first->contains("size_bytes"))
    v = &(*first)["size_bytes"];
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

std::string zrv_check_updates(AppState& state, const ArgReader&) {
  const auto manifest = load_manifest_shared(state, false);
  const LibraryIndex library = load_library_index();
  std::string out = "[";
  bool first = true;
  for (const LibraryItem& rec : library.items) {
    auto it = std::find_if(manifest->indicators.begin(), manifest->indicators.end(),
                           [&](const IndicatorSummary& s) { return s.id == rec.indicator_id; });
    if (it == manifest->indicators.end() || it->version_code <= rec.version_code) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"indicatorId\":" + jstr(rec.indicator_id) + ",\"terminalId\":" + jstr(rec.terminal_id) +
           ",\"currentVersion\":" + jstr(rec.version) + ",\"latestVersion\":" + jstr(it->version) +
           ",\"sizeBytes\":" + std::to_string(package_size_of(it->packages)) + "}";
  }
  out += ']';
  return out;
}

std::string zrv_check_install_conflicts(AppState& state, const ArgReader& args) {
  const std::string id = args.text("indicatorId");
  const std::string terminal_id = args.text("targetTerminalId");
  IndicatorSummary item;
  {
    const auto manifest = load_manifest_shared(state, false);
    auto it = std::find_if(manifest->indicators.begin(), manifest->indicators.end(),
                           [&](const IndicatorSummary& s) { return s.id == id; });
    if (it == manifest->indicators.end()) throw AppError(ErrorKind::StoreIndicatorNotFound, excerpt(id));
    item = *it;
  }
  const TerminalInfo terminal = find_terminal(state, terminal_id);
  const LibraryIndex library = load_library_index();
  std::vector<const LibraryItem*> mine;
  for (const auto& rec : library.items)
    if (rec.terminal_id == terminal.id) mine.push_back(&rec);

  std::vector<std::string> conflicts;
  const std::string incoming = ",\"incomingVersion\":" + jstr(item.version) + "}";
  if (std::find(item.platforms.begin(), item.platforms.end(), terminal.platform) == item.platforms.end()) {
    conflicts.push_back(
        "{\"kind\":\"PLATFORM_MISMATCH\",\"severity\":\"error\",\"i18nKey\":\"conflicts.platform_mismatch\"" +
        incoming);
  } else {
    for (const LibraryItem* rec : mine) {
      if (rec->indicator_id != id) continue;
      conflicts.push_back("{\"kind\":\"DUPLICATE_INSTALL\",\"severity\":\"info\",\"otherIndicatorId\":" +
                          jstr(rec->indicator_id) + ",\"i18nKey\":\"conflicts.duplicate_install\",\"installedVersion\":" +
                          jstr(rec->version) + incoming);
      break;
    }
    const std::string slug = text::unicode_lower(item.slug);
    if (!slug.empty()) {
      for (const LibraryItem* rec : mine) {
        if (rec->indicator_id == id) continue;
        std::vector<std::string> files;
        for (const auto& f : rec->deployed_files)
          if (text::unicode_lower(f).find(slug) != std::string::npos) files.push_back(f);
        if (files.empty()) continue;
        std::string list = "[";
        for (std::size_t i = 0; i < files.size(); ++i) list += (i ? "," : "") + jstr(files[i]);
        list += "]";
        conflicts.push_back("{\"kind\":\"CROSS_ID_FILENAME\",\"severity\":\"warn\",\"otherIndicatorId\":" +
                            jstr(rec->indicator_id) + ",\"conflictingFiles\":" + list +
                            ",\"i18nKey\":\"conflicts.cross_id_filename\",\"installedVersion\":" + jstr(rec->version) +
                            incoming);
      }
    }
  }
  std::string out = "{\"indicatorId\":" + jstr(id) + ",\"targetTerminalId\":" + jstr(terminal_id) + ",\"conflicts\":[";
  for (std::size_t i = 0; i < conflicts.size(); ++i) out += (i ? "," : "") + conflicts[i];
  out += "]}";
  return out;
}

}  // namespace zrv
