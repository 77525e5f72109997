#pragma once
// The account commands: sign-in, sign-out, renewal, profile and orders; and opening web pages
// (signed in through the maker's account service when asked).
#include <filesystem>
#include <string>

#include "commands/command_args.hpp"
#include "platform/platform.hpp"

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
// How Windows opens an address with its handler: `system_dir`\rundll32.exe with the two arguments
// "url.dll,FileProtocolHandler" and the address (url_handler_address), the address quoted even where
// the usual rules would leave it bare.
platform::ProcessStart url_handler_start(const std::filesystem::path& system_dir, const std::string& address);
// The address as the handler gets it: url.dll turns its text into the ANSI code page (an emoji arrives
// as "??") and a double quote would end it, so every byte of a non-ASCII character, a double quote and
// a control character are percent-encoded; the browser reads the address the same.
std::string url_handler_address(std::string_view address);

}  // namespace zrv
