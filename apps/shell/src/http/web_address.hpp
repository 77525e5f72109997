#pragma once
// Web addresses as the page hands them over: whether one is an absolute http(s) address, its host, and
// whether that host belongs to the maker's web domain.
#include <string>
#include <string_view>

namespace zrv {

// True when `url` is an absolute http or https address; `host` receives its host in lower case.
bool web_address_host(std::string_view url, std::string* host = nullptr);
// True when the host is the maker's web domain or one of its subdomains.
bool is_maker_web_host(std::string_view host, std::string_view domain);

}  // namespace zrv
