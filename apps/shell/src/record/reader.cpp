// The readers of the record layer: a streaming JSON text reader and a reader over parsed values, and the
// table-driven record reader on top of them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "error/app_error.hpp"
#include "record/record.hpp"
#include "util/text.hpp"

namespace zrv::record {

namespace {
std::string with_position(const std::string& message, std::size_t line, std::size_t column) {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}
}  // namespace

// Without a position what() and message() are the same text, and line_ and column_ keep their 0.
RecordError::RecordError(const std::string& message) : std::runtime_error(message), message_(message) {}
// The base class gets the text with the position and message_ the bare one, so a caller can use
// the wording apart from the place.
RecordError::RecordError(const std::string& message, std::size_t line, std::size_t column)
    : std::runtime_error(with_position(message, line, column)), message_(message), line_(line), column_(column) {}

// ----- Descriptions for the messages -----

namespace {

// A float as the messages show it: the shortest digits, in plain decimal notation, with ".0" when whole.
std::string plain_float(double v) {
  // NaN and the infinities are answered first because format_f64_plain takes finite values only.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return format_f64_plain(v);
}

}  // namespace

// Only the member that matches `kind` is read; the other two carry no meaning.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: return "floating point `" + plain_float(n.f) + "`";
  }
  return "number";
}

// Numbers go through describe_number and strings through excerpt and debug_quoted, as in
// TextSource::peek_invalid_type, so both sources word the same wrong value alike. An unsigned 5
// gives "integer `5`", a double 2 gives "floating point `2.0`".
std::string describe_json(const nlohmann::json& v) {
  using vt = nlohmann::json::value_t;
  switch (v.type()) {
    case vt::null: return "null";
    case vt::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case vt::number_unsigned: return describe_number({Number::Kind::U64, v.get<std::uint64_t>(), 0, 0});
    case vt::number_integer: return describe_number({Number::Kind::I64, 0, v.get<std::int64_t>(), 0});
    case vt::number_float: return describe_number({Number::Kind::F64, 0, 0, v.get<double>()});
    case vt::string: return "string " + debug_quoted(excerpt(v.get_ref<const std::string&>()));
    case vt::array: return "sequence";
    case vt::object: return "map";
    // Binary and discarded values of nlohmann::json, which have no JSON text form, end here.
    default: return "value";
  }
}

std::string describe_alternatives(std::span<const std::string_view> texts) {
  auto q = [](std::string_view t) { return "`" + std::string(t) + "`"; };
  if (texts.empty()) return "there are no variants";
  if (texts.size() == 1) return q(texts[0]);
  if (texts.size() == 2) return q(texts[0]) + " or " + q(texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += q(texts[i]);
  }
  return out;
}

// For a value of the wrong JSON kind, as 1.5 where a u32 is expected. The throw goes through the
// virtual fail(), so a TextSource adds its position and a ValueSource throws the bare message.
void Source::fail_invalid_type(const std::string& found, std::string_view expected) {
  fail("invalid type: " + found + ", expected " + std::string(expected));
  throw RecordError("invalid type");  // not reached: fail() throws
}
// For a value of the right kind that does not fit, as -1 where a u32 is expected: "invalid value:
// integer `-1`, expected u32".
void Source::fail_invalid_value(const std::string& found, std::string_view expected) {
  fail("invalid value: " + found + ", expected " + std::string(expected));
  throw RecordError("invalid value");  // not reached: fail() throws
}

// ----- Numbers by kind -----

std::uint64_t read_unsigned(Source& s, std::uint64_t max, std::string_view expected) {
  // The source settles the kind first; the range is judged here. A whole number written as 5.0 or
  // 5e0 arrives as F64 and is refused as a type, not rounded to an integer.
  Number n = s.read_number(expected);
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > max) s.fail_invalid_value(describe_number(n), expected);
      return n.u;
    // Both sources use I64 for negative numbers alone, so no value of this kind can fit an
    // unsigned range. The failure does not return, hence no break.
    case Number::Kind::I64: s.fail_invalid_value(describe_number(n), expected);
    case Number::Kind::F64: s.fail_invalid_type(describe_number(n), expected);
  }
  return 0;
}

