/*
 * Reads a call's arguments by key from parsed JSON and turns a missing or mistyped one into an
 * ArgError naming the key and the command. Required readers go through required(), which throws
 * when the key is absent; optional ones use find() and treat an absent key and null alike. Both
 * kinds share the read_* helpers, so a mismatch is worded the same either way. Separate checks
 * cover path text and nesting depth, and a shared reply can be joined into one string.
 */
#include "commands/command_args.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "record/record.hpp"

namespace zrv {

std::string SharedReply::joined() const {
  std::string out;
  out.reserve(size());
  out += head;
  if (kept) kept->for_each_chunk([&out](std::string_view chunk) { out += chunk; });
  out += tail;
  return out;
}

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // Cut before quoting, so a huge argument cannot swell the message. The replace handler
      // matters: by default dump() throws on invalid UTF-8, which would hide the real argument
      // error.
      return "string " + nlohmann::json(excerpt(v.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

void ArgReader::fail(std::string_view key, const std::string& reason) const {
  throw ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason);
}

const nlohmann::json* ArgReader::find(std::string_view key) const {
  // Arguments that are not an object act as if they had no keys: required readers report the key
  // missing, optional ones give nothing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  // Points into args_, so it is valid only while the caller's JSON lives unchanged.
  return it == args_.end() ? nullptr : &*it;
}

const nlohmann::json& ArgReader::required(std::string_view key) const {
  const auto* v = find(key);
  if (!v) fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  return *v;
}

std::string ArgReader::json_text(std::string_view key) const {
  // Looked up first, so a missing key fails the same way whether or not the call came as text.
  const nlohmann::json& v = required(key);
  if (!args_text_.empty()) {
    if (auto written = record::member_text(args_text_, key)) return std::string(*written);
  }
  return v.dump();
}

namespace {
std::string read_text(const ArgReader& r, std::string_view key, const nlohmann::json& v) {
  if (!v.is_string()) r.fail(key, "invalid type: " + describe_json_value(v) + ", expected a string");
  return v.get<std::string>();
}
bool read_bool(const ArgReader& r, std::string_view key, const nlohmann::json& v) {
  if (!v.is_boolean()) r.fail(key, "invalid type: " + describe_json_value(v) + ", expected a boolean");
  return v.get<bool>();
}
// Takes whole numbers from 0 to `max`. With the u32 limit, 4294967296 and -1 are invalid values,
// while 1.0 is an invalid type because it is stored as a float.
std::uint64_t read_unsigned(const ArgReader& r, std::string_view key, const nlohmann::json& v, std::uint64_t max,
                            const char* type) {
  // A value built in C++ from a signed literal is a signed integer even when it is not negative.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n > max) r.fail(key, "invalid value: integer `" + v.dump() + "`, expected " + type);
    return n;
  }
  // Only negative integers get this far.
  if (v.is_number_integer()) r.fail(key, "invalid value: integer `" + v.dump() + "`, expected " + type);
  r.fail(key, "invalid type: " + describe_json_value(v) + ", expected " + type);
}
}  // namespace

std::string ArgReader::text(std::string_view key) const { return read_text(*this, key, required(key)); }
std::string ArgReader::path(std::string_view key) const {
  std::string p = text(key);
  if (auto fault = path_text_fault(p, kWindowsPathRules)) fail(key, *fault);
  return p;
}
bool ArgReader::boolean(std::string_view key) const { return read_bool(*this, key, required(key)); }
std::uint32_t ArgReader::u32(std::string_view key) const {
  // The cast loses nothing, as larger values have already been refused.
  return static_cast<std::uint32_t>(
      read_unsigned(*this, key, required(key), std::numeric_limits<std::uint32_t>::max(), "u32"));
}
std::uint64_t ArgReader::u64(std::string_view key) const {
  return read_unsigned(*this, key, required(key), std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::string ArgReader::platform(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_string()) fail(key, "invalid type: " + describe_json_value(v) + ", expected a string");
  auto s = v.get<std::string>();
  // The match is exact: "mt5" is refused.
  if (s != "MT4" && s != "MT5") fail(key, "unknown variant `" + excerpt(s) + "`, expected `MT4` or `MT5`");
  return s;
}
const nlohmann::json& ArgReader::any(std::string_view key) const {
  // Static, because a reference to it is returned and must outlive the call.
  static const nlohmann::json null_value;
  const auto* v = find(key);
  return v ? *v : null_value;
}
std::optional<std::string> ArgReader::opt_text(std::string_view key) const {
  const auto* v = find(key);
  // Only null counts as absent; a value of the wrong type still fails instead of falling back to a
  // default.
  if (!v || v->is_null()) return std::nullopt;
  return read_text(*this, key, *v);
}
std::optional<bool> ArgReader::opt_boolean(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return read_bool(*this, key, *v);
}
std::optional<std::uint64_t> ArgReader::opt_u64(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return read_unsigned(*this, key, *v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::optional<std::string> path_text_fault(std::string_view text, bool windows_rules) {
  if (text.find('\0') != std::string_view::npos) return "the path contains a NUL character";
  if (!windows_rules) return std::nullopt;
  std::string_view rest = text;
  // Removed first because the prefix's own '?' would be refused below, and so that the drive
  // letter sits at index 0: \\?\C:\a is checked as C:\a.
  for (std::string_view prefix : {"\\\\?\\", "//?/"})
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Unsigned, since bytes of non-ASCII characters can be negative as char and would pass for
    // control characters.
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c < 0x20) return "the path contains a control character";
    if (std::string_view("<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return std::string("the path contains the character '") + static_cast<char>(c) + "', which no file name can hold";
    // In C:\a:b the colon at index 1 passes and the one at index 4 is refused.
    if (c == ':' && !(i == 1 && is_letter(rest[0]))) return "the path contains ':' other than after a drive letter";
  }
  return std::nullopt;
}

bool json_deeper_than(const nlohmann::json& v, std::size_t limit) {
  // Containers still to look into, with the depth at which their members sit.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending;
  // A scalar is never queued, so it passes even a limit of 0.
  if (v.is_structured()) pending.emplace_back(&v, 1);
  while (!pending.empty()) {
    // Copied out, because pop_back and emplace_back would invalidate a reference into the vector.
    auto [container, depth] = pending.back();
    pending.pop_back();
    // For [[1]] and limit 1, the outer array has depth 1 and passes; the inner one has depth 2 and
    // gives true.
    if (depth > limit) return true;
    for (const auto& member : *container)
      if (member.is_structured()) pending.emplace_back(&member, depth + 1);
  }
  return false;
}

}  // namespace zrv
