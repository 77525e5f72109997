/*
 * Cuts the host out of an http(s) address by narrowing views of the text; only the lower-cased
 * scheme and host are copied.
 */
#include "http/web_address.hpp"

#include "util/text.hpp"

namespace zrv {

bool web_address_host(std::string_view url, std::string* host_out) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;  // no white space or control characters in an address
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host, and the colons inside them are not taken for a port's:
    // "[::1]:80" gives "[::1]".
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  if (host_out) *host_out = text::ascii_lower(host);
  return true;
}

}  // namespace zrv
