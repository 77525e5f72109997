/*
 * Turns JSON arguments into the calculators' input records and their results back into JSON text.
 * Each reader gives its field table to read_fields, which checks the values and returns pointers
 * in table order; plain converters then build the record by position. Table order, the indexes
 * into that array and the record's member order must therefore agree. Bad input found here leaves
 * as a CalcInputError. Results go through write_record, which formats their numbers with
 * format_f64.
 */
#include "commands/tools/calc_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "lib/dispatcher.hpp"  // describe_json_value

namespace zrv {
namespace {

using nlohmann::json;

enum class Kind { Text, F64, U8, U32 };

struct FieldSpec {
  std::string_view key;
  Kind kind;
};

[[noreturn]] void fail(const std::string& message) { throw CalcInputError(message); }

// The parser stores non-negative integers as unsigned, so 300 for a u8 fails the range test and -1
// falls to the signed branch, both as invalid values. A number such as 2.0 is of floating type and
// is refused as an invalid type, although it is whole.
void check_unsigned(const json& v, std::uint64_t max, const char* expected) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) fail("invalid value: integer `" + v.dump() + "`, expected " + expected);
    return;
  }
  if (v.is_number_integer()) fail("invalid value: integer `" + v.dump() + "`, expected " + expected);
  fail("invalid type: " + describe_json_value(v) + ", expected " + expected);
}

void check_kind(const json& v, Kind kind) {
  switch (kind) {
    case Kind::Text:
      if (!v.is_string()) fail("invalid type: " + describe_json_value(v) + ", expected a string");
      return;
    case Kind::F64:
      // Any JSON number: integer or fraction, with or without exponent.
      if (!v.is_number()) fail("invalid type: " + describe_json_value(v) + ", expected f64");
      return;
    case Kind::U8: check_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8"); return;
    case Kind::U32: check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"); return;
  }
}

// Checks `v` against the record's fields and returns the field values in declaration order.
template <std::size_t N>
std::array<const json*, N> read_fields(const json& v, std::string_view record, const std::array<FieldSpec, N>& fields) {
  // Null marks a field not yet seen, which serves both the duplicate and the missing test. The
  // pointers lead into `v`, which must outlive them.
  std::array<const json*, N> out{};
  if (v.is_object()) {
    // Members in the object's order; keys that name no field are skipped.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() != fields[i].key) continue;
        if (out[i]) fail("duplicate field `" + std::string(fields[i].key) + "`");
        check_kind(it.value(), fields[i].kind);
        out[i] = &it.value();
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!out[i]) fail("missing field `" + std::string(fields[i].key) + "`");
    }
    return out;
  }
  if (v.is_array()) {
    // Values are taken by position, and exactly N are needed. Those present are checked first: for
    // a record of four numbers, [1, "x"] reports the type of "x", whereas [1, 2] reports invalid
    // length 2.
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) {
        fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(record) + " with " +
             std::to_string(N) + " elements");
      }
      check_kind(v[i], fields[i].kind);
      out[i] = &v[i];
    }
    if (v.size() > N) fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return out;
  }
  fail("invalid type: " + describe_json_value(v) + ", expected struct " + std::string(record));
}

// These converters rely on read_fields having checked the kind; its range test is what keeps the
// two narrowing casts from losing high bits.
double f64(const json* v) { return v->get<double>(); }
std::string text(const json* v) { return v->get<std::string>(); }
std::uint8_t u8(const json* v) { return static_cast<std::uint8_t>(v->get<std::uint64_t>()); }
std::uint32_t u32(const json* v) { return static_cast<std::uint32_t>(v->get<std::uint64_t>()); }

// Reordering a table also changes the positions that the array form of the input must use.
constexpr std::array<FieldSpec, 4> kPositionFields{{
    {"accountBalance", Kind::F64}, {"riskPct", Kind::F64}, {"slPips", Kind::F64}, {"pipValuePerLot", Kind::F64}}};
constexpr std::array<FieldSpec, 5> kPipValueFields{{{"symbol", Kind::Text},
                                                    {"lotSize", Kind::F64},
                                                    {"contractSize", Kind::F64},
                                                    {"quoteRateToDeposit", Kind::F64},
                                                    {"digits", Kind::U8}}};
