/*
 * Writes a JSON value as text by walking it recursively, appending to one output string that all
 * levels share. Floating-point numbers take their digits from std::to_chars, and a common layout
 * step then places the point or the exponent; the single- and double-precision entries differ in
 * the range that stays in plain notation. What JSON cannot express, such as a number that is not
 * finite or a binary value, becomes null.
 */
#include "manifest/json_tree.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zrv {
namespace {

// `sci` is std::to_chars' shortest scientific text ("-4.7e+00"); lays it out by the rules above.
std::string layout(std::string_view sci, int plain_lo, int plain_hi) {
  // Works on the bare digits and the decimal exponent: "-4.7e+00" gives a minus sign, digits "47"
  // and exponent 0, and comes out as "-4.7".
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  {
    auto es = sci.substr(epos + 1);
    // std::from_chars takes no leading plus; left in place, it would make the parse fail and `exp`
    // stay 0.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The sign is already in `out`, so negative zero gives "-0.0".
  if (digits == "0") return out + "0.0";
  const int n = static_cast<int>(digits.size());
  if (exp >= plain_lo && exp <= plain_hi) {
    if (exp >= 0) {
      // No digits are left for after the point: 1.5e+03 has digits "15", gets two zeros and
      // becomes "1500.0".
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: 1.25e+01 splits "125" after two digits into "12.5".
        out += digits.substr(0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(exp + 1));
      }
    } else {
      out += "0.";
      // 2.5e-03 gets two zeros after the point: "0.0025".
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  // Going through an int drops the zero padding of to_chars: "1e-07" becomes "1e-7".
  out += std::to_string(std::abs(exp));
  return out;
}

void newline_indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // The float overload matters: widened to double first, 0.1f would print as 0.10000000149011612.
  // The buffer exceeds the longest shortest-form text, so the result's error code needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), -6, 12);
}

std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // At the edges, 1e15 is written "1000000000000000.0" and 1e16 "1e+16"; 1e-5 is "0.00001" and
  // 1e-6 "1e-6".
  return layout(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), -5, 15);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied unchanged; as negative chars they
    // would pass the test for control characters and index before kHex.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_json_tree(std::string& out, const nlohmann::json& value, bool pretty, int depth) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded:
      out += "null";
      return;
    case V::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    // Kept apart from the signed case because values above the int64 maximum fit only here.
    case V::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case V::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case V::number_float:
      out += format_f64(value.get<double>());
      return;
    case V::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case V::binary:
      out += "null";
      return;
    case V::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& el : value) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, depth + 1);
        write_json_tree(out, el, pretty, depth + 1);
      }
      // `first` is still true for an empty array, which therefore stays "[]" even in the pretty
      // form. The closing bracket goes back to the container's own depth.
      if (!first && pretty) newline_indent(out, depth);
      out.push_back(']');
      return;
    }
    case V::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, depth + 1);
        append_json_string(out, k);
        out += pretty ? ": " : ":";
        write_json_tree(out, v, pretty, depth + 1);
      }
      if (!first && pretty) newline_indent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace zrv
