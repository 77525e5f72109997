#pragma once
// The account commands: sign-in, sign-out, renewal, profile and orders; and opening web pages
// (signed in on the maker's own web site).
#include <string>

#include "commands/command_args.hpp"

namespace zrv {

std::string zrv_sso_login(AppState& state, const ArgReader& args);
std::string zrv_sso_logout(AppState& state, const ArgReader& args);
std::string zrv_sso_refresh(AppState& state, const ArgReader& args);
std::string zrv_sso_get_me(AppState& state, const ArgReader& args);
std::string zrv_sso_get_orders(AppState& state, const ArgReader& args);

// {url, withSso?}: opens an absolute http(s) address in the default browser; signed in when asked and
// the address belongs to the maker's web domain. DeployInvalidPath for any other address; SystemIo
// when the browser cannot be started.
std::string zrv_open_web_url(AppState& state, const ArgReader& args);

}  // namespace zrv
