#pragma once
#include <string>
#include <string_view>

namespace zrv {

// The signature text inside the body of a detached-signature response: a JSON string gives its content,
// a JSON object with a string member "signature" gives that member (the last one when repeated),
// anything else gives the trimmed body itself. Throws AppError ManifestParseError
// "signature response is empty" when nothing but white space is left.
std::string read_signature_text(std::string_view body);

}  // namespace zrv
