#pragma once
// The record layer: every JSON record the program reads or writes (settings, catalogue items, library,
// backups, account records, ...) is declared once as a key table, and its reader and writer come from
// that table. See record/README.md for how to declare a record.
//
// Reading rules, shared by every record: keys are compared byte for byte; keys the table does not list
// are skipped (at any depth, without recursion); a listed key given twice fails; the first required key
// that did not occur fails; default keys left out keep the member's default-constructed value; optional
// keys left out or null are none; null fails everywhere else; a record may also be given as an array of
// its values in table order; at most 127 arrays and objects that are read into records, lists or raw
// values may be open at once; after the document only whitespace may follow.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace zrv::record {

// A reading failure. what() is the reader's message, followed by " at line L column C" when the record
// was read from text; message() is the message alone.
class RecordError : public std::runtime_error {
 public:
  explicit RecordError(const std::string& message);
  RecordError(const std::string& message, std::size_t line, std::size_t column);
  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }  // 0 when the input had no position
  std::size_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// A number as the reader found it: non-negative integers as u64, negative ones as i64, everything with
// a fraction or an exponent (and -0, and integers beyond 64 bits) as f64.
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What a reader found, in the words of the messages: "integer `5`", "floating point `1.5`", ...
std::string describe_number(const Number& n);
std::string describe_json(const nlohmann::json& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string describe_alternatives(std::span<const std::string_view> texts);

// The pull interface the generated readers work on. Two implementations: JSON text (bytes of a body or
// a file's text; messages carry line and column) and an already parsed nlohmann::json value (messages
// without position). Custom codecs may use it too.
class Source {
 public:
  virtual ~Source() = default;

  enum class Open { Object, Array };
  // The start of a record: an object or an array (positional form). `expected` is "struct Name".
  virtual Open begin_record(std::string_view expected) = 0;
  // The start of a list; anything but an array fails expecting `expected` ("a sequence").
  virtual void begin_list(std::string_view expected) = 0;
  // Inside an object: the next key, or false at the end of the object (which is then still open).
  virtual bool next_key(std::string& key) = 0;
  // Inside an object, between a key and its value.
  virtual void colon() = 0;
  virtual void end_object() = 0;
  // Inside an array: true when another element follows, false at the end (the array is still open).
  virtual bool next_element() = 0;
  // Closes the array; elements left over fail.
  virtual void end_array() = 0;

  virtual bool next_is_null() = 0;
  virtual void read_null() = 0;
  virtual std::string read_string(std::string_view expected) = 0;
  virtual bool read_bool(std::string_view expected) = 0;
  virtual Number read_number(std::string_view expected) = 0;
  // An enumeration: its text, or a one-key object {text: null}. Gives the index in `texts`.
  virtual std::size_t read_enum(std::span<const std::string_view> texts) = 0;
  virtual nlohmann::json read_raw() = 0;
  // Skips the next value (an unlisted key's value): no nesting limit, no recursion.
  virtual void skip_value() = 0;

  // Fails with `message`, with the position where reading stopped when the input has one.
  [[noreturn]] virtual void fail(const std::string& message) = 0;
  [[noreturn]] void fail_invalid_type(const std::string& found, std::string_view expected);
  [[noreturn]] void fail_invalid_value(const std::string& found, std::string_view expected);
};

// ----- Writing -----

// A JSON writer in the compact form (no whitespace) or the pretty form (one member or element per line,
// two spaces per level, ": " between key and value, "[]" and "{}" when empty).
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty, std::size_t reserve = 128) : pretty_(pretty) { out_.reserve(reserve); }
  void begin_object();
  void end_object();
  void key(std::string_view k);
  void begin_array();
  void end_array();
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);   // shortest digits; plain for decimal exponents -6..12, else d.ddde+X; NaN/inf: null
  void f64(double v);  // the same with plain for exponents -5..15
  // A generic value: objects with their keys in ascending byte order, integers as integers.
  void raw(const nlohmann::json& v);
  // One value given as the compact text this writer makes (a CompactJson's), in the form of this writer.
  void compact_value(std::string_view text);
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

  // From now on also writes every value in the compact form to `copy` (nullptr: no longer), so that one
  // pass over a document gives its pretty text and the compact text of a value inside it.
  void copy_compact_to(std::string* copy) { compact_ = copy; }
  // Hands the text to `sink` whenever at least `chunk` bytes of it are waiting (and at flush()) instead
  // of keeping it: a large text goes to a file piece by piece. str() and take() then give only what
  // has not been handed on yet.
  void spill_to(std::function<void(std::string_view)> sink, std::size_t chunk);
  // Hands on what waits (with a sink), else nothing.
  void flush();

 private:
  void before_value();
  // The separator after a key written just before; the value that follows is the key's.
  void end_key();
  void newline_indent(std::size_t level);
  // Text that belongs to both forms (everything but the pretty form's line breaks and blanks).
  void put(char c);
  void put(std::string_view token);
  void put_escaped(std::string_view s);
  void spill_if_full();
  struct Frame {
    bool object;
    std::size_t count;
  };
  bool pretty_;
  bool after_key_ = false;
  std::string out_;
  std::vector<Frame> frames_;
  std::string* compact_ = nullptr;
  std::function<void(std::string_view)> sink_;
  std::size_t spill_at_ = 0;
};

