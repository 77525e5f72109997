#include "deploy/install_checks.hpp"

#include <algorithm>
#include <locale>

#include <nlohmann/json.hpp>

namespace zrv {

const record::Schema& record_schema(record::Tag<UpdateInfo>) {
  using T = UpdateInfo;
  static const record::Schema s{"UpdateInfo",
                                {
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::current_version>("currentVersion"),
                                    record::required<&T::latest_version>("latestVersion"),
                                    record::required<&T::size_bytes>("sizeBytes"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<InstallConflict>) {
  using T = InstallConflict;
  static const record::Schema s{"InstallConflict",
                                {
                                    record::required<&T::kind>("kind"),
                                    record::required<&T::severity>("severity"),
                                    record::optional<&T::other_indicator_id>("otherIndicatorId"),
                                    record::optional<&T::conflicting_files>("conflictingFiles"),
                                    record::required<&T::i18n_key>("i18nKey"),
                                    record::optional<&T::installed_version>("installedVersion"),
                                    record::required<&T::incoming_version>("incomingVersion"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<ConflictReport>) {
  using T = ConflictReport;
  static const record::Schema s{"ConflictReport",
                                {
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::target_terminal_id>("targetTerminalId"),
                                    record::required<&T::conflicts>("conflicts"),
                                }};
  return s;
}

namespace {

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

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const std::ctype<wchar_t>* utf8_ctype() {
  static const std::ctype<wchar_t>* ct = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return ct;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  const auto* ct = utf8_ctype();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {  // not UTF-8: keep the byte
      out += s[i++];
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out += s[i++];
      continue;
    }
    char32_t l = c;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') l = c + 32;
    } else if (ct) {
      l = static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(c)));
    }
    append_utf8(out, l);
    i += len;
  }
  return out;
}

std::vector<UpdateInfo> available_updates(const Manifest& manifest, const LibraryIndex& library) {
  std::vector<UpdateInfo> updates;
  for (const LibraryItem& rec : library.items) {
    const IndicatorSummary* latest = find_item_or_null(manifest, rec.indicator_id);
    if (!latest || latest->version_code <= rec.version_code) continue;
    updates.push_back({rec.indicator_id, rec.terminal_id, rec.version, latest->version, package_size_of(latest->packages)});
  }
  return updates;
}

std::vector<InstallConflict> install_conflicts(const IndicatorSummary& item, const TerminalInfo& terminal,
                                               const LibraryIndex& library) {
  std::vector<const LibraryItem*> mine;
  for (const auto& rec : library.items)
    if (rec.terminal_id == terminal.id) mine.push_back(&rec);

  std::vector<InstallConflict> conflicts;
  if (std::find(item.platforms.begin(), item.platforms.end(), terminal.platform) == item.platforms.end()) {
    conflicts.push_back({"PLATFORM_MISMATCH", "error", std::nullopt, std::nullopt, "conflicts.platform_mismatch",
                         std::nullopt, item.version});
    return conflicts;
  }
  for (const LibraryItem* rec : mine) {
    if (rec->indicator_id != item.id) continue;
    conflicts.push_back({"DUPLICATE_INSTALL", "info", rec->indicator_id, std::nullopt, "conflicts.duplicate_install",
                         rec->version, item.version});
    break;
  }
  const std::string slug = unicode_lower(item.slug);
  if (slug.empty()) return conflicts;
  for (const LibraryItem* rec : mine) {
    if (rec->indicator_id == item.id) continue;
    std::vector<std::string> files;
    for (const auto& f : rec->deployed_files)
      if (unicode_lower(f).find(slug) != std::string::npos) files.push_back(f);
    if (files.empty()) continue;
    conflicts.push_back({"CROSS_ID_FILENAME", "warn", rec->indicator_id, std::move(files), "conflicts.cross_id_filename",
                         rec->version, item.version});
  }
  return conflicts;
}

}  // namespace zrv
