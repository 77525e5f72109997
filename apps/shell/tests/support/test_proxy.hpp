#pragma once
// A local HTTP proxy for tests, on 127.0.0.1 (a free port). It reads each CONNECT request and, as its
// mode says, refuses it (407 by default, asking for a user name and password), or never answers at all,
// or opens the tunnel to the address asked for and passes the bytes both ways.
//
//   TestProxy proxy(ProxyMode::Refuses);
//   ScopedEnv env("HTTPS_PROXY", proxy.url());
//
// The destructor closes every connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zrv::test {

enum class ProxyMode { Refuses, Silent, Tunnel };

class TestProxy {
 public:
  // `refusal`: the status a refusing proxy answers with.
  explicit TestProxy(ProxyMode mode, int refusal = 407);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:PORT".
  std::string address() const;
  // "http://127.0.0.1:PORT", or with "user:password@" (given already percent-encoded) before the host.
  std::string url(const std::string& encoded_credentials = "") const;
  // The CONNECT requests read so far ("127.0.0.1:443" for each), oldest first.
  std::vector<std::string> connects() const;
  // The Proxy-Authorization values those requests carried (empty for one without).
  std::vector<std::string> authorizations() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zrv::test