constexpr std::array<FieldSpec, 6> kMarginFields{{{"symbol", Kind::Text},
                                                  {"lotSize", Kind::F64},
                                                  {"contractSize", Kind::F64},
                                                  {"leverage", Kind::U32},
                                                  {"price", Kind::F64},
                                                  {"rateToDeposit", Kind::F64}}};
constexpr std::array<FieldSpec, 8> kPnlFields{{{"symbol", Kind::Text},
                                               {"lotSize", Kind::F64},
                                               {"contractSize", Kind::F64},
                                               {"entry", Kind::F64},
                                               {"exit", Kind::F64},
                                               {"side", Kind::Text},
                                               {"pipValuePerLot", Kind::F64},
                                               {"digits", Kind::U8}}};

void put_text(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would pass the `<
  // 0x20` test; they go out unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// {"symbol":...,"k1":n1,"k2":n2} or {"k0":n0,...} without symbol.
struct Member {
  std::string_view key;
  double value;
};

std::string write_record(const std::string* symbol, std::initializer_list<Member> members) {
  std::string out = "{";
  bool first = true;
  if (symbol) {
    out += "\"symbol\":";
    put_text(out, *symbol);
    first = false;
  }
  for (const auto& m : members) {
    if (!first) out += ',';
    first = false;
    put_text(out, m.key);
    out += ':';
    out += format_f64(m.value);
  }
  out += '}';
  return out;
}

}  // namespace

PositionInput read_position_input(const json& v) {
  auto f = read_fields(v, "PositionInput", kPositionFields);
  return PositionInput{f64(f[0]), f64(f[1]), f64(f[2]), f64(f[3])};
}

PipValueInput read_pip_value_input(const json& v) {
  auto f = read_fields(v, "PipValueInput", kPipValueFields);
  return PipValueInput{text(f[0]), f64(f[1]), f64(f[2]), f64(f[3]), u8(f[4])};
}

MarginInput read_margin_input(const json& v) {
  auto f = read_fields(v, "MarginInput", kMarginFields);
  return MarginInput{text(f[0]), f64(f[1]), f64(f[2]), u32(f[3]), f64(f[4]), f64(f[5])};
}

PnlInput read_pnl_input(const json& v) {
  auto f = read_fields(v, "PnlInput", kPnlFields);
  return PnlInput{text(f[0]), f64(f[1]), f64(f[2]), f64(f[3]), f64(f[4]), text(f[5]), f64(f[6]), u8(f[7])};
}

std::string write_position_result(const PositionResult& r) {
  return write_record(nullptr, {{"lotSize", r.lot_size}, {"riskAmount", r.risk_amount}, {"slAmount", r.sl_amount}});
}
std::string write_pip_value_result(const PipValueResult& r) {
  return write_record(&r.symbol, {{"pipValuePerLot", r.pip_value_per_lot}, {"pipValueTotal", r.pip_value_total}});
}
std::string write_margin_result(const MarginResult& r) {
  return write_record(&r.symbol, {{"margin", r.margin}, {"notional", r.notional}});
}
std::string write_pnl_result(const PnlResult& r) {
  return write_record(&r.symbol, {{"pips", r.pips}, {"pnl", r.pnl}});
}

// Writes the fewest digits that read back as the same double, laid out by decimal exponent: plain
// from -5 to 15, scientific outside that range.
std::string format_f64(double v) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(v)) return "null";
  // Negative zero compares equal to zero; signbit is what keeps its sign.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
  // the error code is not tested.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars accepts a leading minus but not a plus.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  const int n = static_cast<int>(digits.size());
  if (exp >= 0 && exp <= 15) {
    // exp + 1 digits belong before the point. 1500 has digits "15" and exp 3, so two zeros are
    // added for "1500.0"; 12.5 has digits "125" and exp 1, so the point falls after "12".
    if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp + 1));
    }
  } else if (exp < 0 && exp >= -5) {
    // 0.00123 has digits "123" and exp -3, so two zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // A lone digit gets no point, and the exponent is not padded to two places as to_chars does:
    // 1e16 gives "1e+16" and 0.00000015 gives "1.5e-7".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

}  // namespace zrv