// JSON string escaping: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx; everything else as is.
void append_escaped(std::string& out, std::string_view s);
// Number layout used by the writer.
std::string format_f32(float v);
std::string format_f64(double v);
// A finite double in plain decimal notation at any magnitude (shortest digits, ".0" when whole).
std::string format_f64_plain(double v);

// ----- Key tables -----

template <class T>
struct Tag {};

enum class Presence {
  Required,        // must occur (and in a positional array, must be given)
  Default,         // may be left out; then keeps the member's default-constructed value
  Optional,        // std::optional member; left out or null gives none; a short positional array fails
  OptionalDefault  // like Optional, but a short positional array also gives none
};

struct FieldDesc {
  std::string_view key;
  Presence presence;
  void (*read)(Source& src, void* obj);
  void (*write)(JsonWriter& w, const void* obj);
  bool (*has_value)(const void* obj);  // false: an optional that is none (left out when writing)
};

struct Schema {
  Schema(std::string name, std::initializer_list<FieldDesc> fields);
  std::string name;         // "InstallerEntry"
  std::string expected;     // "struct InstallerEntry"
  std::string length_text;  // "struct InstallerEntry with 8 elements"
  std::vector<FieldDesc> fields;
};

void read_record(Source& src, void* obj, const Schema& schema);
void write_record(JsonWriter& w, const void* obj, const Schema& schema);

// A record type: one with `const Schema& record_schema(Tag<T>)` findable by argument-dependent lookup
// (declare it in the record's own namespace, next to the struct).
template <class T>
concept Record = requires {
  { record_schema(Tag<T>{}) } -> std::convertible_to<const Schema&>;
};
// An enumeration: one with `std::span<const std::string_view> enum_texts(Tag<E>)` findable by
// argument-dependent lookup; the value with index i has the text texts[i].
template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  { enum_texts(Tag<E>{}) } -> std::convertible_to<std::span<const std::string_view>>;
};

