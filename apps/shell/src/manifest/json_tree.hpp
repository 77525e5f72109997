#pragma once
// Writing a generic JSON value (an item's "packages" tree) in the two forms of the catalogue writers,
// and the number texts those forms use.
#include <string>

#include <nlohmann/json.hpp>

namespace zrv {

// The shortest decimal text that reads back as the same single-precision value, ".0" after a whole
// number, plain notation for decimal exponents -6..12, scientific ("1e-7", "1.5e+13") otherwise.
// Not finite: "null".
std::string format_f32(float v);
// The same for a double-precision value with plain notation for decimal exponents -5..15.
std::string format_f64(double v);

// Appends `value`. Pretty: two blanks per level, `depth` being the number of containers already open
// around the value; members of every object in ascending byte order of their keys (nlohmann's default
// map already keeps them so). Compact: no whitespace at all.
void write_json_tree(std::string& out, const nlohmann::json& value, bool pretty, int depth);

// A JSON string with the catalogue writers' escapes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace zrv
