#include "lib/page_calls.hpp"

#include <algorithm>
#include <stdexcept>

#include "error/app_error.hpp"
#include "lib/config_access.hpp"
#include "core/log.hpp"
#include "core/shell_handle.hpp"
#include "core/window_actions.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

// The options object of a shell command: {options: {...}} or the arguments themselves.
const nlohmann::json& options_of(const nlohmann::json& args) {
  if (args.is_object()) {
    auto it = args.find("options");
    if (it != args.end() && it->is_object()) return *it;
  }
  return args;
}

std::string text_member(const nlohmann::json& obj, const char* key, std::string fallback = {}) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

LogLevel page_log_level(const nlohmann::json& level) {
  // Numeric levels as the page's log client sends them: 1 trace .. 5 error; or the level's name.
  if (level.is_number_integer()) {
    switch (level.get<int>()) {
      case 1: return LogLevel::Trace;
      case 2: return LogLevel::Debug;
      case 3: return LogLevel::Info;
      case 4: return LogLevel::Warn;
      case 5: return LogLevel::Error;
      default: break;
    }
  } else if (level.is_string()) {
    if (auto l = parse_log_level(level.get<std::string>())) return *l;
  }
  return LogLevel::Info;
}

}  // namespace

bool is_external_address(std::string_view url) {
  auto l = text::ascii_lower(url.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("mailto:", 0) == 0 ||
         l.rfind("tel:", 0) == 0;
}

void PageCallRouter::handle(CommandCall&& call) {
  // The shell's own commands are "plugin:NAME|COMMAND" and pass the grant table; every other name is
  // the dispatcher's, which answers an unknown one with its not-found text.
  if (call.name.rfind("plugin:", 0) != 0) {
    dispatcher_.dispatch_or_reject(std::move(call));
    return;
  }
  if (!config::shell_command_granted(call.name)) {
    call.respond(false, command_not_allowed_json(call.name));
    return;
  }
  try {
    // Dialogs record their options, the log prints its record: both copy or print the page's value,
    // once per nesting level. A value too deep for the dispatcher is too deep here as well.
    refuse_deep_arguments(call.name, call.args);
    call.respond(true, run_shell_command(call.name, call.args));
  } catch (const ArgError& e) {
    call.respond(false, nlohmann::json(e.what()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const AppError& e) {
    call.respond(false, app_error_to_json(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    call.respond(false, nlohmann::json(exception_text(e)).dump());
  }
}

std::string PageCallRouter::run_shell_command(std::string_view name, const nlohmann::json& args) {
  ShellHandle& shell = *state_->shell;
  constexpr std::string_view kWindow = "plugin:window|";
  if (name.substr(0, kWindow.size()) == kWindow) {
    auto action = name.substr(kWindow.size());
    if (std::find(kWindowActions.begin(), kWindowActions.end(), action) == kWindowActions.end())
      throw std::invalid_argument("Command " + excerpt(name) + " not found");
    shell.window_action(action);
    return "null";
  }
  if (name == "plugin:event|listen") return std::to_string(next_listener_id_++);
  if (name == "plugin:event|unlisten") return "null";
  if (name == "plugin:dialog|open") return shell.open_dialog(options_of(args)).dump();
  if (name == "plugin:dialog|message") {
    const auto& o = options_of(args);
    auto member = [&](const char* key, std::string fallback = {}) {
      return text_member(o, key, text_member(args, key, std::move(fallback)));
    };
    MessageDialog box;
    box.message = text_member(args, "message", text_member(o, "message"));
    box.title = member("title");
    box.kind = member("kind", "info");
    box.ok_label = member("okButtonLabel");
    box.cancel_label = member("cancelButtonLabel");
    return shell.message_dialog(box) ? "true" : "false";
  }
  if (name == "plugin:log|log") {
    static const nlohmann::json no_level;
    const auto level = args.is_object() ? args.find("level") : args.end();
    // By reference: the page's value is never copied, however deeply it nests.
    log_event(page_log_level(level != args.end() ? *level : no_level), kWebviewLogTarget, text_member(args, "message"));
    return "null";
  }
  if (name == "plugin:notification|notify") {
    const auto& o = options_of(args);
    if (!shell.notify(text_member(o, "title"), text_member(o, "body")))
      log_warn("zarvio_shell_lib::notify", "[ZRV] notification failed: the system did not show it");
    return "null";
  }
  if (name == "plugin:shell|open") {
    std::string path = text_member(args, "path");
    if (!is_external_address(path))
      throw std::invalid_argument("shell open refused: only http, https, mailto and tel addresses are opened");
    if (!shell.open_external(path)) throw AppError(ErrorKind::SystemIo, "cannot open the address with the system");
    return "null";
  }
  throw std::invalid_argument("Command " + excerpt(name) + " not found");
}

}  // namespace zrv