std::int64_t read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n = s.read_number(expected);
  switch (n.kind) {
    case Number::Kind::U64:
      // The comparison is made in unsigned arithmetic because n.u may exceed the int64 range:
      // 9223372036854775808 against the i64 maximum fails here, before the cast below could change
      // its value. `max` must not be negative, or its own cast would turn it into a huge bound.
      if (n.u > static_cast<std::uint64_t>(max)) s.fail_invalid_value(describe_number(n), expected);
      return static_cast<std::int64_t>(n.u);
    case Number::Kind::I64:
      if (n.i < min || n.i > max) s.fail_invalid_value(describe_number(n), expected);
      return n.i;
    case Number::Kind::F64: s.fail_invalid_type(describe_number(n), expected);
  }
  return 0;
}

double read_double(Source& s, std::string_view expected) {
  Number n = s.read_number(expected);
  switch (n.kind) {
    // Integers are accepted for floating-point members. Beyond 2^53 not every integer has a
    // double, so 9007199254740993 becomes 9007199254740992.
    case Number::Kind::U64: return static_cast<double>(n.u);
    case Number::Kind::I64: return static_cast<double>(n.i);
    case Number::Kind::F64: return n.f;
  }
  return 0;
}

// ----- The record reader -----

void read_record(Source& src, void* obj, const Schema& schema) {
  // Drives the source through one record. The input picks the form: an object is matched by key in
  // whatever order it comes, an array by table position. Each value is stored through the field's
  // own `read`, which casts `obj` back to the record type, so `obj` must be of the type that
  // `schema` describes.
  const auto& fields = schema.fields;
  const std::size_t n = fields.size();
  if (src.begin_record(schema.expected) == Source::Open::Object) {
    // Which keys occurred: a word's bits for the usual table, without an allocation for every record.
    std::uint64_t seen_bits = 0;
    // Stays empty for tables of up to 64 keys. For longer ones it has n entries, of which those
    // from 64 on are used, so the index needs no offset.
    std::vector<bool> seen_more(n > 64 ? n : 0, false);
    const auto seen = [&](std::size_t i) { return i < 64 ? ((seen_bits >> i) & 1u) != 0 : seen_more[i]; };
    const auto mark = [&](std::size_t i) {
      if (i < 64) seen_bits |= std::uint64_t{1} << i;
      else seen_more[i] = true;
    };
    std::string key;
    while (src.next_key(key)) {
      // n stands for "not in the table", since valid indexes end at n - 1.
      std::size_t idx = n;
      // A linear search in which the first match wins, so a key listed twice in a table would
      // leave its second entry unread.
      for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].key == key) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        // The value must still be consumed, or the next next_key would find the colon instead of a
        // comma or the closing brace.
        src.colon();
        src.skip_value();
        continue;
      }
      // Checked before the colon and the value are read, so with a text source the position is the
      // end of the repeated key, and the member keeps the first value.
      if (seen(idx)) src.fail("duplicate field `" + key + "`");
      mark(idx);
      src.colon();
      fields[idx].read(src, obj);
    }
    // next_key stopped in front of the closing brace; this consumes it and ends the frame. The
    // missing keys are looked for afterwards, so their position is just behind the object.
    src.end_object();
    // Goes in table order, so with several required keys missing the message names the one listed
    // first. Default and both optional kinds pass, and their members stay as the caller made them.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen(i) && fields[i].presence == Presence::Required)
        src.fail("missing field `" + std::string(fields[i].key) + "`");
    }
    return;
  }
  // Positional form: the values in table order.
  for (std::size_t i = 0; i < n; ++i) {
    // next_element is asked once per table entry and no more, which leaves surplus elements unread
    // for end_array to refuse.
    if (src.next_element()) {
      fields[i].read(src, obj);
      continue;
    }
    // The array ended before entry i. The rest may be absent only if each entry is Default or
    // OptionalDefault; otherwise the first that is not gives the length in the message. With two
    // values given, entry 2 Default and entry 3 Required, it says "invalid length 3".
    for (std::size_t j = i; j < n; ++j) {
      auto p = fields[j].presence;
      if (p == Presence::Required || p == Presence::Optional) {
        // Closes the array before failing so that a text position points behind the bracket.
        src.end_array();
        src.fail("invalid length " + std::to_string(j) + ", expected " + schema.length_text);
      }
    }
    break;
  }
  // Reached with the array used up or with elements left over. The latter fail here, worded by the
  // source: "trailing characters" from text, "invalid length" from a parsed value.
  src.end_array();
}

// ----- Text source -----

