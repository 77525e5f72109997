#pragma once
// What a command handler gets and gives: typed reading of one call's arguments, and the handler's shape.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "platform/scratch_text.hpp"
#include "record/record.hpp"

namespace zrv {

// An argument that is missing or does not read as its type. what() is the full rejection text:
// "invalid args `key` for command `name`: reason".
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply that is mostly a large text kept elsewhere (the catalogue, in a scratch file), with a few bytes
// of its own before and after it: sent piece by piece rather than copied into a text of its own for
// every call. The kept text is read as it is sent; should that fail (an AppError), the call fails.
struct SharedReply {
  std::string head;
  std::shared_ptr<const ScratchText> kept;
  std::string tail;

  std::size_t size() const { return head.size() + (kept ? static_cast<std::size_t>(kept->size()) : 0) + tail.size(); }
  // The whole text, for a caller that needs it in one piece. Throws AppError as ScratchText's reads.
  std::string joined() const;
};

// Reads one call's arguments by key. Optional readers give no value for a missing key or null.
class ArgReader {
 public:
  // `args_text`: the arguments as the page wrote them, when the call came as text ("" otherwise).
  ArgReader(std::string_view command, const nlohmann::json& args, std::string_view args_text = {})
      : command_(command), args_(args), args_text_(args_text) {}

  std::string text(std::string_view key) const;
  // A path, as text exactly as given; refused (see path_text_fault) when no file name could hold it.
  // Every path argument is read here, so no handler sees a path cut short at a NUL.
  std::string path(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  // "MT4" or "MT5".
  std::string platform(std::string_view key) const;
  // Any JSON value, null included; a missing key reads as null.
  const nlohmann::json& any(std::string_view key) const;
  // The raw value of a required key, for a record reader; its failures become ArgErrors via fail().
  const nlohmann::json& required(std::string_view key) const;
  // A required key's value as JSON text: as the page wrote it (key order, number forms and white space
  // kept) when the call came as text, else written compactly.
  std::string json_text(std::string_view key) const;
  // A required key's value read as the record T (an input record of the calculators, say). When the
  // call came as text it is also read from the text the page wrote, where a key given twice inside it
  // is still to be seen: a record that reads from the parsed value but not from the text fails with the
  // text's reason ("duplicate field `riskPct`"); otherwise a failure is the parsed value's. Either is
  // the argument error with the reader's message.
  template <class T>
  T read_record(std::string_view key) const {
    const nlohmann::json& value = required(key);
    std::optional<std::string> text_fault;
    if (!args_text_.empty()) {
      if (auto written = record::member_text(args_text_, key)) {
        try {
          return record::read_text<T>(*written);
        } catch (const record::RecordError& e) {
          text_fault = e.message();
        }
      }
    }
    T out;
    try {
      out = record::read_value<T>(value);
    } catch (const record::RecordError& e) {
      fail(key, e.message());
    }
    if (text_fault) fail(key, *text_fault);
    return out;
  }

  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;

  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;
  std::string_view command() const { return command_; }

  // The call's reply is `reply` instead of the text the handler returns (which should be empty).
  void reply_shared(SharedReply reply) const { shared_reply_ = std::move(reply); }
  std::optional<SharedReply> take_shared_reply() const { return std::exchange(shared_reply_, std::nullopt); }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string_view command_;
  const nlohmann::json& args_;
  std::string_view args_text_;
  mutable std::optional<SharedReply> shared_reply_;
};

// Describes a JSON value for a type-mismatch reason: "integer `5`", "string \"x\"", "null", ...
// A long text is quoted by its first characters only.
std::string describe_json_value(const nlohmann::json& v);

// Why `text` cannot name a file on this system, or nothing when it can. Everywhere a NUL: the system
// would take the path up to it. With `windows_rules` also the characters no Windows file name holds:
// < > " | ? * and control characters, and ':' anywhere but right after a leading drive letter (an
// extended-length prefix \\?\ may stand in front).
std::optional<std::string> path_text_fault(std::string_view text, bool windows_rules);
#ifdef _WIN32
inline constexpr bool kWindowsPathRules = true;
#else
inline constexpr bool kWindowsPathRules = false;
#endif

// How deeply an argument may nest arrays and objects. Deeper arguments are refused before any handler
// runs: copying, comparing or printing a JSON value recurses once per level.
inline constexpr std::size_t kMaxArgumentDepth = 256;
// True when `v` nests arrays and objects more than `limit` levels deep (a scalar is 0 levels, [] is 1).
// Walks the value without recursion.
bool json_deeper_than(const nlohmann::json& v, std::size_t limit);

// A handler returns its reply as compact JSON text, or throws AppError (or ArgError while reading).
using CommandHandler = std::string (*)(AppState& state, const ArgReader& args);

}  // namespace zrv
