#pragma once
// The proxy a request goes through, found as the HTTP library finds it in the environment, so that a
// failure on the way can name it. The library still makes its own choice; this only tells which one it
// made: https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY (the first one set and not empty),
// unless no_proxy (else NO_PROXY) names the host.
#include <optional>
#include <string>
#include <string_view>

namespace zrv {

struct EnvProxy {
  std::string variable;  // the variable it came from, e.g. "HTTPS_PROXY"
  // "host:port" (the library's default port when the variable names none); empty when the variable's
  // text cannot be read as an address. Never a user name or password.
  std::string address;
  bool has_credentials = false;  // the variable carries a user name (and perhaps a password)

  // "the proxy 127.0.0.1:3128 (HTTPS_PROXY)", or "the proxy set in HTTPS_PROXY" without an address.
  std::string label() const;
};

// The proxy of the environment for a request to `url` (an https address); nothing when the request goes
// direct.
std::optional<EnvProxy> env_proxy_for(std::string_view url);

// Whether a NO_PROXY list exempts `host` (a name, an IPv4 address or an IPv6 address in brackets): "*",
// or an entry that is the name itself or a domain it lies in (leading and trailing dots ignored, case
// ignored), or an address, or an IPv4 range such as 10.0.0.0/8. Entries are separated by commas and
// blanks.
bool no_proxy_exempts(std::string_view host, std::string_view no_proxy);

}  // namespace zrv
