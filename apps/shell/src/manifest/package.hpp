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

namespace zrv {

struct IndicatorPackage {
  std::string url;
  std::uint64_t size_bytes = 0;           // "sizeBytes"
  std::string sha256;
  std::string extract_to;                 // "extractTo"
  std::optional<std::uint32_t> min_build; // "minBuild"
  std::vector<DeployType> deploy_types;   // "deployTypes"
  bool operator==(const IndicatorPackage&) const = default;
};

// Reading failure of an already parsed value: the message alone, without a position.
class ValueReadError : public std::exception {
 public:
  explicit ValueReadError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// How a parsed value is named in a type message: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const nlohmann::json& v);

// A list of DeployType from a parsed value. Throws ValueReadError.
std::vector<DeployType> deploy_types_from_value(const nlohmann::json& v);
// An IndicatorPackage from a parsed value (object members visited in ascending key order; positional
// array form too). Throws ValueReadError.
IndicatorPackage indicator_package_from_value(const nlohmann::json& v);

// The package of `platform` in the item's "packages" tree (an independent copy).
// Throws AppError StorePackageNotForPlatform ("MT4"/"MT5") when the tree is not an object or has no
// member of exactly that key, and ManifestParseError with the reader's message when the member does not
// read as a package. The item's own platform list is not consulted.
IndicatorPackage package_for_platform(const IndicatorSummary& item, Platform platform);

}  // namespace zrv