namespace {
constexpr bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Gives 0 to 15, or -1 for anything that is no hex digit, so callers must test the sign before
// using the result.
constexpr int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Skips the four JSON white space characters and returns the next byte without consuming it, or -1
// at the end of the text. Bytes are 0 to 255 here, so -1 cannot be mistaken for one, and `c < 0`
// is the end-of-input test throughout this class.
int TextSource::peek_ws() {
  while (pos_ < s_.size() && is_ws(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  return peek();
}

void TextSource::fail_at(std::size_t index, const std::string& message) const {
  // The text handed on is no longer read: its line breaks were counted before it went.
  std::size_t line = 1 + released_lines_, line_start = released_line_start_;
  // Lines are counted only when something fails, which keeps the position out of the normal
  // reading path. The scan starts at released_ because the bytes before it may be gone by now.
  for (std::size_t k = released_; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  // `index` is the number of bytes up to and including the reported one, so the difference is a
  // column counted from 1: in "[1 x" the x is at offset 3, index is 4 and the column is 4. Columns
  // count bytes, not characters. Directly after a line break the column is 0.
  throw RecordError(message, line, index - line_start);
}

// Position of the byte about to be read (columns count from 1).
void TextSource::peek_fail(const std::string& message) const { fail_at(std::min(pos_ + 1, s_.size()), message); }
// Position of the last byte read.
void TextSource::fail(const std::string& message) { fail_at(pos_, message); }

void TextSource::enter() {
  // The budget starts at 128 and the step that brings it to 0 fails, so 127 containers may be open
  // and the 128th is refused. Each enter() needs a matching leave(). The limit also bounds the
  // recursion of parse_raw and of nested record readers.
  if (--remaining_depth_ == 0) peek_fail("recursion limit exceeded");
}

// Checks the letters after the first one, which the caller has consumed already. What follows the
// word is not looked at: in "nullx" the x is left for the next call to refuse.
void TextSource::parse_ident(std::string_view rest) {
  for (char c : rest) {
    int got = peek();
    if (got < 0) fail("EOF while parsing a value");
    // Consumed before the comparison, so that the position of the failure is the wrong letter
    // itself.
    ++pos_;
    if (got != static_cast<unsigned char>(c)) fail("expected ident");
  }
}

// Describes the value at the current position for an invalid-type message, then fails.
void TextSource::peek_invalid_type(std::string_view expected) {
  // Scalars are read in full, because the message quotes them and the position then lies behind
  // them. A malformed scalar therefore fails with its own syntax error instead of the type error.
  // Arrays and objects are only named, and the position stays in front of their bracket.
  int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string s;
      parse_string(&s);
      found = "string " + debug_quoted(excerpt(s));
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        found = describe_number(parse_number());
        break;
      }
      if (c < 0) peek_fail("EOF while parsing a value");
      peek_fail("expected value");
  }
  fail_invalid_type(found, expected);
}

// Checks the JSON grammar by hand and only then converts, since std::from_chars accepts forms that
// JSON does not. The caller must have seen a minus sign or a digit at pos_.
Number TextSource::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  int c = peek();
  if (c < '0' || c > '9') {
    // Takes the offending byte so that fail() points at it; at the end of the text there is none
    // to take.
    if (c >= 0) ++pos_;
    fail("invalid number");
  }
  const std::size_t int_start = pos_;
  ++pos_;
  // A leading zero must stand alone: 0, 0.5 and 0e1 are numbers, 01 is not.
  if (c == '0') {
    int d = peek();
    if (d >= '0' && d <= '9') peek_fail("invalid number");
  } else {
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    int d = peek();
    if (d < 0) peek_fail("EOF while parsing a value");
    if (d < '0' || d > '9') peek_fail("invalid number");
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int d = peek();
    if (d < '0' || d > '9') {
      if (d >= 0) ++pos_;
      fail("invalid number");
    }
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }
  Number n;
  if (!is_float) {
    std::uint64_t v = 0;
    // Converts the digits without the sign, so that one unsigned parse serves both signs. Digits
    // beyond 18446744073709551615 report an error here and fall through to the floating-point
    // conversion below.
    auto r = std::from_chars(s_.data() + int_start, s_.data() + int_end, v);
    if (r.ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::U64;
        n.u = v;
        return n;
      }
      // The magnitude of a negative i64 may be at most 2^63.
      if (v != 0 && v <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::I64;
        // 2^63 itself does not fit an int64, so it cannot be cast and negated like the others; the
        // minimum is given directly.
        n.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
        return n;
      }
      // -0 and negative numbers beyond 64 bits are floating point.
    }
  }
  n.kind = Number::Kind::F64;
  double d = 0;
  // Unlike the integer conversion this starts at the sign, so -0 gives -0.0. std::from_chars does
  // not depend on the locale.
  auto r = std::from_chars(s_.data() + start, s_.data() + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large (an error) or too small (zero): tell by the decimal exponent of the number.
    std::string_view text = s_.substr(start, pos_ - start);
    // Estimates the decimal size of the number as its exponent plus the count of its digits before
    // the point. 1e400 gives 400 + 1 = 401 and fails; 1e-400 gives -400 + 1 = -399 and becomes 0.
    long exp10 = 0;
    auto epos = text.find_first_of("eE");
    if (epos != std::string_view::npos) {
      std::string_view es = text.substr(epos + 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      long ev = 0;
      for (char ch : es) {
        ev = ev * 10 + (ch - '0');
        // Stops a long row of exponent digits from overflowing ev. It ends at 1000009 at the most,
        // which fits a 32-bit long.
        if (ev > 100000) break;
      }
      exp10 = eneg ? -ev : ev;
    }
    // Digits before the point, without leading zeros.
    std::string_view mant = text.substr(
        negative ? 1 : 0, epos == std::string_view::npos ? std::string_view::npos : epos - (negative ? 1 : 0));
    auto dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::size_t lz = ip.find_first_not_of('0');
    // With nothing but zeros before the point, as in 0.5e-400, the exponent alone counts.
    long magnitude = exp10 + (lz == std::string_view::npos ? 0 : static_cast<long>(ip.size() - lz));
    if (magnitude > 0) fail("number out of range");
    // The sign survives the underflow: -1e-400 becomes -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || std::isinf(d)) {
    fail("number out of range");
  }
  n.f = d;
  return n;
}

void TextSource::skip_number() {
  // Follows the same grammar as parse_number, with the same messages, but converts nothing. No
  // range is checked, so 1e999 passes as the value of an unlisted key while parse_number refuses
  // it. A change to the grammar has to be made in both.
  if (peek() == '-') ++pos_;
  int c = peek();
  if (c < '0' || c > '9') {
    if (c >= 0) ++pos_;
    fail("invalid number");
  }
  ++pos_;
  if (c == '0') {
    int d = peek();
    if (d >= '0' && d <= '9') peek_fail("invalid number");
  } else {
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }
  if (peek() == '.') {
    ++pos_;
    int d = peek();
    if (d < 0) peek_fail("EOF while parsing a value");
    if (d < '0' || d > '9') peek_fail("invalid number");
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int d = peek();
    if (d < '0' || d > '9') {
      if (d >= 0) ++pos_;
      fail("invalid number");
    }
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }
}

unsigned TextSource::decode_hex4() {
  // Fewer than four bytes left means the text ended inside the escape, so the position is moved to
  // the end of the text before failing.
  if (pos_ + 4 > s_.size()) {
    pos_ = s_.size();
    fail("EOF while parsing a string");
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(s_[pos_]));
    ++pos_;
    if (h < 0) fail("invalid escape");
    // Each digit shifts the value by four bits: "00e9" gives 0, 0, 14 and then 14 * 16 + 9 = 233.
    // Four digits stay within 0xFFFF.
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

// Called with the backslash consumed. With a null `out` the escape is checked but not stored,
// which is how skip_value uses it through parse_string.
void TextSource::parse_escape(std::string* out) {
  int c = peek();
  if (c < 0) fail("EOF while parsing a string");
  ++pos_;
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      unsigned n = decode_hex4();
      // A value in the second half range cannot begin a pair.
      if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        if (peek() != '\\') {
          if (peek() < 0) fail("EOF while parsing a string");
          ++pos_;
          fail("unexpected end of hex escape");
        }
        ++pos_;
        if (peek() != 'u') {
          if (peek() < 0) fail("EOF while parsing a string");
          ++pos_;
          fail("unexpected end of hex escape");
        }
        ++pos_;
        unsigned n2 = decode_hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
        n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
      }
      if (out) text::append_utf8(*out, n);
      return;
    }
    default: fail("invalid escape");
  }
  if (out) *out += plain;
}

