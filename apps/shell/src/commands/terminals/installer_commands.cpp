/*
 * Reads the platform argument, runs that terminal's installer and replies with the returned code,
 * which is passed on without being judged here.
 */
#include "commands/terminals/installer_commands.hpp"

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "installer/installer.hpp"

namespace zrv {

Platform read_platform_arg(const ArgReader& args, std::string_view key) {
  const auto& v = args.required(key);
  std::string s;
  if (v.is_string()) {
    s = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The object form carries the name as its single key: {"MT5": null} gives "MT5", while {"MT5":
    // 1} or an object with two keys ends in the type error below.
    s = v.begin().key();
  } else {
    args.fail(key, "invalid type: " + describe_json_value(v) + ", expected a string");
  }
  auto p = platform_from_text(s);
  if (!p) args.fail(key, "unknown variant `" + excerpt(s) + "`, expected `MT4` or `MT5`");
  return *p;
}

std::string zrv_install_metaquotes_terminal(AppState& state, const ArgReader& args) {
  Platform platform = read_platform_arg(args, "platform");
  bool silent = args.opt_boolean("silent").value_or(false);
  int code = install_metaquotes_terminal(state, platform, silent);
  return nlohmann::json(code).dump();
}
}  // namespace zrv