// How one C++ type is read and written. Specialise for a custom type.
template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static void read(Source& s, std::string& v) { v = s.read_string("a string"); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};
template <>
struct Codec<bool> {
  static void read(Source& s, bool& v) { v = s.read_bool("a boolean"); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

std::uint64_t read_unsigned(Source& s, std::uint64_t max, std::string_view expected);
std::int64_t read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view expected);
double read_double(Source& s, std::string_view expected);

template <>
struct Codec<std::uint32_t> {
  static void read(Source& s, std::uint32_t& v) {
    v = static_cast<std::uint32_t>(read_unsigned(s, std::numeric_limits<std::uint32_t>::max(), "u32"));
  }
  static void write(JsonWriter& w, std::uint32_t v) { w.u64(v); }
};
template <>
struct Codec<std::uint64_t> {
  static void read(Source& s, std::uint64_t& v) {
    v = read_unsigned(s, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
  static void write(JsonWriter& w, std::uint64_t v) { w.u64(v); }
};
template <>
struct Codec<std::int32_t> {
  static void read(Source& s, std::int32_t& v) {
    v = static_cast<std::int32_t>(
        read_signed(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"));
  }
  static void write(JsonWriter& w, std::int32_t v) { w.i64(v); }
};
template <>
struct Codec<std::int64_t> {
  static void read(Source& s, std::int64_t& v) {
    v = read_signed(s, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
  }
  static void write(JsonWriter& w, std::int64_t v) { w.i64(v); }
};
// Any JSON number, converted to the nearest float (beyond the float range: infinite).
template <>
struct Codec<float> {
  static void read(Source& s, float& v) { v = static_cast<float>(read_double(s, "f32")); }
  static void write(JsonWriter& w, float v) { w.f32(v); }
};
template <>
struct Codec<double> {
  static void read(Source& s, double& v) { v = read_double(s, "f64"); }
  static void write(JsonWriter& w, double v) { w.f64(v); }
};
// A generic JSON value (any value, null included); written with object keys sorted.
template <>
struct Codec<nlohmann::json> {
  static void read(Source& s, nlohmann::json& v) { v = s.read_raw(); }
  static void write(JsonWriter& w, const nlohmann::json& v) { w.raw(v); }
};

// A generic JSON value (any value, null included) kept as its compact text as the writer makes it
// (object keys in ascending byte order, one member per key): a fraction of the room of the parsed tree,
// for a value that is mostly handed on as it is and looked into only now and then.
class CompactJson {
 public:
  CompactJson() = default;  // null
  // Not explicit: it stands for the value it is made of (`item.packages = json{...}`).
  CompactJson(const nlohmann::json& value);
  const std::string& text() const noexcept { return text_; }
  // The value parsed again.
  nlohmann::json tree() const;
  bool operator==(const CompactJson&) const = default;

 private:
  std::string text_ = "null";
};
template <>
struct Codec<CompactJson> {
  static void read(Source& s, CompactJson& v) { v = CompactJson(s.read_raw()); }
  static void write(JsonWriter& w, const CompactJson& v) { w.compact_value(v.text()); }
};

template <class E>
struct Codec<std::vector<E>> {
  static void read(Source& s, std::vector<E>& v) {
    v.clear();
    s.begin_list("a sequence");
    while (s.next_element()) {
      E e{};
      Codec<E>::read(s, e);
      v.push_back(std::move(e));
    }
    s.end_array();
  }
  static void write(JsonWriter& w, const std::vector<E>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<E>::write(w, e);
    w.end_array();
  }
};

template <class E>
struct Codec<std::optional<E>> {
  static void read(Source& s, std::optional<E>& v) {
    if (s.next_is_null()) {
      s.read_null();
      v.reset();
      return;
    }
    E e{};
    Codec<E>::read(s, e);
    v = std::move(e);
  }
  static void write(JsonWriter& w, const std::optional<E>& v) {
    if (v) Codec<E>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<T, std::enable_if_t<Record<T>>> {
  static void read(Source& s, T& v) { read_record(s, &v, record_schema(Tag<T>{})); }
  static void write(JsonWriter& w, const T& v) { write_record(w, &v, record_schema(Tag<T>{})); }
};

template <class E>
struct Codec<E, std::enable_if_t<Enumeration<E>>> {
  static void read(Source& s, E& v) { v = static_cast<E>(s.read_enum(enum_texts(Tag<E>{}))); }
  static void write(JsonWriter& w, E v) { w.string(enum_texts(Tag<E>{})[static_cast<std::size_t>(v)]); }
};

// The text of an enumeration value, and the value of a text (none when it is not one of the texts).
template <Enumeration E>
std::string_view enum_text(E v) {
  return enum_texts(Tag<E>{})[static_cast<std::size_t>(v)];
}
template <Enumeration E>
std::optional<E> enum_from_text(std::string_view text) {
  auto texts = enum_texts(Tag<E>{});
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// ----- Field declarations -----

namespace detail {
template <auto MP>
struct member_of;
template <class C, class M, M C::*MP>
struct member_of<MP> {
  using cls = C;
  using type = M;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto MP>
FieldDesc make_field(std::string_view key, Presence presence) {
  using C = typename member_of<MP>::cls;
  using M = typename member_of<MP>::type;
  return FieldDesc{
      key,
      presence,
      [](Source& s, void* o) { Codec<M>::read(s, static_cast<C*>(o)->*MP); },
      [](JsonWriter& w, const void* o) { Codec<M>::write(w, static_cast<const C*>(o)->*MP); },
      [](const void* o) -> bool {
        if constexpr (is_optional<M>) return (static_cast<const C*>(o)->*MP).has_value();
        else return true;
      },
  };
}
}  // namespace detail

template <auto MP>
FieldDesc required(std::string_view key) {
  static_assert(!detail::is_optional<typename detail::member_of<MP>::type>, "use optional<> for std::optional members");
  return detail::make_field<MP>(key, Presence::Required);
}
template <auto MP>
FieldDesc defaulted(std::string_view key) {
  static_assert(!detail::is_optional<typename detail::member_of<MP>::type>, "use optional<> for std::optional members");
  return detail::make_field<MP>(key, Presence::Default);
}
template <auto MP>
FieldDesc optional(std::string_view key) {
  static_assert(detail::is_optional<typename detail::member_of<MP>::type>, "optional keys need a std::optional member");
  return detail::make_field<MP>(key, Presence::Optional);
}
template <auto MP>
FieldDesc optional_default(std::string_view key) {
  static_assert(detail::is_optional<typename detail::member_of<MP>::type>, "optional keys need a std::optional member");
  return detail::make_field<MP>(key, Presence::OptionalDefault);
}

// ----- Sources and entry points -----

// JSON text: the bytes of an HTTP body or the text of a file. Strings must be valid UTF-8.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}
  Open begin_record(std::string_view expected) override;
  void begin_list(std::string_view expected) override;
  bool next_key(std::string& key) override;
  void colon() override;
  void end_object() override;
  bool next_element() override;
  void end_array() override;
  bool next_is_null() override;
  void read_null() override;
  std::string read_string(std::string_view expected) override;
  bool read_bool(std::string_view expected) override;
  Number read_number(std::string_view expected) override;
  std::size_t read_enum(std::span<const std::string_view> texts) override;
  nlohmann::json read_raw() override;
  void skip_value() override;
  [[noreturn]] void fail(const std::string& message) override;
  // After the document: only whitespace may follow.
  void finish();
  std::size_t offset() const { return pos_; }
  // From now on, each time an array's next element is about to be read at least `step` bytes past the
  // part handed on before, hands `release` the text before that element: a large text whose reader
  // will not look back at it can let go of it while the rest is read. Messages still name the line and
  // column within the whole text.
  void release_behind(std::function<void(std::string_view)> release, std::size_t step);

 private:
  int peek_ws();
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  [[noreturn]] void fail_at(std::size_t index, const std::string& message) const;
  [[noreturn]] void peek_fail(const std::string& message) const;
  [[noreturn]] void peek_invalid_type(std::string_view expected);
  void enter();
  void leave() { ++remaining_depth_; }
  // Reads the closing bracket of the innermost array or object, or fails as the reader words it.
  void close_container(char close, const char* eof_text);
  void parse_ident(std::string_view rest);
  Number parse_number();
  void skip_number();
  void parse_string(std::string* out);
  // Room in `out` for the string that starts here (after its opening quote).
  void reserve_string(std::string& out) const;
  void parse_escape(std::string* out);
  unsigned decode_hex4();
  nlohmann::json parse_raw();

  // Hands on the text from the part handed on before up to `end`.
  void release_up_to(std::size_t end);

  std::string_view s_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  std::vector<bool> first_;  // per open array or object: no element read yet
  std::function<void(std::string_view)> release_;
  std::size_t release_step_ = 0;
  // The text before `released_` has been handed on; it held `released_lines_` line breaks, the last one
  // just before `released_line_start_`.
  std::size_t released_ = 0;
  std::size_t released_lines_ = 0;
  std::size_t released_line_start_ = 0;
};

// An already parsed JSON value (command arguments, a record kept as raw JSON). Messages carry no
// position; repeated keys were already reduced by the parser; no nesting limit.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& v) : pending_(&v) {}
  Open begin_record(std::string_view expected) override;
  void begin_list(std::string_view expected) override;
  bool next_key(std::string& key) override;
  void colon() override {}
  void end_object() override;
  bool next_element() override;
  void end_array() override;
  bool next_is_null() override;
  void read_null() override;
  std::string read_string(std::string_view expected) override;
  bool read_bool(std::string_view expected) override;
  Number read_number(std::string_view expected) override;
  std::size_t read_enum(std::span<const std::string_view> texts) override;
  nlohmann::json read_raw() override;
  void skip_value() override {}
  [[noreturn]] void fail(const std::string& message) override;

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
    std::size_t index;
  };
  const nlohmann::json* pending_;
  std::vector<Frame> frames_;
};

// Reads one T from the bytes of a body / the text of a file; the whole input must be that one value,
// optionally surrounded by whitespace. Throws RecordError.
template <class T>
T read_bytes(std::string_view body) {
  TextSource src(body);
  T out{};
  Codec<T>::read(src, out);
  src.finish();
  return out;
}
template <class T>
T read_text(std::string_view text) {
  return read_bytes<T>(text);
}
// The same, handing each part read of a large input to `release` as it goes (see
// TextSource::release_behind): a reader of a text of many megabytes that is not read again afterwards.
template <class T>
T read_bytes_releasing(std::string_view body, std::function<void(std::string_view)> release, std::size_t step) {
  TextSource src(body);
  src.release_behind(std::move(release), step);
  T out{};
  Codec<T>::read(src, out);
  src.finish();
  return out;
}
// Reads one T from an already parsed value (messages without position). Throws RecordError.
template <class T>
T read_value(const nlohmann::json& value) {
  ValueSource src(value);
  T out{};
  Codec<T>::read(src, out);
  return out;
}

// The value of the member `key` of the JSON object `object_text` exactly as it is written there, from
// its first byte to its last (the last such member when the key repeats, the one a parser keeps).
// Nothing when the text is no valid JSON object or has no such member.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);
// The first key that occurs a second time among the members of the JSON object `object_text` (its own
// members, not those of the values inside it). Nothing when no key repeats, or when the text is no
// valid JSON object.
std::optional<std::string> repeated_member(std::string_view object_text);

template <class T>
void write_value(JsonWriter& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
std::string write_compact(const T& v) {
  JsonWriter w(false);
  Codec<T>::write(w, v);
  return w.take();
}
template <class T>
std::string write_pretty(const T& v) {
  JsonWriter w(true);
  Codec<T>::write(w, v);
  return w.take();
}

}  // namespace zrv::record