void TextSource::reserve_string(std::string& out) const {
  // The string ends at the first quote that no backslash escapes. Escapes only ever shorten the text,
  // so its length here bounds the result: one allocation instead of one for each time it grows.
  for (std::size_t q = s_.find('"', pos_); q != std::string_view::npos; q = s_.find('"', q + 1)) {
    // Walks back over the backslashes just before the quote, but not past the start of the string.
    // An even count means that they escape each other and the quote is real; an odd count means
    // that the last one escapes the quote. In a\"b" the first quote has one backslash and is
    // passed over; the second has none, so 4 bytes are reserved for a result of 3.
    std::size_t b = q;
    while (b > pos_ && s_[b - 1] == '\\') --b;
    if ((q - b) % 2 == 0) {
      out.reserve(out.size() + (q - pos_));
      return;
    }
  }
}

// After the opening quote; leaves the position after the closing quote.
void TextSource::parse_string(std::string* out) {
  // A text without a closing quote reserves nothing here and fails in the loop below.
  if (out) reserve_string(*out);
  for (;;) {
    // Plain text is collected as a run and appended in one piece; only a quote, a backslash or a
    // control character ends the run.
    std::size_t run = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        // Multi-byte characters are checked as a whole and stepped over by their length; 0 marks
        // an invalid sequence, so what is stored is valid UTF-8.
        std::size_t len = text::utf8_sequence_length(s_, pos_);
        if (len == 0) {
          ++pos_;
          fail("invalid unicode code point");
        }
        pos_ += len;
      } else {
        ++pos_;
      }
    }
    // Must come before the escape is handled, or the decoded character would land in front of the
    // text that precedes it.
    if (out) out->append(s_.data() + run, pos_ - run);
    if (pos_ >= s_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    // Consumed before it is judged, so that a failure points at the control character.
    ++pos_;
    if (c == '"') return;
    if (c == '\\') {
      parse_escape(out);
      continue;
    }
    fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

Source::Open TextSource::begin_record(std::string_view expected) {
  int c = peek_ws();
  if (c == '{' || c == '[') {
    // The depth is checked before the bracket is consumed, so the error points at the bracket that
    // is one too many. Both the depth and the first_ entry are given back by close_container.
    enter();
    ++pos_;
    first_.push_back(true);
    return c == '{' ? Open::Object : Open::Array;
  }
  if (c < 0) peek_fail("EOF while parsing a value");
  // Does not return: the value is described and the type failure thrown.
  peek_invalid_type(expected);
}

void TextSource::begin_list(std::string_view expected) {
  int c = peek_ws();
  if (c == '[') {
    enter();
    ++pos_;
    first_.push_back(true);
    return;
  }
  if (c < 0) peek_fail("EOF while parsing a value");
  peek_invalid_type(expected);
}

bool TextSource::next_key(std::string& key) {
  int c = peek_ws();
  // The brace is left in place for end_object, so asking again at the end gives false again.
  if (c == '}') return false;
  if (c < 0) peek_fail("EOF while parsing an object");
  // A comma is demanded before each member but the first, and it must be consumed before the key
  // is looked for.
  if (!first_.back()) {
    if (c != ',') peek_fail("expected `,` or `}`");
    ++pos_;
    c = peek_ws();
  }
  // Set before the key is parsed; for nested containers back() is their own entry, so the state of
  // this object is untouched while its values are read.
  first_.back() = false;
  if (c == '"') {
    ++pos_;
    key.clear();
    parse_string(&key);
    return true;
  }
  // Reached only after a comma, since a brace directly after a member or after the opening brace
  // has returned above.
  if (c == '}') peek_fail("trailing comma");
  if (c < 0) peek_fail("EOF while parsing a value");
  peek_fail("key must be a string");
}

void TextSource::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c < 0) peek_fail("EOF while parsing an object");
  peek_fail("expected `:`");
}

