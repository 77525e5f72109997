#pragma once
// A local double of the maker's web service for tests: an HTTPS server on 127.0.0.1 (a free port), with
// the server certificate of the test certificate authority made at build time (ZRV_TEST_CA_DIR).
//
//   MakerService maker;
//   maker.route("GET", "/v1/me", [](const MakerRequest&) { return MakerReply::json(R"({"id":1})"); });
//   maker.start();
//   auto client = test_http_client();                 // trusts the test CA
//   auto r = client->send({.url = maker.url("/v1/me")});
//   EXPECT_EQ(maker.requests().at(0).headers.get("User-Agent"), ...);
//
// Routes are matched on the method and the path (the target without its query); a path ending in "*"
// matches every path that starts with what stands before it, and the longest match wins. A request
// without a route gets 404. Every request is logged before it is answered. All members are thread-safe;
// routes may be added or replaced while the server runs. The destructor stops the server and closes
// every connection; a handler must not block for ever (stopping waits for running handlers).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.hpp"

namespace zrv::test {

// One request as the double received it.
struct MakerRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // the target without "?query"
  std::string query;   // what follows "?", without it ("" when none)
  HttpHeaders headers;
  std::string body;
  std::uint64_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

  // The value of a query parameter (not percent-decoded), if present.
  std::optional<std::string> query_param(std::string_view name) const;
};

// The scripted answer to a request.
struct MakerReply {
  int status = 200;
  // Sent as given; Content-Length is added (the full length, even when the body is cut).
  HttpHeaders headers;
  std::string body;
  // When set, sent instead of `body`: a reply served again and again (a route's fixed reply) keeps
  // one copy of its body however many requests it answers.
  std::shared_ptr<const std::string> shared_body;

  // Honour "Range: bytes=a-" and "bytes=a-b" on a 200 reply: 206 with Content-Range and the slice,
  // or 416 with "Content-Range: bytes */<size>" when the start lies beyond the body.
  bool serve_ranges = false;
  // Close the connection (without a TLS close) after this many body bytes of this reply.
  std::optional<std::size_t> cut_after;
  // Send the body slowly: pieces of chunk_size bytes with chunk_delay before each (0 = all at once).
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  // Send the head this long after the request arrived (a server slow to answer).
  std::chrono::milliseconds head_delay{0};
  // After this many body bytes, send nothing for pause_for (a line that stalls), then the rest; bytes
  // that are not paced arrive at once, so a pause ends a burst.
  std::optional<std::size_t> pause_at;
  std::chrono::milliseconds pause_for{0};
  // When set, the pause lasts until this returns true (asked every few milliseconds on a server
  // thread), pause_for at most: a stall that ends once the client has shown what the test waits for.
  std::function<bool()> pause_until;
  // Send nothing at all; the connection stays open until the server stops.
  bool never_answer = false;
  // Compress the body with gzip and send "Content-Encoding: gzip".
  bool gzip = false;
  // Close the connection after this reply.
  bool close = false;

  static MakerReply json(std::string body, int status = 200);
  static MakerReply text(std::string body, int status = 200);
  // Any body as application/octet-stream, with ranges served.
  static MakerReply bytes(std::string body);
  static MakerReply redirect(std::string location, int status = 302);
  static MakerReply status_only(int status);
};

using MakerHandler = std::function<MakerReply(const MakerRequest&)>;

struct MakerServiceOptions {
  // false: plain HTTP (for tests that show an http:// address is refused, or that no request arrives).
  bool tls = true;
  // Threads serving connections; a handler may block one of them.
  int threads = 4;
  // The port to listen on; 0 takes a free one.
  std::uint16_t port = 0;
};

class MakerService {
 public:
  using Options = MakerServiceOptions;

  MakerService();
  explicit MakerService(Options options);
  ~MakerService();
  MakerService(const MakerService&) = delete;
  MakerService& operator=(const MakerService&) = delete;

  // Binds 127.0.0.1 on the configured port (a free one by default) and starts serving. Throws
  // std::runtime_error on failure (boost::system::system_error when the port is taken).
  void start();
  // Stops serving and closes every connection; idempotent, also done by the destructor.
  void stop();

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT" ("http://..." in plain mode), without a trailing "/".
  std::string base_url() const;
  // base_url() followed by `target` (which starts with "/").
  std::string url(std::string_view target) const;

  // Adds a route, or replaces the route with the same method and path.
  void route(std::string method, std::string path, MakerHandler handler);
  // A route that always gives the same reply.
  void route(std::string method, std::string path, MakerReply reply);

  // The request log, oldest first.
  std::vector<MakerRequest> requests() const;
  // Only the requests whose path equals `path`.
  std::vector<MakerRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  // Waits until at least `count` requests were logged; false when `timeout` passed first.
  // For requests that the code under test sends in the background.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();
  // Connections accepted so far (a refused-before-sending request leaves this at 0).
  std::uint64_t connection_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that is bound but not listening, held for this object's lifetime: connections
// to it are refused, and no other test can take it meanwhile (for "offline" tests).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" followed by `target`.
  std::string url(std::string_view target = "") const;

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that takes connections and never reads or sends a byte on them, held for this
// object's lifetime: a request to it hangs before any exchange (its TLS handshake too), whatever
// authorities the client trusts (for a request that hangs in a program built without the test authority).
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" followed by `target`.
  std::string url(std::string_view target = "") const;
  // Takes the connections made so far and waits until at least `count` were made; false when `timeout`
  // passed first. The connections stay open, silent, until the object goes.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout);

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::uint16_t port_ = 0;
};

// The test certificate authority's files (made at build time into ZRV_TEST_CA_DIR).
std::filesystem::path test_ca_dir();
std::filesystem::path test_ca_file();  // ca.pem
// The test Ed25519 key pair: the private key (PEM file) and the raw 32-byte public key in Base64.
std::filesystem::path test_signing_key_file();  // signing.key
std::string test_signing_public_key_b64();      // contents of signing.pub.b64

// An HttpClient with the given options that also trusts the test certificate authority.
std::shared_ptr<HttpClient> test_http_client(HttpClient::Options options = HttpClient::Options{});

// gzip-compresses `data` (for fixtures that need compressed bytes).
std::string gzip_compress(std::string_view data);
// The gzip form of `size` zero bytes, made piece by piece: half a gibibyte of body in half a megabyte.
std::string gzip_zeros(std::uint64_t size);
// A reply whose body is `size` zero bytes once gzip-decoded (sent with "Content-Encoding: gzip").
MakerReply gzip_zeros_reply(std::uint64_t size);

}  // namespace zrv::test
