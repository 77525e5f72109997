#pragma once
// The catalogue records: the manifest document the maker's web service publishes and everything it
// nests. Members are declared in the order of their JSON keys, which is also the written order and the
// order of the positional form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/deploy_type.hpp"
#include "manifest/enums.hpp"
#include "record/record.hpp"

namespace zrv {

// A text in Chinese and English.
struct I18nText {
  std::string zh;
  std::string en;
  bool operator==(const I18nText&) const = default;
};

// The localised long texts of an item or a preset.
struct IndicatorI18n {
  I18nText short_description;  // "shortDescription"
  I18nText long_description;   // "longDescription"
  I18nText changelog_md;       // "changelogMd"
  bool operator==(const IndicatorI18n&) const = default;
};

// One release note of a catalogue item.
struct ChangelogEntry {
  std::string version;
  std::uint32_t version_code = 0;  // "versionCode"
  std::string date;
  std::string body_md;  // "bodyMd"
  bool breaking = false;
  bool operator==(const ChangelogEntry&) const = default;
};

// Ratings are single-precision; a rating that is not finite is written as null, and null read back from
// the manifest cache gives a quiet NaN ("no value"), so a cache the program wrote always reads again.
bool same_rating(float a, float b) noexcept;

// One ready-made settings file of an item.
struct IndicatorPreset {
  std::string id;
  std::string indicator_id;    // "indicatorId"
  std::string name_zh;         // "nameZh"
  std::string name_en;         // "nameEn"
  std::string description_md;  // "descriptionMd"
  std::vector<std::string> tags;
  std::string recommended_timeframe;  // "recommendedTimeframe"
  std::string file_url;               // "fileUrl"
  std::string sha256;
  std::uint64_t size_bytes = 0;  // "sizeBytes"
  std::string filename;
  ItemTier tier = ItemTier::Free;
  float rating = 0.0f;
  std::optional<std::uint64_t> download_count;  // "downloadCount"
  std::string updated_at;                       // "updatedAt"
  std::optional<IndicatorI18n> i18n;
  bool operator==(const IndicatorPreset& o) const;
};

// One catalogue item.
struct IndicatorSummary {
  std::string id;
  std::string slug;
  std::string name_zh;  // "nameZh"
  std::string name_en;  // "nameEn"
  std::string version;
  std::uint32_t version_code = 0;  // "versionCode"
  std::vector<Platform> platforms;
  std::string category;
  ItemTier tier = ItemTier::Free;
  float rating = 0.0f;
  std::optional<std::uint64_t> download_count;  // "downloadCount"
  std::string publish_date;                     // "publishDate"
  std::string author;
  std::string thumbnail_url;   // "thumbnailUrl"
  std::string description_md;  // "descriptionMd"
  std::string page_url;        // "pageUrl"
  std::vector<std::string> tags;
  // Any JSON value, held as read: one value per key (the last when a key repeats), members in
  // ascending byte order of their keys. Kept as its compact text, which is how the catalogue is handed
  // on; read into an IndicatorPackage only at installation.
  record::CompactJson packages;
  std::vector<DeployType> deploy_types;  // "deployTypes"
  std::vector<ChangelogEntry> changelog;
  std::optional<IndicatorI18n> i18n;
  std::vector<IndicatorPreset> presets;
  bool operator==(const IndicatorSummary& o) const;
};

// One website tool or built-in tool.
struct ToolEntry {
  std::string id;
  std::string name_zh;  // "nameZh"
  std::string name_en;  // "nameEn"
  ToolType type = ToolType::Builtin;
  std::optional<std::string> url;
  std::optional<std::string> command;
  std::string icon_url;        // "iconUrl"
  bool auth_required = false;  // "authRequired"
  bool inject_sso = false;     // "injectSso"
  std::string open_with;       // "openWith"
  bool operator==(const ToolEntry&) const = default;
};

// One setup program of a terminal vendor.
struct InstallerEntry {
  Platform platform = Platform::MT4;
  std::string name;
  std::string url;
  std::uint64_t size_bytes = 0;  // "sizeBytes"
  std::optional<std::string> sha256;
  std::string vendor;
  std::string language;
  std::string silent_install_args;  // "silentInstallArgs"
  bool operator==(const InstallerEntry&) const = default;
};

// One notice for the page.
struct Announcement {
  std::string id;
  std::string title;
  std::string body_md;  // "bodyMd"
  std::string level;
  std::string starts_at;   // "startsAt"
  std::string expires_at;  // "expiresAt"
  bool operator==(const Announcement&) const = default;
};

// A named group of catalogue items.
struct IndicatorShelf {
  std::string id;
  I18nText title;
  I18nText description;
  std::vector<std::string> indicator_ids;   // "indicatorIds"
  std::string icon_hint;                    // "iconHint"
  std::int32_t sort_order = 0;              // "sortOrder"
  std::optional<ItemTier> visible_to_tier;  // "visibleToTier"
  bool operator==(const IndicatorShelf&) const = default;
};

// The catalogue document.
struct Manifest {
  std::uint32_t manifest_version = 0;  // "manifestVersion"
  std::string generated_at;            // "generatedAt"
  std::string etag;
  std::string min_client_version;  // "minClientVersion"
  std::vector<IndicatorSummary> indicators;
  std::vector<ToolEntry> tools;
  std::vector<InstallerEntry> mt4_installers;  // "mt4Installers": the setup programs of both platforms
  std::vector<Announcement> announcements;
  std::vector<IndicatorShelf> shelves;
  bool operator==(const Manifest&) const = default;
};

// The record kept in manifest.json.
struct ManifestCacheEnvelope {
  std::string fetched_at;  // "fetchedAt"
  std::string etag;
  bool signature_verified = false;  // "signatureVerified"
  Manifest body;
  bool operator==(const ManifestCacheEnvelope&) const = default;
};

// Key tables of the records (reading and writing through the record layer).
const record::Schema& record_schema(record::Tag<I18nText>);
const record::Schema& record_schema(record::Tag<IndicatorI18n>);
const record::Schema& record_schema(record::Tag<ChangelogEntry>);
const record::Schema& record_schema(record::Tag<IndicatorPreset>);
const record::Schema& record_schema(record::Tag<IndicatorSummary>);
const record::Schema& record_schema(record::Tag<ToolEntry>);
const record::Schema& record_schema(record::Tag<InstallerEntry>);
const record::Schema& record_schema(record::Tag<Announcement>);
const record::Schema& record_schema(record::Tag<IndicatorShelf>);
const record::Schema& record_schema(record::Tag<Manifest>);
const record::Schema& record_schema(record::Tag<ManifestCacheEnvelope>);

// The catalogue item with this id (exact, case-sensitive), or nullptr.
const IndicatorSummary* find_item_or_null(const Manifest& manifest, std::string_view id) noexcept;
// The same, or AppError(StoreIndicatorNotFound, id).
const IndicatorSummary& find_item(const Manifest& manifest, std::string_view id);

}  // namespace zrv
