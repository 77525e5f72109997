/*
 * Compares the library's records with the catalogue and with a terminal, without changing either.
 * available_updates joins records to catalogue entries by indicator id and reads the download size
 * out of the entry's raw package JSON. install_conflicts first narrows the library to the chosen
 * terminal, then tests platform, same item and file names in that order, and a platform mismatch
 * ends the test. The schemas at the top give the JSON keys under which the results are read and
 * written.
 */
#include "deploy/install_checks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace zrv {

const record::Schema& record_schema(record::Tag<UpdateInfo>) {
  using T = UpdateInfo;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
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
  // Keeps the smallest key seen so far, so the choice does not rest on the order of iteration: of
  // "b" and "a", "a" is taken.
  for (auto it = packages.begin(); it != packages.end(); ++it) {
    if (!first || it.key() < first_key) {
      first = &it.value();
      first_key = it.key();
    }
  }
  // The first member alone decides: when it is not an object the size is 0, even if a later
  // package names one.
  if (!first->is_object()) return 0;
  const nlohmann::json* v = nullptr;
  // A "sizeBytes" that is present but of the wrong type still wins over "size_bytes", and the
  // result is then 0.
  if (first->contains("sizeBytes")) v = &(*first)["sizeBytes"];
  else if (first->contains("size_bytes")) v = &(*first)["size_bytes"];
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Unsigned values have returned above, so this takes signed ones: -5 gives 0. A floating value
  // such as 12.0 passes both tests by and also gives 0.
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

// Works record by record, so an item installed on two terminals can appear twice, once for each
// terminal id.
std::vector<UpdateInfo> available_updates(const Manifest& manifest, const LibraryIndex& library) {
  std::vector<UpdateInfo> updates;
  for (const LibraryItem& rec : library.items) {
    const IndicatorSummary* latest = find_item_or_null(manifest, rec.indicator_id);
    // Only the numeric version codes are compared; the version texts are just carried along for
    // display. Items the catalogue does not list are skipped.
    if (!latest || latest->version_code <= rec.version_code) continue;
    updates.push_back(
        {rec.indicator_id, rec.terminal_id, rec.version, latest->version, package_size_of(latest->packages.tree())});
  }
  return updates;
}

std::vector<InstallConflict> install_conflicts(const IndicatorSummary& item, const TerminalInfo& terminal,
                                               const LibraryIndex& library) {
  // Points into library.items, so the list is good only while the library is unchanged; the
  // results below copy what they need.
  std::vector<const LibraryItem*> mine;
  for (const auto& rec : library.items)
    if (rec.terminal_id == terminal.id) mine.push_back(&rec);

  std::vector<InstallConflict> conflicts;
  if (std::find(item.platforms.begin(), item.platforms.end(), terminal.platform) == item.platforms.end()) {
    conflicts.push_back({"PLATFORM_MISMATCH", "error", std::nullopt, std::nullopt, "conflicts.platform_mismatch",
                         std::nullopt, item.version});
    return conflicts;
  }
  // Reports the same item once at most: the loop ends at the first record that matches.
  for (const LibraryItem* rec : mine) {
    if (rec->indicator_id != item.id) continue;
    conflicts.push_back({"DUPLICATE_INSTALL", "info", rec->indicator_id, std::nullopt, "conflicts.duplicate_install",
                         rec->version, item.version});
    break;
  }
  const std::string slug = text::unicode_lower(item.slug);
  // An empty slug is found in any text, so without this return every file of the other items would
  // count as a clash.
  if (slug.empty()) return conflicts;
  for (const LibraryItem* rec : mine) {
    // The item's own files are expected to carry its slug and are no clash.
    if (rec->indicator_id == item.id) continue;
    // The slug may stand anywhere in the relative path, folders included: "trend" matches
    // "Indicators/TrendLine.ex4". The files are reported as the record spells them, not
    // lower-cased.
    std::vector<std::string> files;
    for (const auto& f : rec->deployed_files)
      if (text::unicode_lower(f).find(slug) != std::string::npos) files.push_back(f);
    if (files.empty()) continue;
    conflicts.push_back({"CROSS_ID_FILENAME", "warn", rec->indicator_id, std::move(files),
                         "conflicts.cross_id_filename", rec->version, item.version});
  }
  return conflicts;
}

}  // namespace zrv
