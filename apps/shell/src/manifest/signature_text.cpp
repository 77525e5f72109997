#include "manifest/signature_text.hpp"

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "util/text.hpp"

namespace zrv {
std::string read_signature_text(std::string_view body) {
  const std::string_view trimmed = text::trim_unicode_space(body);
  if (trimmed.empty()) throw AppError(ErrorKind::ManifestParseError, "signature response is empty");
  // A leading byte-order mark is not JSON here (the generic parser would skip it).
  if (trimmed.substr(0, 3) == "\xEF\xBB\xBF") return std::string(trimmed);
  // The generic parser keeps the last value of a repeated key, as the rule asks.
  nlohmann::json doc = nlohmann::json::parse(trimmed.begin(), trimmed.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_string()) return doc.get<std::string>();
  if (doc.is_object()) {
    const auto it = doc.find("signature");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(trimmed);
}

}  // namespace zrv
