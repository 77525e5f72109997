#pragma once
// Web addresses as the page hands them over: whether one is an absolute http(s) address, and its host.
#include <string>
#include <string_view>

namespace zrv {

// True when `url` is an absolute http or https address; `host` receives its host in lower case.
bool web_address_host(std::string_view url, std::string* host = nullptr);

}  // namespace zrv
