/*
 * Turns a command name from the page into a handler call and makes sure its outcome goes back as
 * JSON. A name is matched against an index built at compile time, its handler is looked up, and
 * the call is posted to the task runtime, where the argument checks run before the handler does.
 * Errors thrown on the way become rejections with bounded text. The dispatcher shares ownership of
 * the application state with each posted task.
 */
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "core/log.hpp"
#include "core/task_runtime.hpp"
#include "record/record.hpp"

namespace zrv {

namespace {

// The search starts from the first name's length, so the list must not be empty.
constexpr std::size_t kMinLen = [] {
  std::size_t n = kCommandNames[0].size();
  for (auto name : kCommandNames) n = std::min(n, name.size());
  return n;
}();
constexpr std::size_t kMaxLen = [] {
  std::size_t n = 0;
  for (auto name : kCommandNames) n = std::max(n, name.size());
  return n;
}();
// Indices are stored as signed char to keep the table small; a list of more than 127 names would
// no longer fit and stops the build here.
static_assert(kCommandCount <= std::numeric_limits<signed char>::max());
static_assert(
    [] {
      for (std::size_t i = 0; i < kCommandCount; ++i)
        for (std::size_t k = i + 1; k < kCommandCount; ++k)
          if (kCommandNames[i] == kCommandNames[k]) return false;
      return true;
    }(),
    "a command is listed twice in commands/command_list.hpp");

// Names grouped by length: for each length the indices of its names, in list order.
struct LengthIndex {
  // Only the first count[n] entries of row n mean anything; the rest are zero, which is also a
  // valid index, so a reader must stop at the count.
  std::array<std::array<signed char, kCommandCount>, kMaxLen + 1> by_len{};
  std::array<std::size_t, kMaxLen + 1> count{};
};

constexpr LengthIndex kLengthIndex = [] {
  LengthIndex idx{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    auto n = kCommandNames[i].size();
    idx.by_len[n][idx.count[n]++] = static_cast<signed char>(i);
  }
  return idx;
}();

}  // namespace

// Compares a name only with those of the same length: "zrv_ping" is checked against the 8-byte
// names alone. The length test at the top also keeps n inside the index arrays, whatever the page
// sends.
int command_index(std::string_view name) noexcept {
  if (name.size() < kMinLen || name.size() > kMaxLen) return -1;
  const auto n = name.size();
  for (std::size_t k = 0; k < kLengthIndex.count[n]; ++k) {
    int i = kLengthIndex.by_len[n][k];
    if (kCommandNames[i] == name) return i;
  }
  return -1;
}

CommandHandler command_handler(int index) noexcept {
  if (index < 0 || index >= static_cast<int>(kCommandCount)) return nullptr;
  return kCommands[index].handler;
}

std::string command_not_found_json(std::string_view name) {
  return nlohmann::json("Command " + excerpt(name) + " not found")
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string command_not_allowed_json(std::string_view name) {
  return nlohmann::json("Command " + excerpt(name) + " not allowed by ACL")
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A rejection's text. Bytes that are not UTF-8 (a path in an error's text, say) become U+FFFD rather
// than costing the page its reply.
std::string rejection_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whatever a handler put into its error, the page gets at most this much of each text: a handler that
// quotes an argument whole still cannot turn a megabyte argument into a megabyte answer.
constexpr std::size_t kMaxErrorTextBytes = 8192;

// Returns the error unchanged when each text fits, and otherwise rebuilds it from shortened copies
// of the same kind.
AppError bounded(const AppError& e) {
  if (e.first().size() <= kMaxErrorTextBytes && e.second().size() <= kMaxErrorTextBytes &&
      e.path().size() <= kMaxErrorTextBytes)
    return e;
  // An error with a reason is rebuilt through path_refused, since the plain constructor below
  // takes neither reason nor path and both would be lost.
  if (!e.reason().empty())
    return AppError::path_refused(e.reason(), excerpt(e.path(), kMaxErrorTextBytes),
                                  excerpt(e.first(), kMaxErrorTextBytes));
  return AppError(e.kind(), excerpt(e.first(), kMaxErrorTextBytes), excerpt(e.second(), kMaxErrorTextBytes));
}

}  // namespace

std::string command_failure_json(const AppError& e) { return rejection_text(app_error_to_json(bounded(e))); }

// Members are checked one at a time so that the error can name the key. Depth is therefore counted
// from each argument's value, not from the object around them.
void refuse_deep_arguments(std::string_view command, const nlohmann::json& values) {
  const ArgReader args(command, values);
  const std::string reason = "nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels";
  if (!values.is_object()) {
    if (json_deeper_than(values, kMaxArgumentDepth)) args.fail("args", reason);
    return;
  }
  for (auto it = values.begin(); it != values.end(); ++it)
    if (json_deeper_than(it.value(), kMaxArgumentDepth)) args.fail(excerpt(it.key()), reason);
}

void refuse_repeated_arguments(std::string_view command, std::string_view args_text) {
  if (args_text.empty()) return;
  if (const std::optional<std::string> key = record::repeated_member(args_text)) {
    const std::string named = excerpt(*key);
    // The reader is given an empty value because it serves only to raise the error under the
    // command's name.
    ArgReader(command, nlohmann::json()).fail(named, "duplicate field `" + named + "`");
  }
}

// The depth check comes first, so the handler never sees a value that is too deep. An ArgError is
// answered with a JSON string, an AppError with an object; anything else is logged and answered as
// an Internal error.
void Dispatcher::run_call(AppState& state, CommandHandler handler, CommandCall& call) {
  try {
    refuse_deep_arguments(call.name, call.args);
    refuse_repeated_arguments(call.name, call.args_text);
    ArgReader args(call.name, call.args, call.args_text);
    std::string reply = handler(state, args);
    // A handler can leave a shared reply in the reader; the string it returned is then ignored.
    if (std::optional<SharedReply> shared = args.take_shared_reply()) {
      if (call.respond_shared) call.respond_shared(std::move(*shared));
      else call.respond(true, shared->joined());
      return;
    }
    call.respond(true, std::move(reply));
  } catch (const ArgError& e) {
    call.respond(false, rejection_text(nlohmann::json(excerpt(e.what(), kMaxErrorTextBytes))));
  } catch (const AppError& e) {
    call.respond(false, command_failure_json(e));
  } catch (const std::exception& e) {
    const std::string text = excerpt(exception_text(e), kMaxErrorTextBytes);
    // The command's name only: arguments may carry a password.
    log_error(kLibTarget, "[ZRV] command " + call.name + " failed unexpectedly: " + text);
    call.respond(false, rejection_text(app_error_to_json(AppError(ErrorKind::Internal, text))));
  } catch (...) {
    log_error(kLibTarget, "[ZRV] command " + call.name + " failed unexpectedly");
    call.respond(false, rejection_text(app_error_to_json(AppError(ErrorKind::Internal, "unknown failure"))));
  }
}

// Both false returns come before the move, which is what leaves the caller's call untouched.
bool Dispatcher::dispatch(CommandCall&& call) {
  int i = command_index(call.name);
  if (i < 0) return false;
  CommandHandler handler = lookup_(i);
  if (!handler) return false;
  // The task holds its own shared pointer to the state, so the state outlives the dispatcher if
  // the task runs late.
  state_->runtime->post(
      [state = state_, handler, call = std::move(call)]() mutable { run_call(*state, handler, call); });
  return true;
}

void Dispatcher::dispatch_or_reject(CommandCall&& call) {
  // These copies let the rejection be sent without reading the call after it was passed on as
  // movable.
  std::string name = call.name;
  auto respond = call.respond;
  if (!dispatch(std::move(call))) respond(false, command_not_found_json(name));
}

}  // namespace zrv
