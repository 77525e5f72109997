/*
 * Writer appends JSON tokens to one string. Keys, values and opening brackets first pass through
 * sep(), which decides whether a comma is due from a stack holding one flag per open array or
 * object. The caller pairs begin and end calls and follows a key with one value.
 */
#pragma once
// Compact JSON output for the terminal list: keys in the order written, strings escaped the usual way
// (\" \\ \b \f \n \r \t, other control characters as \u00xx), non-ASCII text as UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::json_text {

class Writer {
 public:
  Writer& begin_array() { sep(); out_ += '['; first_.push_back(true); return *this; }
  // Needs an open array: pop_back on an empty stack is undefined.
  Writer& end_array() { out_ += ']'; first_.pop_back(); return *this; }
  Writer& begin_object() { sep(); out_ += '{'; first_.push_back(true); return *this; }
  Writer& end_object() { out_ += '}'; first_.pop_back(); return *this; }
  Writer& key(std::string_view k) {
    sep();
    quote(k);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  Writer& string(std::string_view s) { sep(); quote(s); return *this; }
  Writer& number(std::uint64_t n) { sep(); out_ += std::to_string(n); return *this; }
  Writer& boolean(bool b) { sep(); out_ += b ? "true" : "false"; return *this; }
  std::string take() { return std::move(out_); }

 private:
  void sep() {
    // A value right after its key takes no comma. Writing key a, number 1, key b gives "a":1,"b":
    // because the number clears after_key_ and b then finds first_.back() false.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    // Unsigned, so UTF-8 bytes from 0x80 up are not negative and do not fall below 0x20.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace zrv::json_text
