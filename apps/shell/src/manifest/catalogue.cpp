/*
 * Compares catalogue records by value and looks up an item by id. The two record comparisons are
 * written out because their ratings go through same_rating, so a new member must be added to them
 * by hand. Lookups return pointers or references into the caller's Manifest, valid only while its
 * indicators vector stays unchanged.
 */
#include "manifest/catalogue.hpp"

#include <algorithm>
#include <cmath>

#include "error/app_error.hpp"

namespace zrv {

bool same_rating(float a, float b) noexcept {
  // A NaN equals only another NaN here. With plain == a record holding one would differ from its
  // own copy.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;  // 0.0 and -0.0 too
}

const IndicatorSummary* find_item_or_null(const Manifest& manifest, std::string_view id) noexcept {
  auto it = std::find_if(manifest.indicators.begin(), manifest.indicators.end(),
                         [&](const IndicatorSummary& s) { return s.id == id; });
  // With duplicate ids the first in list order wins.
  return it == manifest.indicators.end() ? nullptr : &*it;
}

const IndicatorSummary& find_item(const Manifest& manifest, std::string_view id) {
  if (const IndicatorSummary* item = find_item_or_null(manifest, id)) return *item;
  // The message carries an excerpt of the id asked for.
  throw AppError(ErrorKind::StoreIndicatorNotFound, excerpt(id));
}

// Optional members match when both are empty or both hold equal values.
bool IndicatorPreset::operator==(const IndicatorPreset& o) const {
  return id == o.id && indicator_id == o.indicator_id && name_zh == o.name_zh && name_en == o.name_en &&
         description_md == o.description_md && tags == o.tags && recommended_timeframe == o.recommended_timeframe &&
         file_url == o.file_url && sha256 == o.sha256 && size_bytes == o.size_bytes && filename == o.filename &&
         tier == o.tier && same_rating(rating, o.rating) && download_count == o.download_count &&
         updated_at == o.updated_at && i18n == o.i18n;
}

bool IndicatorSummary::operator==(const IndicatorSummary& o) const {
  return id == o.id && slug == o.slug && name_zh == o.name_zh && name_en == o.name_en && version == o.version &&
         version_code == o.version_code && platforms == o.platforms && category == o.category && tier == o.tier &&
         same_rating(rating, o.rating) && download_count == o.download_count && publish_date == o.publish_date &&
         author == o.author && thumbnail_url == o.thumbnail_url && description_md == o.description_md &&
         page_url == o.page_url && tags == o.tags && packages == o.packages && deploy_types == o.deploy_types &&
         changelog == o.changelog && i18n == o.i18n && presets == o.presets;
}

}  // namespace zrv
