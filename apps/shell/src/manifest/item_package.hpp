#pragma once
// One platform's package of a catalogue item, read from the item's "packages" tree at installation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/catalogue.hpp"
#include "manifest/deploy_type.hpp"
#include "manifest/enums.hpp"
#include "record/record.hpp"

namespace zrv {

struct IndicatorPackage {
  std::string url;
  std::uint64_t size_bytes = 0;  // "sizeBytes"
  std::string sha256;
  std::string extract_to;                  // "extractTo"
  std::optional<std::uint32_t> min_build;  // "minBuild"; needed in the positional form (null: none)
  std::vector<DeployType> deploy_types;    // "deployTypes"
  bool operator==(const IndicatorPackage&) const = default;
};
const record::Schema& record_schema(record::Tag<IndicatorPackage>);

// The package of `platform` in the item's "packages" tree (an independent copy).
// Throws AppError StorePackageNotForPlatform ("MT4"/"MT5") when the tree is not an object or has no
// member of exactly that key, and ManifestParseError with the reader's message when the member does not
// read as a package. The item's own platform list is not consulted.
IndicatorPackage package_for_platform(const IndicatorSummary& item, Platform platform);

}  // namespace zrv
