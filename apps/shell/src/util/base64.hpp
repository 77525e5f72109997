#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), strict on reading.
#include <optional>
#include <string>
#include <string_view>

namespace zrv {

std::string base64_encode(std::string_view bytes);
// Padding required and canonical; no white space or line breaks. On failure `error` names the fault.
std::optional<std::string> base64_decode(std::string_view text, std::string* error = nullptr);

}  // namespace zrv
