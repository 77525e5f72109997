#include "lib/dispatcher.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "core/log.hpp"
#include "core/task_runtime.hpp"

namespace zrv {

const std::array<std::string_view, kCommandCount> kCommandNames = {
    "zrv_list_terminals",        "zrv_add_custom_terminal",    "zrv_remove_custom_terminal",
    "zrv_set_terminal_data_dir", "zrv_clear_terminal_data_dir", "zrv_open_terminal",
    "zrv_open_terminal_data_dir", "zrv_diagnose_terminal",     "zrv_diagnose_all_terminals",
    "zrv_install_metaquotes_terminal", "zrv_list_log_patterns", "zrv_tail_terminal_logs",
    "zrv_get_manifest",          "zrv_get_indicator_detail",   "zrv_install_indicator",
    "zrv_update_indicator",      "zrv_uninstall_indicator",    "zrv_check_updates",
    "zrv_check_install_conflicts", "zrv_list_library",         "zrv_verify_library_item",
    "zrv_list_backups",          "zrv_get_backups_summary",    "zrv_rollback_to_backup",
    "zrv_prune_backups",         "zrv_calc_position_size",     "zrv_calc_pip_value",
    "zrv_calc_margin",           "zrv_calc_profit_loss",       "zrv_open_web_url",
    "zrv_sso_login",             "zrv_sso_logout",             "zrv_sso_refresh",
    "zrv_sso_get_me",            "zrv_sso_get_orders",         "zrv_get_settings",
    "zrv_update_settings",       "zrv_check_self_update",      "zrv_download_self_update",
    "zrv_install_self_update",   "zrv_get_logs",               "zrv_open_path",
    "zrv_ping",                  "zrv_record_telemetry_event", "zrv_set_autostart",
    "zrv_get_autostart",         "zrv_show_window",            "zrv_hide_window",
    "zrv_quit_app",              "zrv_send_test_notification",
};

namespace {

constexpr std::size_t kMinLen = 8, kMaxLen = 31;

// Names grouped by length, built once at compile time: for each length the indices of its names.
struct LengthIndex {
  std::array<std::array<signed char, kCommandCount>, kMaxLen + 1> by_len{};
  std::array<std::size_t, kMaxLen + 1> count{};
};

LengthIndex build_index() {
  LengthIndex idx{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    auto n = kCommandNames[i].size();
    idx.by_len[n][idx.count[n]++] = static_cast<signed char>(i);
  }
  return idx;
}

const LengthIndex& length_index() {
  static const LengthIndex idx = build_index();
  return idx;
}

}  // namespace

int command_index(std::string_view name) noexcept {
  if (name.size() < kMinLen || name.size() > kMaxLen) return -1;
  const auto& idx = length_index();
  const auto n = name.size();
  for (std::size_t k = 0; k < idx.count[n]; ++k) {
    int i = idx.by_len[n][k];
    if (kCommandNames[i] == name) return i;
  }
  return -1;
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

AppError bounded(const AppError& e) {
  if (e.first().size() <= kMaxErrorTextBytes && e.second().size() <= kMaxErrorTextBytes) return e;
  return AppError(e.kind(), excerpt(e.first(), kMaxErrorTextBytes), excerpt(e.second(), kMaxErrorTextBytes));
}

}  // namespace

namespace {

// Refuses an argument nested deeper than kMaxArgumentDepth, naming its key ("args" when the arguments
// are not an object at all).
void refuse_deep_arguments(const ArgReader& args, const nlohmann::json& values) {
  const std::string reason = "nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels";
  if (!values.is_object()) {
    if (json_deeper_than(values, kMaxArgumentDepth)) args.fail("args", reason);
    return;
  }
  for (auto it = values.begin(); it != values.end(); ++it)
    if (json_deeper_than(it.value(), kMaxArgumentDepth)) args.fail(excerpt(it.key()), reason);
}

}  // namespace

void Dispatcher::run_call(AppState& state, CommandHandler handler, CommandCall& call) {
  try {
    ArgReader args(call.name, call.args);
    refuse_deep_arguments(args, call.args);
    std::string reply = handler(state, args);
    call.respond(true, std::move(reply));
  } catch (const ArgError& e) {
    call.respond(false, rejection_text(nlohmann::json(excerpt(e.what(), kMaxErrorTextBytes))));
  } catch (const AppError& e) {
    call.respond(false, rejection_text(app_error_to_json(bounded(e))));
  } catch (const std::exception& e) {
    const std::string text = excerpt(e.what(), kMaxErrorTextBytes);
    // The command's name only: arguments may carry a password.
    log_error(kLibTarget, "[ZRV] command " + call.name + " failed unexpectedly: " + text);
    call.respond(false, rejection_text(app_error_to_json(AppError(ErrorKind::Internal, text))));
  } catch (...) {
    log_error(kLibTarget, "[ZRV] command " + call.name + " failed unexpectedly");
    call.respond(false, rejection_text(app_error_to_json(AppError(ErrorKind::Internal, "unknown failure"))));
  }
}

bool Dispatcher::dispatch(CommandCall&& call) {
  int i = command_index(call.name);
  if (i < 0) return false;
  CommandHandler handler = lookup_(i);
  if (!handler) return false;
  state_->runtime->post([state = state_, handler, call = std::move(call)]() mutable {
    run_call(*state, handler, call);
  });
  return true;
}

void Dispatcher::dispatch_or_reject(CommandCall&& call) {
  std::string name = call.name;
  auto respond = call.respond;
  if (!dispatch(std::move(call))) respond(false, command_not_found_json(name));
}

}  // namespace zrv
