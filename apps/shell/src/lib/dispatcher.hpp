#pragma once
// The page's named commands: name matching, typed argument reading, one task per call.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_args.hpp"
#include "commands/command_list.hpp"
#include "core/app_state.hpp"
#include "error/app_error.hpp"

namespace zrv {

// Index of a command name in kCommandNames (commands/command_list.hpp), or -1. Exact, case-sensitive,
// allocation-free.
int command_index(std::string_view name) noexcept;

// The handler of the command at this index; nullptr for an index outside the list.
CommandHandler command_handler(int index) noexcept;

struct CommandCall {
  std::string name;
  nlohmann::json args;
  // ok = resolved with `json`; otherwise rejected with `json` (an AppError object or a JSON string).
  std::function<void(bool ok, std::string json)> respond;
  // The arguments as the page wrote them, when they came as text: a few commands pass a value on
  // exactly as written (ArgReader::json_text). Empty when unknown.
  std::string args_text = {};
  // Takes a reply that shares a large kept text (SharedReply) in place of `respond` when set; without
  // it such a reply is joined and given to `respond`.
  std::function<void(SharedReply reply)> respond_shared = {};
};

// The shell's own rejection texts, as JSON strings.
std::string command_not_found_json(std::string_view name);
std::string command_not_allowed_json(std::string_view name);
// A call's rejection for an error met after its handler returned (a kept text that does not read back
// while it is sent): the same JSON as a handler's AppError gives.
std::string command_failure_json(const AppError& e);

// Throws ArgError when the page's arguments nest deeper than kMaxArgumentDepth, naming the key that does
// ("args" when the arguments are not an object). Looks without copying or recursing: it runs before
// anything else touches the value. Every page call passes it, the shell's own commands included.
void refuse_deep_arguments(std::string_view command, const nlohmann::json& args);

// Throws ArgError "duplicate field `key`", naming the key, when the arguments as the page wrote them
// (`args_text`; nothing to check when empty) give one key twice: the parsed arguments keep only the
// last value, and no command takes a value the page gave twice.
void refuse_repeated_arguments(std::string_view command, std::string_view args_text);

// Which handler answers a command index; command_handler() unless a test supplies its own.
using HandlerLookup = CommandHandler (*)(int index);

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<AppState> state, HandlerLookup lookup = &command_handler)
      : state_(std::move(state)), lookup_(lookup) {}
  // Starts the command's task and returns true; false (the call untouched) when the name is unknown.
  bool dispatch(CommandCall&& call);
  // dispatch(), answering an unknown name with the not-found text.
  void dispatch_or_reject(CommandCall&& call);
  // Runs a call on the current thread (the body of the task). Answers it exactly once.
  static void run_call(AppState& state, CommandHandler handler, CommandCall& call);

 private:
  std::shared_ptr<AppState> state_;
  HandlerLookup lookup_;
};

}  // namespace zrv