void TextSource::close_container(char close, const char* eof_text) {
  int c = peek_ws();
  if (c == close) {
    ++pos_;
    first_.pop_back();
    leave();
    return;
  }
  // A comma here means that the reader stopped while elements remained, as when a positional
  // record of two fields gets [1,2,3]. It is consumed first to tell that case from a comma with
  // nothing behind it.
  if (c == ',') {
    ++pos_;
    if (peek_ws() == close) peek_fail("trailing comma");
    peek_fail("trailing characters");
  }
  if (c < 0) peek_fail(eof_text);
  peek_fail("trailing characters");
}

void TextSource::end_object() { close_container('}', "EOF while parsing an object"); }

void TextSource::release_behind(std::function<void(std::string_view)> release, std::size_t step) {
  release_ = std::move(release);
  // A step of 0 counts as 1, so that next_element does not call `release` with an empty piece.
  release_step_ = std::max<std::size_t>(step, 1);
}

void TextSource::release_up_to(std::size_t end) {
  // Jumps from line break to line break with memchr. This has to happen before the callback, which
  // may let go of the bytes. For "[\n1" released up to offset 3 it records one line break and a
  // line start of 2.
  for (std::size_t k = released_; k < end; ++k) {
    const void* found = std::memchr(s_.data() + k, '\n', end - k);
    if (!found) break;
    k = static_cast<std::size_t>(static_cast<const char*>(found) - s_.data());
    ++released_lines_;
    released_line_start_ = k + 1;
  }
  // The pieces are contiguous and in order: each begins where the one before ended.
  release_(s_.substr(released_, end - released_));
  released_ = end;
}

