/*
 * Reads a package description out of an already parsed JSON tree and rejects values that do not
 * fit its fields. package_for_platform picks the platform's member and hands it to
 * indicator_package_from_value, which reads the fields through the small typed readers and
 * deploy_types_from_value. These throw ValueReadError, and a wrong type is worded through
 * describe_found. Only package_for_platform turns that error into an AppError, so direct callers
 * of the other readers must handle ValueReadError themselves.
 */
#include "manifest/package.hpp"

#include <limits>

#include "error/app_error.hpp"
#include "manifest/json_tree.hpp"

namespace zrv {
namespace {

using V = nlohmann::json::value_t;

[[noreturn]] void fail_type(const nlohmann::json& v, std::string_view expected) {
  throw ValueReadError("invalid type: " + describe_found(v) + ", expected " + std::string(expected));
}

std::string read_text(const nlohmann::json& v) {
  if (!v.is_string()) fail_type(v, "a string");
  return v.get<std::string>();
}

// The JSON parser stores non-negative integers as unsigned and negative ones as signed, so the
// stored type decides the message. For a u32, 4294967296 exceeds max and -1 takes the signed
// branch, both "invalid value"; 5.0 is a float and ends in fail_type, never converted to an
// integer.
std::uint64_t read_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view kind) {
  if (v.type() == V::number_unsigned) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) throw ValueReadError("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(kind));
    return n;
  }
  if (v.type() == V::number_integer) {
    throw ValueReadError("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " +
                         std::string(kind));
  }
  fail_type(v, kind);
}

std::optional<std::uint32_t> read_opt_u32(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  // The bound passed as max makes the narrowing cast lossless.
  return static_cast<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

DeployType deploy_type_named(const std::string& name) {
  if (auto t = deploy_type_from_name_opt(name)) return *t;
  throw ValueReadError("unknown variant `" + name + "`, expected " + std::string(deploy_type_expected_text()));
}

}  // namespace

std::string describe_found(const nlohmann::json& v) {
  switch (v.type()) {
    case V::null:
    case V::discarded:
      return "null";
    case V::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case V::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case V::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case V::number_float:
      return "floating point `" + format_f64(v.get<double>()) + "`";
    case V::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case V::array:
    case V::binary:
      return "sequence";
    case V::object:
      return "map";
  }
  return "null";
}

std::vector<DeployType> deploy_types_from_value(const nlohmann::json& v) {
  if (!v.is_array()) fail_type(v, "a sequence");
  std::vector<DeployType> out;
  out.reserve(v.size());
  for (const auto& el : v) {
    if (el.is_string()) {
      out.push_back(deploy_type_named(el.get_ref<const std::string&>()));
    } else if (el.is_object()) {
      // The size is checked before begin() is dereferenced, since an empty map has no first
      // member.
      if (el.size() != 1) throw ValueReadError("invalid value: map, expected map with a single key");
      const auto it = el.begin();
      // The key is judged before its value, so an unknown name is reported even when the value is
      // wrong too.
      const DeployType t = deploy_type_named(it.key());
      if (!it.value().is_null()) fail_type(it.value(), "unit variant");
      out.push_back(t);
    } else {
      fail_type(el, "string or map");
    }
  }
  return out;
}

IndicatorPackage indicator_package_from_value(const nlohmann::json& v) {
  IndicatorPackage p;
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  if (v.is_array()) {
    const std::size_t n = v.size();
    // Both length checks come before the indexing, because operator[] on a const array does not
    // check bounds. Five elements leave deploy_types empty; a null in sixth place is refused.
    if (n > 6) throw ValueReadError("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    if (n < 5) {
      throw ValueReadError("invalid length " + std::to_string(n) +
                           ", expected struct IndicatorPackage with 6 elements");
    }
    p.url = read_text(v[0]);
    p.size_bytes = read_unsigned(v[1], kU64Max, "u64");
    p.sha256 = read_text(v[2]);
    p.extract_to = read_text(v[3]);
    p.min_build = read_opt_u32(v[4]);
    if (n == 6) p.deploy_types = deploy_types_from_value(v[5]);
    return p;
  }
  if (!v.is_object()) fail_type(v, "struct IndicatorPackage");
  // Zero and the empty string are accepted values, so the fields themselves cannot tell whether a
  // member was present.
  bool has_url = false, has_size = false, has_sha = false, has_extract = false;
  // The tree keeps members in ascending byte order, so the first bad field reported is the first of
  // deployTypes, extractTo, minBuild, sha256, sizeBytes, url.
  for (const auto& [key, val] : v.items()) {
    // A key that matches none of the six names is passed over without an error.
    if (key == "url") {
      p.url = read_text(val);
      has_url = true;
    } else if (key == "sizeBytes") {
      p.size_bytes = read_unsigned(val, kU64Max, "u64");
      has_size = true;
    } else if (key == "sha256") {
      p.sha256 = read_text(val);
      has_sha = true;
    } else if (key == "extractTo") {
      p.extract_to = read_text(val);
      has_extract = true;
    } else if (key == "minBuild") {
      p.min_build = read_opt_u32(val);
    } else if (key == "deployTypes") {
      p.deploy_types = deploy_types_from_value(val);
    }
  }
  // Checked after the whole loop, so a bad value wins over a missing field: {"url": 5} reports the
  // type of url, not the absent sizeBytes. minBuild and deployTypes may be left out.
  if (!has_url) throw ValueReadError("missing field `url`");
  if (!has_size) throw ValueReadError("missing field `sizeBytes`");
  if (!has_sha) throw ValueReadError("missing field `sha256`");
  if (!has_extract) throw ValueReadError("missing field `extractTo`");
  return p;
}

IndicatorPackage package_for_platform(const IndicatorSummary& item, Platform platform) {
  const std::string key(platform_text(platform));
  const auto& tree = item.packages;
  if (!tree.is_object()) throw AppError(ErrorKind::StorePackageNotForPlatform, key);
  const auto it = tree.find(key);
  if (it == tree.end()) throw AppError(ErrorKind::StorePackageNotForPlatform, key);
  try {
    // A null member counts as found, so it fails here as a wrong type and not as a missing
    // platform.
    return indicator_package_from_value(*it);
  } catch (const ValueReadError& e) {
    throw app_error_from_json(e.message());
  }
}

}  // namespace zrv
