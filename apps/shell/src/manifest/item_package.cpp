/*
 * Picks one platform's entry out of a catalogue item's packages tree and reads it into a record
 * through the schema, reporting a missing entry and an unreadable one as different errors.
 */
#include "manifest/item_package.hpp"

#include "error/app_error.hpp"

namespace zrv {

const record::Schema& record_schema(record::Tag<IndicatorPackage>) {
  using P = IndicatorPackage;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const record::Schema s{"IndicatorPackage",
                                {
                                    record::required<&P::url>("url"),
                                    record::required<&P::size_bytes>("sizeBytes"),
                                    record::required<&P::sha256>("sha256"),
                                    record::required<&P::extract_to>("extractTo"),
                                    record::optional<&P::min_build>("minBuild"),
                                    record::defaulted<&P::deploy_types>("deployTypes"),
                                }};
  return s;
}

IndicatorPackage package_for_platform(const IndicatorSummary& item, Platform platform) {
  const std::string key(platform_text(platform));
  // Held in a local because `it` points into this tree until the read below has finished.
  const nlohmann::json tree = item.packages.tree();
  if (!tree.is_object()) throw AppError(ErrorKind::StorePackageNotForPlatform, key);
  const auto it = tree.find(key);
  if (it == tree.end()) throw AppError(ErrorKind::StorePackageNotForPlatform, key);
  try {
    return record::read_value<IndicatorPackage>(*it);
  } catch (const record::RecordError& e) {
    throw app_error_from_json(e.what());
  }
}

}  // namespace zrv