bool TextSource::next_element() {
  // Between two elements nothing read before is looked at again.
  if (release_ && pos_ - released_ >= release_step_) release_up_to(pos_);
  int c = peek_ws();
  // The bracket stays unread for end_array, as in next_key.
  if (c == ']') return false;
  if (c < 0) peek_fail("EOF while parsing a list");
  if (!first_.back()) {
    if (c != ',') peek_fail("expected `,` or `]`");
    ++pos_;
    c = peek_ws();
  }
  first_.back() = false;
  if (c == ']') peek_fail("trailing comma");
  if (c < 0) peek_fail("EOF while parsing a value");
  return true;
}

void TextSource::end_array() { close_container(']', "EOF while parsing a list"); }

// Looks at the first letter only. A misspelt null is found by the read_null that follows.
bool TextSource::next_is_null() { return peek_ws() == 'n'; }

void TextSource::read_null() {
  if (peek_ws() != 'n') peek_invalid_type("unit");
  ++pos_;
  parse_ident("ull");
}

std::string TextSource::read_string(std::string_view expected) {
  int c = peek_ws();
  if (c == '"') {
    ++pos_;
    std::string s;
    parse_string(&s);
    return s;
  }
  if (c < 0) peek_fail("EOF while parsing a value");
  peek_invalid_type(expected);
}

bool TextSource::read_bool(std::string_view expected) {
  int c = peek_ws();
  if (c == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    parse_ident("alse");
    return false;
  }
  if (c < 0) peek_fail("EOF while parsing a value");
  peek_invalid_type(expected);
}

Number TextSource::read_number(std::string_view expected) {
  int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
  if (c < 0) peek_fail("EOF while parsing a value");
  peek_invalid_type(expected);
}

std::size_t TextSource::read_enum(std::span<const std::string_view> texts) {
  // A linear search that compares decoded text byte for byte. The index it gives becomes the
  // enumeration value in the Codec, so the order of `texts` must be that of the enumerators.
  auto match = [&](const std::string& s) -> std::size_t {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == s) return i;
    fail("unknown variant `" + excerpt(s) + "`, expected " + describe_alternatives(texts));
  };
  int c = peek_ws();
  if (c == '"') {
    ++pos_;
    std::string s;
    parse_string(&s);
    return match(s);
  }
  if (c == '{') {
    // The object form is read without next_key and end_object, so it has no entry in first_, but
    // it does count towards the nesting limit while open.
    enter();
    ++pos_;
    int k = peek_ws();
    if (k != '"') {
      if (k < 0) peek_fail("EOF while parsing a value");
      peek_invalid_type("variant identifier");
    }
    ++pos_;
    std::string s;
    parse_string(&s);
    std::size_t idx = match(s);
    colon();
    // The single member must hold null; any other value is described and refused.
    int v = peek_ws();
    if (v != 'n') {
      if (v < 0) peek_fail("EOF while parsing a value");
      peek_invalid_type("unit");
    }
    ++pos_;
    parse_ident("ull");
    leave();
    // Only the closing brace may follow, so a second member fails here.
    int e = peek_ws();
    if (e == '}') {
      ++pos_;
      return idx;
    }
    if (e < 0) fail("EOF while parsing an object");
    fail("expected value");
  }
  if (c < 0) peek_fail("EOF while parsing a value");
  peek_fail("expected value");
}

