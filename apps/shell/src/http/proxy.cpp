/*
 * Works out which proxy named in the environment, if there is one, applies to an address, and
 * describes it without revealing its login. env_proxy_for takes the host out of the address, asks
 * no_proxy_exempts whether the exemption list covers it, and only then walks the proxy variables
 * in order of priority. The list is split into entries, and entry_exempts compares each one as a
 * name or as a numeric address, depending on the host. Nothing is cached: the environment is read
 * again on every call.
 */
#include "http/proxy.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>

#include <curl/curl.h>

#include "util/text.hpp"

namespace zrv {

namespace {

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// The variable's value as the HTTP library reads it (an empty value counts as unset).
std::optional<std::string> env_value(const char* name) {
  CurlText v(curl_getenv(name));
  if (!v || *v == '\0') return std::nullopt;
  return std::string(v.get());
}

// Gives nullopt both for a part that is absent and for a failed read. With flags 0 no default port
// is filled in, so a missing port stays visible to the caller.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
  CurlText owned(p);
  return std::string(owned.get());
}

// An IPv4 address in dotted decimal (four numbers of at most three digits, no leading zeros).
std::optional<std::uint32_t> ipv4(std::string_view s) {
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned part = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), part);
    const auto digits = static_cast<std::size_t>(end - s.data());
    if (ec != std::errc() || digits == 0 || digits > 3 || part > 255 || (digits > 1 && s.front() == '0'))
      return std::nullopt;
    address = (address << 8) | part;
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return address;
}

// A name entry covers the host itself and its subdomains, on a label boundary: "example.com"
// covers "api.example.com" but not "myexample.com". `host` must come without brackets or a final
// dot, as no_proxy_exempts prepares it.
bool entry_exempts(std::string_view host, bool is_address, std::string_view entry) {
  if (!is_address) {
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.size() == host.size()) return text::ascii_iequals(entry, host);
    return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
           text::ascii_iequals(entry, host.substr(host.size() - entry.size()));
  }
  // Stays 0 when there is no slash or no number after it; 0 then means that the whole address must
  // match.
  unsigned bits = 0;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view b = entry.substr(slash + 1);
    std::from_chars(b.data(), b.data() + b.size(), bits);
    entry = entry.substr(0, slash);
  }
  const auto h4 = ipv4(host);
  if (!h4) return bits == 0 && text::ascii_iequals(entry, host);  // IPv6: the address itself only
  const auto e4 = ipv4(entry);
  if (!e4 || bits > 32) return false;
  if (bits == 0 || bits == 32) return *h4 == *e4;
  const std::uint32_t mask = 0xffffffffu << (32 - bits);
  return ((*h4 ^ *e4) & mask) == 0;
}

}  // namespace

std::string EnvProxy::label() const {
  if (address.empty()) return "the proxy set in " + variable;
  return "the proxy " + address + " (" + variable + ")";
}

bool no_proxy_exempts(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  // The star counts only as the entire value; inside a list it is compared as ordinary text.
  if (no_proxy == "*") return true;
  bool is_address = false;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    is_address = true;
  } else if (ipv4(host)) {
    is_address = true;
  } else if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    // Neighbouring separators, as in "a, b", yield an empty entry, which is skipped below.
    const std::size_t end = no_proxy.find_first_of(", \t", i);
    const std::string_view entry = no_proxy.substr(i, end == std::string_view::npos ? end : end - i);
    if (!entry.empty() && entry_exempts(host, is_address, entry)) return true;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return false;
}

std::optional<EnvProxy> env_proxy_for(std::string_view url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string host = url_part(u.get(), CURLUPART_HOST).value_or("");
  // The lower-case spelling wins; the upper-case one is read only when the first is unset or
  // empty.
  std::optional<std::string> no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy && no_proxy_exempts(host, *no_proxy)) return std::nullopt;

  // On Windows a variable's name is one whatever its case: the conventional spelling is named.
  struct Variable {
    const char* name;
    const char* shown;
  };
#ifdef _WIN32
  static constexpr std::array<Variable, 2> kVariables = {{{"https_proxy", "HTTPS_PROXY"}, {"all_proxy", "ALL_PROXY"}}};
#else
  static constexpr std::array<Variable, 4> kVariables = {{{"https_proxy", "https_proxy"},
                                                          {"HTTPS_PROXY", "HTTPS_PROXY"},
                                                          {"all_proxy", "all_proxy"},
                                                          {"ALL_PROXY", "ALL_PROXY"}}};
#endif
  // The first variable with a value decides, even if that value cannot be parsed: the result then
  // has an empty address, and label() names only the variable.
  for (const auto& [name, shown] : kVariables) {
    const std::optional<std::string> value = env_value(name);
    if (!value) continue;
    EnvProxy proxy;
    proxy.variable = shown;
    Url p(curl_url());
    if (p && curl_url_set(p.get(), CURLUPART_URL, value->c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
                 CURLUE_OK) {
      const std::string scheme = text::ascii_lower(url_part(p.get(), CURLUPART_SCHEME).value_or("http"));
      const std::optional<std::string> proxy_host = url_part(p.get(), CURLUPART_HOST);
      // The library's own default ports for a proxy: 443 for an https proxy, 1080 for the others.
      const std::string port = url_part(p.get(), CURLUPART_PORT).value_or(scheme == "https" ? "443" : "1080");
      if (proxy_host && !proxy_host->empty()) proxy.address = *proxy_host + ":" + port;
      // Only the presence of a user name is kept, so the login cannot reach label() or a message
      // built from it.
      proxy.has_credentials = url_part(p.get(), CURLUPART_USER).has_value();
    }
    return proxy;
  }
  return std::nullopt;
}

}  // namespace zrv
