// The JSON writer of the record layer: compact and two-space pretty forms, string escaping and the
// number layout (shortest digits, plain or exponent form by the decimal exponent).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "record/record.hpp"

namespace zrv::record {

// Builds JSON text by appending to one buffer, while a stack of frames counts the members of each
// open object or array. Each value first passes through before_value(), which places the comma and
// indentation from the top frame; a key passes through it too and sets a flag, so that its value
// follows the colon directly. When compact_ is set, the same tokens also go there without white
// space. With a sink, full buffers leave between tokens, and flush() must hand over the rest.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the current run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up count as large and are copied unchanged; as
    // negative values they would pass for control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

// The shortest digits that read back as the same value, and the decimal exponent e such that the value
// is d1.d2...dn times ten to the power e.
template <class F>
void shortest_digits(F v, std::string& digits, int& exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  auto epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  // The exponent comes with a sign and at least two digits, as in "1.5e-07" or "1e+20"; atoi takes
  // both signs and the leading zero, but needs the terminated copy.
  exponent = std::atoi(std::string(s.substr(epos + 1)).c_str());
}

template <class F>
std::string format_float(F v, int plain_min, int plain_max) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int e = 0;
  shortest_digits(v, digits, e);
  std::string out;
  if (std::signbit(v)) out += '-';
  const int n = static_cast<int>(digits.size());
  if (e >= plain_min && e <= plain_max) {
    if (e >= 0) {
      // All digits lie before the point: 1500 has digits "15" and e = 3, so two zeros are added
      // and the result is "1500.0". The ".0" keeps it recognisable as a float.
      if (n <= e + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: 12.5 has "125" and e = 1, so two digits go before it.
        out.append(digits, 0, static_cast<std::size_t>(e) + 1);
        out += '.';
        out.append(digits, static_cast<std::size_t>(e) + 1);
      }
    } else {
      out += "0.";
      // 0.00123 has "123" and e = -3, which takes two zeros after the point.
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent has a sign but no padding: 1e-7, 1.5e+20.
    out += 'e';
    out += e < 0 ? '-' : '+';
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

}  // namespace

// Formatted as a float, not widened first: 0.1f gives "0.1", where the double of it would show
// many more digits. 1e12 is still plain, 1e13 becomes "1e+13".
std::string format_f32(float v) { return format_float(v, -6, 12); }
std::string format_f64(double v) { return format_float(v, -5, 15); }
// The range covers every exponent, so finite values never take the exponent form; 1e300 is written
// with 301 digits before ".0".
std::string format_f64_plain(double v) {
  return format_float(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

// Writes to out_ alone, which keeps layout out of the compact copy.
void JsonWriter::newline_indent(std::size_t level) {
  out_ += '\n';
  out_.append(level * 2, ' ');
}

void JsonWriter::put(char c) {
  out_ += c;
  if (compact_) *compact_ += c;
}

void JsonWriter::put(std::string_view token) {
  out_ += token;
  if (compact_) *compact_ += token;
}

// Escapes once and copies the new tail of out_; nothing may spill between the two steps, or the
// offset would no longer fit.
void JsonWriter::put_escaped(std::string_view s) {
  const std::size_t at = out_.size();
  append_escaped(out_, s);
  if (compact_) compact_->append(out_, at);
}

// Called only after a whole token, so the buffer can grow past the limit. Numbers, booleans and
// nulls don't call it; they wait for the next string or closing bracket.
void JsonWriter::spill_if_full() {
  if (sink_ && out_.size() >= spill_at_) {
    sink_(out_);
    out_.clear();
  }
}

void JsonWriter::spill_to(std::function<void(std::string_view)> sink, std::size_t chunk) {
  sink_ = std::move(sink);
  spill_at_ = chunk;
  if (sink_) out_.reserve(chunk + chunk / 4);
}

// Without a sink the buffer is emptied all the same, so its text must be taken out before.
void JsonWriter::flush() {
  if (sink_ && !out_.empty()) sink_(out_);
  out_.clear();
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is no frame, hence no comma or line break.
  if (frames_.empty()) return;
  auto& f = frames_.back();
  if (f.count++ > 0) put(',');
  if (pretty_) newline_indent(frames_.size());
}

void JsonWriter::begin_object() {
  before_value();
  put('{');
  frames_.push_back({true, 0});
}

// Needs an open frame. It is popped before indenting so that the brace lines up with the parent's
// level; an empty object stays "{}" even in pretty form.
void JsonWriter::end_object() {
  Frame f = frames_.back();
  frames_.pop_back();
  if (pretty_ && f.count > 0) newline_indent(frames_.size());
  put('}');
  spill_if_full();
}

void JsonWriter::key(std::string_view k) {
  before_value();
  put_escaped(k);
  end_key();
}

void JsonWriter::end_key() {
  out_ += pretty_ ? ": " : ":";
  if (compact_) *compact_ += ':';
  after_key_ = true;
}

void JsonWriter::begin_array() {
  before_value();
  put('[');
  frames_.push_back({false, 0});
}

void JsonWriter::end_array() {
  Frame f = frames_.back();
  frames_.pop_back();
  if (pretty_ && f.count > 0) newline_indent(frames_.size());
  put(']');
  spill_if_full();
}

void JsonWriter::string(std::string_view s) {
  before_value();
  put_escaped(s);
  spill_if_full();
}

void JsonWriter::boolean(bool b) {
  before_value();
  put(b ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  put("null");
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  // Enough for the longest value, 20 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::f32(float v) {
  before_value();
  put(format_f32(v));
}

void JsonWriter::f64(double v) {
  before_value();
  put(format_f64(v));
}

// Recurses once per nesting level. Binary and discarded values have no JSON form and become null.
void JsonWriter::raw(const nlohmann::json& v) {
  using vt = nlohmann::json::value_t;
  switch (v.type()) {
    case vt::null:
    case vt::discarded: null(); break;
    case vt::boolean: boolean(v.get<bool>()); break;
    case vt::number_unsigned: u64(v.get<std::uint64_t>()); break;
    case vt::number_integer: i64(v.get<std::int64_t>()); break;
    case vt::number_float: f64(v.get<double>()); break;
    case vt::string: string(v.get_ref<const std::string&>()); break;
    case vt::array:
      begin_array();
      for (const auto& e : v) raw(e);
      end_array();
      break;
    case vt::object:
      // nlohmann's object map keeps its keys in ascending byte order.
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        raw(it.value());
      }
      end_object();
      break;
    case vt::binary: null(); break;
  }
}

// The text must be one well-formed JSON value without white space between tokens, since the scan
// below doesn't skip any. The compact form inserts it whole, as a single value.
void JsonWriter::compact_value(std::string_view text) {
  if (!pretty_) {
    before_value();
    put(text);
    spill_if_full();
    return;
  }
  // The same tokens laid out again: a string followed by ':' is a key, ',' comes from before_value().
  std::size_t i = 0;
  while (i < text.size()) {
    switch (text[i]) {
      case '{':
        begin_object();
        ++i;
        break;
      case '[':
        begin_array();
        ++i;
        break;
      case '}':
        end_object();
        ++i;
        break;
      case ']':
        end_array();
        ++i;
        break;
      case ',': ++i; break;
      case '"': {
        // A backslash skips the character after it too, so an escaped quote doesn't end the
        // string.
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        const std::string_view token = text.substr(i, end + 1 - i);
        i = end + 1;
        before_value();
        // The token is already quoted and escaped; put_escaped() would escape it twice.
        put(token);
        if (i < text.size() && text[i] == ':') {
          ++i;
          end_key();
        }
        break;
      }
      default: {
        // A number or literal runs to the next delimiter or the end of the text and is copied as
        // spelled, so no digits change.
        const std::size_t end = std::min(text.find_first_of(",]}", i), text.size());
        before_value();
        put(text.substr(i, end - i));
        i = end;
      }
    }
  }
}

CompactJson::CompactJson(const nlohmann::json& value) {
  JsonWriter w(false);
  w.raw(value);
  text_ = w.take();
  text_.shrink_to_fit();
}

// Parses anew on each call. NaN and infinities come back as null, as they were stored.
nlohmann::json CompactJson::tree() const { return nlohmann::json::parse(text_); }

// The object must be of the type the schema describes, as the pointer carries no type. Fields keep
// the schema's order, and those without a value are left out, key included.
void write_record(JsonWriter& w, const void* obj, const Schema& schema) {
  w.begin_object();
  for (const auto& f : schema.fields) {
    if (!f.has_value(obj)) continue;
    w.key(f.key);
    f.write(w, obj);
  }
  w.end_object();
}

Schema::Schema(std::string n, std::initializer_list<FieldDesc> fs) : name(std::move(n)), fields(fs) {
  // Reads the member, since n has been moved from. Six fields under the name "A" give "struct A
  // with 6 elements".
  expected = "struct " + name;
  length_text = expected + " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
}

}  // namespace zrv::record