// Builds the tree by recursion, one call per level. enter() keeps that to 127 open containers,
// which next_element and next_key rely on for nothing but which protects the call stack.
nlohmann::json TextSource::parse_raw() {
  int c = peek_ws();
  switch (c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      return nullptr;
    case 't':
      ++pos_;
      parse_ident("rue");
      return true;
    case 'f':
      ++pos_;
      parse_ident("alse");
      return false;
    case '"': {
      ++pos_;
      std::string s;
      parse_string(&s);
      return s;
    }
    case '[': {
      enter();
      ++pos_;
      first_.push_back(true);
      nlohmann::json arr = nlohmann::json::array();
      while (next_element()) arr.push_back(parse_raw());
      end_array();
      return arr;
    }
    case '{': {
      enter();
      ++pos_;
      first_.push_back(true);
      nlohmann::json obj = nlohmann::json::object();
      std::string key;
      while (next_key(key)) {
        colon();
        obj[key] = parse_raw();  // a repeated key keeps its last value
      }
      end_object();
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = parse_number();
        // The integer kinds are kept apart so that the tree holds unsigned, signed and
        // floating-point numbers as they were read, with no detour through double.
        if (n.kind == Number::Kind::U64) return n.u;
        if (n.kind == Number::Kind::I64) return n.i;
        return n.f;
      }
      if (c < 0) peek_fail("EOF while parsing a value");
      peek_fail("expected value");
  }
}

nlohmann::json TextSource::read_raw() { return parse_raw(); }

// Skips one well-formed value of any depth with an explicit stack of the enclosing containers.
void TextSource::skip_value() {
  // `stack` holds the outer containers, `enclosing` the one whose value is being read, and `frame`
  // the one being continued or closed in this round. Containers are remembered by their opening
  // bracket. As enter() is not called, depth costs heap memory instead of the nesting budget.
  std::vector<char> stack;
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    char frame = 0;
    switch (c) {
      case 'n':
        ++pos_;
        parse_ident("ull");
        break;
      case 't':
        ++pos_;
        parse_ident("rue");
        break;
      case 'f':
        ++pos_;
        parse_ident("alse");
        break;
      case '"':
        ++pos_;
        // A null target checks the string without storing it.
        parse_string(nullptr);
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          skip_number();
          break;
        }
        if (c < 0) peek_fail("EOF while parsing a value");
        peek_fail("expected value");
    }
    bool accept_comma;
    // A container that was just opened may close at once but may not begin with a comma; after a
    // value either a comma or the closing bracket has to come.
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    // Closes as many containers as end here. For the inner part of [[1]] the first bracket pops
    // back to the outer frame, the second finds the stack empty and ends the whole skip.
    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        // Returns directly behind the value, without taking white space or a comma after it;
        // member_text relies on this for the end of its slice.
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) peek_fail(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) peek_fail(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object the key and its colon are taken here, so the top of the loop finds a value in
    // both kinds of container. After a comma a closing brace fails here, a closing bracket at the
    // top.
    if (frame == '{') {
      int k = peek_ws();
      if (k < 0) peek_fail("EOF while parsing an object");
      if (k != '"') peek_fail("key must be a string");
      ++pos_;
      parse_string(nullptr);
      int col = peek_ws();
      if (col < 0) peek_fail("EOF while parsing an object");
      if (col != ':') peek_fail("expected `:`");
      ++pos_;
    }
    enclosing = frame;
  }
}

void TextSource::finish() {
  // Any byte other than white space is refused, so a second document behind the first fails too.
  if (peek_ws() >= 0) peek_fail("trailing characters");
}

