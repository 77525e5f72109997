// Readers of PatternFile, LogPattern and LogPatternAction (object and positional forms).
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_patterns/log_patterns.hpp"

namespace zrv {
namespace {

using json = nlohmann::json;

struct PatternReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw PatternReadError("invalid type: " + found(v) + ", expected " + std::string(expected));
}

std::string read_text(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::uint32_t read_u32(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) throw PatternReadError("invalid value: integer `" + v.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) throw PatternReadError("invalid value: integer `" + v.dump() + "`, expected u32");
  invalid_type(v, "u32");
}

// Field access for one record in either form.
class Fields {
 public:
  Fields(const json& v, std::string_view record, std::vector<std::string_view> keys)
      : v_(v), record_(record), keys_(std::move(keys)) {
    if (!v.is_object() && !v.is_array()) invalid_type(v, "struct " + std::string(record));
  }
  // The value of field i, or nullptr when it is absent.
  const json* get(std::size_t i) const {
    if (v_.is_array()) {
      if (v_.size() > keys_.size()) throw PatternReadError("trailing characters");
      return i < v_.size() ? &v_[i] : nullptr;
    }
    auto it = v_.find(keys_[i]);
    return it == v_.end() ? nullptr : &*it;
  }
  const json& required(std::size_t i) const {
    const json* p = get(i);
    if (!p) {
      if (v_.is_array()) {
        throw PatternReadError("invalid length " + std::to_string(v_.size()) + ", expected struct " +
                               std::string(record_) + " with " + std::to_string(keys_.size()) + " elements");
      }
      throw PatternReadError("missing field `" + std::string(keys_[i]) + "`");
    }
    return *p;
  }

 private:
  const json& v_;
  std::string_view record_;
  std::vector<std::string_view> keys_;
};

std::optional<LogPatternAction> read_optional_action(const json* v);

LogPatternAction read_action(const json& v) {
  Fields f(v, "LogPatternAction", {"kind", "target", "label"});
  LogPatternAction a;
  a.kind = read_text(f.required(0));
  if (const json* t = f.get(1); t && !t->is_null()) a.target = read_text(*t);
  if (const json* l = f.get(2); l && !l->is_null()) a.label = read_text(*l);
  return a;
}

std::optional<LogPatternAction> read_optional_action(const json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return read_action(*v);
}

LogPattern read_pattern(const json& v) {
  Fields f(v, "LogPattern", {"id", "pattern", "category", "severity", "hintZh", "hintEn", "action"});
  LogPattern p;
  p.id = read_text(f.required(0));
  p.pattern = read_text(f.required(1));
  if (const json* x = f.get(2)) p.category = read_text(*x);
  if (const json* x = f.get(3)) p.severity = read_text(*x);
  if (const json* x = f.get(4)) p.hint_zh = read_text(*x);
  if (const json* x = f.get(5)) p.hint_en = read_text(*x);
  p.action = read_optional_action(f.get(6));
  return p;
}

PatternFile read_file(const json& v) {
  Fields f(v, "PatternFile", {"schemaVersion", "generatedAt", "patterns"});
  PatternFile pf;
  if (const json* x = f.get(0)) pf.schema_version = read_u32(*x);
  if (const json* x = f.get(1)) pf.generated_at = read_text(*x);
  if (const json* x = f.get(2)) {
    if (!x->is_array()) invalid_type(*x, "a sequence");
    for (const auto& e : *x) pf.patterns.push_back(read_pattern(e));
  }
  return pf;
}

// Keys that the three records list; a repeat of one of them inside an object fails the file.
bool listed_key(const std::string& k) {
  static const std::set<std::string> keys = {"schemaVersion", "generatedAt", "patterns", "id",     "pattern",
                                             "category",      "severity",    "hintZh",   "hintEn", "action",
                                             "kind",          "target",      "label"};
  return keys.count(k) != 0;
}

}  // namespace

PatternFile read_pattern_file(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw PatternReadError("expected value at line 1 column 1");
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (ev == json::parse_event_t::key && !seen.empty()) {
      const auto k = parsed.get<std::string>();
      if (listed_key(k) && !seen.back().insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    throw PatternReadError(e.what());
  }
  if (!duplicate.empty()) throw PatternReadError("duplicate field `" + duplicate + "`");
  return read_file(doc);
}

}  // namespace zrv