std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  try {
    TextSource src(object_text);
    if (src.begin_record("an object") != Source::Open::Object) return std::nullopt;
    std::optional<std::string_view> found;
    std::string name;
    // Reads through to the end even after a match, since a later member of the same name replaces
    // the result and the rest must still prove valid.
    while (src.next_key(name)) {
      src.colon();
      // For {"a": 1} the offset is 5 behind the colon and 7 after the skip, so the slice is " 1"
      // and the result "1".
      const std::size_t from = src.offset();
      src.skip_value();
      if (name == key) {
        // From the colon: the white space before the value goes.
        std::string_view value = object_text.substr(from, src.offset() - from);
        // The view points into object_text and is valid only as long as the caller keeps that
        // text.
        found = value.substr(value.find_first_not_of(" \t\n\r"));
      }
    }
    src.end_object();
    src.finish();
    return found;
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

std::optional<std::string> repeated_member(std::string_view object_text) {
  try {
    TextSource src(object_text);
    if (src.begin_record("an object") != Source::Open::Object) return std::nullopt;
    std::unordered_set<std::string> seen;
    std::string name;
    while (src.next_key(name)) {
      if (!seen.insert(name).second) return name;
      src.colon();
      src.skip_value();
    }
    return std::nullopt;
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

// ----- Value source -----

void ValueSource::fail(const std::string& message) { throw RecordError(message); }

Source::Open ValueSource::begin_record(std::string_view expected) {
  // pending_ is the value to be read next: the root at first, then whatever next_key or
  // next_element chose. The source holds pointers into the caller's tree, which must outlive it
  // and stay unchanged meanwhile.
  const auto& v = *pending_;
  if (v.is_object()) {
    frames_.push_back({&v, v.begin(), 0});
    return Open::Object;
  }
  if (v.is_array()) {
    // Arrays advance by `index`, so their iterator is only a filler; objects use the iterator and
    // leave `index` at 0.
    frames_.push_back({&v, v.end(), 0});
    return Open::Array;
  }
  fail_invalid_type(describe_json(v), expected);
}

void ValueSource::begin_list(std::string_view expected) {
  const auto& v = *pending_;
  if (!v.is_array()) fail_invalid_type(describe_json(v), expected);
  frames_.push_back({&v, v.end(), 0});
}

bool ValueSource::next_key(std::string& key) {
  auto& f = frames_.back();
  if (f.it == f.container->end()) return false;
  key = f.it.key();
  // Makes the member's value the pending one, which is why colon() has nothing to do. A value that
  // is not wanted needs no skipping either, as the next call simply replaces it.
  pending_ = &f.it.value();
  ++f.it;
  return true;
}

void ValueSource::end_object() { frames_.pop_back(); }

bool ValueSource::next_element() {
  auto& f = frames_.back();
  if (f.index >= f.container->size()) return false;
  pending_ = &(*f.container)[f.index++];
  return true;
}

void ValueSource::end_array() {
  // A copy, because the frame is popped before its fields are used below.
  auto f = frames_.back();
  frames_.pop_back();
  // Elements remain when a positional record has fewer fields than the array has values.
  if (f.index < f.container->size())
    fail("invalid length " + std::to_string(f.container->size()) + ", expected fewer elements in array");
}

bool ValueSource::next_is_null() { return pending_->is_null(); }

void ValueSource::read_null() {
  if (!pending_->is_null()) fail_invalid_type(describe_json(*pending_), "unit");
}

std::string ValueSource::read_string(std::string_view expected) {
  if (!pending_->is_string()) fail_invalid_type(describe_json(*pending_), expected);
  return pending_->get<std::string>();
}

bool ValueSource::read_bool(std::string_view expected) {
  if (!pending_->is_boolean()) fail_invalid_type(describe_json(*pending_), expected);
  return pending_->get<bool>();
}

Number ValueSource::read_number(std::string_view expected) {
  const auto& v = *pending_;
  Number n;
  // Tested first because is_number_integer is also true for unsigned values.
  if (v.is_number_unsigned()) {
    n.kind = Number::Kind::U64;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    // A tree built in code can hold a non-negative number as signed. Turning it into U64 keeps the
    // rule that I64 means negative, on which read_unsigned depends.
    if (i >= 0) {
      n.kind = Number::Kind::U64;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = Number::Kind::I64;
      n.i = i;
    }
  } else if (v.is_number_float()) {
    n.kind = Number::Kind::F64;
    n.f = v.get<double>();
  } else {
    fail_invalid_type(describe_json(v), expected);
  }
  return n;
}

std::size_t ValueSource::read_enum(std::span<const std::string_view> texts) {
  const auto& v = *pending_;
  auto match = [&](const std::string& s) -> std::size_t {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == s) return i;
    fail("unknown variant `" + excerpt(s) + "`, expected " + describe_alternatives(texts));
  };
  if (v.is_string()) return match(v.get<std::string>());
  if (v.is_object()) {
    // The size is checked before begin() is used, so an empty object fails here and the iterator
    // below has a member to point at.
    if (v.size() != 1) fail_invalid_value("map", "map with a single key");
    auto it = v.begin();
    std::size_t idx = match(it.key());
    if (!it.value().is_null()) fail_invalid_type(describe_json(it.value()), "unit");
    return idx;
  }
  fail_invalid_type(describe_json(v), "string or map");
}

nlohmann::json ValueSource::read_raw() { return *pending_; }

}  // namespace zrv::record
