#pragma once
// The one HTTP client of the program: every request to the maker's web service and every download goes
// through it. Built once at start-up (build_http_client), held in AppState as a shared pointer, and used
// from any number of threads at once; it keeps its own pool of connections.
//
// Only https addresses are fetched; a request or a redirect to any other scheme fails before anything
// is sent. A response with a non-2xx status is NOT a client error: the caller looks at `status` and
// decides. Failures of the client itself throw HttpClientError; app_error_from_http turns one into
// the AppError the page sees.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"

namespace zrv {

// An ordered list of header fields; names are compared without regard to case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field (a name may occur more than once).
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The value of the first field with that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }
  std::size_t size() const noexcept { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Download progress: bytes of the body received so far and the expected total (0 when unknown).
// Return false to abort the request (it then fails with an HttpCauseKind::Aborted cause).
using HttpProgressFn = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// How much of a reply body a request takes into memory unless it says otherwise (decoded bytes).
inline constexpr std::uint64_t kDefaultReplyLimit = 4u << 20;

// See HttpRequest::past_limit.
enum class BodyPastLimit {
  Fail,         // every answer fails
  CutUnlessOk,  // an answer outside 200-299 comes back cut; a 2xx one, whose body is read, fails
  Cut,          // every answer comes back cut: the body is never looked at
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in addition to the client's own (User-Agent, Accept "*/*", Accept-Encoding gzip). A field named
  // here replaces the client's field of that name. For a resumed download add e.g.
  // "Range: bytes=<offset>-" (see range_from).
  HttpHeaders headers;
  // Sent as the request body when not empty (give it a Content-Type header; none is added).
  std::string body;
  // Abort when, for this long, fewer than stall_min_rate bytes a second of the body arrive (0 = never):
  // a body that stops, or one that trickles in. Fails with a Timeout cause. The rule starts with the
  // body: a server that is slow to answer is bound by the time-outs below, not taken for a stall.
  std::chrono::seconds stall_timeout{0};
  std::uint32_t stall_min_rate = 1;
  // Replaces the client's total time-out for this request; a zero duration means no total time-out
  // (for large downloads, together with stall_timeout and head_timeout).
  std::optional<std::chrono::milliseconds> total_timeout;
  // Abort when the final answer's head has not arrived this long after the request started (none: only
  // the total time-out bounds the wait). Fails with a Timeout cause.
  std::optional<std::chrono::milliseconds> head_timeout;
  HttpProgressFn on_progress;
  // The most body bytes this request takes, counted after decoding as they arrive (send() and
  // send_streaming() alike): one byte more ends the transfer with an HttpClientError whose cause is
  // TooLarge, and nothing of the body is kept or handed on. A small compressed body can inflate to
  // any size, so every reply read into memory has a limit; nullopt only for a download into a file,
  // which checks its own size.
  std::optional<std::uint64_t> max_body_bytes = kDefaultReplyLimit;
  // What a body past max_body_bytes does to a request whose answer counts only by its status in some
  // cases: the transfer always stops at the limit; with these the response comes back (its body cut
  // there, HttpResponse::cut set) instead of the TooLarge failure.
  BodyPastLimit past_limit = BodyPastLimit::Fail;
};

struct HttpResponse {
  long status = 0;
  // The fields of the final response (after redirects).
  HttpHeaders headers;
  // The decoded body; empty for HttpClient::send_streaming.
  std::string body;
  // The final address after redirects.
  std::string url;
  // The body went past the request's max_body_bytes and was cut there (see HttpRequest::past_limit).
  bool cut = false;

  bool ok() const noexcept { return status >= 200 && status < 300; }
};

// Appends a piece of a body to `body`, which grows as a text does (its room doubled) but never past
// `limit` (a transfer stops at its limit, so the piece always fits): a body refused just past its limit
// then never held more room than the limit, where a doubling from just below it would take nearly twice
// as much, with the old room beside the new while it is copied.
void append_body_piece(std::string& body, std::string_view piece, std::optional<std::uint64_t> limit);

// Body bytes as they arrive (already gzip-decoded). An exception thrown here aborts the request and
// reaches the caller of send_streaming unchanged.
using HttpBodySink = std::function<void(std::string_view chunk)>;
// Called once with the final status and header fields as soon as they are complete, before any body
// byte is read (also when the body is empty). An exception thrown here aborts the request, without
// reading the body, and reaches the caller.
using HttpHeadFn = std::function<void(long status, const HttpHeaders& headers)>;

// The kinds of cause an HttpClientError can carry.
enum class HttpCauseKind {
  Timeout,     // the client's own time-out (connect, total or stall)
  IoTimedOut,  // an input/output error of kind "timed out" reported by the system
  Connect,     // no connection was established (refused, unreachable, name not resolved, TLS handshake)
  Tls,         // the TLS layer's own failure (certificate, handshake)
  Io,          // sending or receiving failed on an established connection
  Redirect,    // a redirect could not be followed (too many, or to a refused scheme)
  InvalidUrl,  // the address could not be parsed
  Decode,      // the body could not be decoded
  Aborted,     // the caller's progress callback asked to stop
  TooLarge,    // the body went past the request's max_body_bytes
  // The proxy refused to open the way to the service (e.g. 407: it asks for a user name and password).
  // Asking again will not change that: a download does not retry it.
  ProxyRefused,
  Other,
};

struct HttpCause {
  HttpCauseKind kind;
  std::string text;
};

// A failure of the HTTP client itself. `text` names the failing step and, when the request had an
// address, ends with " for url (<address>)". A failure on the way to a proxy of the environment names
// that proxy and its variable ("the proxy 127.0.0.1:3128 (HTTPS_PROXY)"), never its user name or
// password; only what came through an open tunnel is taken for the service's answer. `causes` is the cause chain,
// direct cause first; a request refused before sending (a non-https address) has no cause.
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(std::string text, std::vector<HttpCause> causes = {});

  const std::string& text() const noexcept { return text_; }
  const std::vector<HttpCause>& causes() const noexcept { return causes_; }
  bool has_cause(HttpCauseKind kind) const noexcept;

 private:
  std::string text_;
  std::vector<HttpCause> causes_;
};

// HTTP client failure -> AppError, looking only at the causes, in this order: any time-out
// (Timeout or IoTimedOut) -> NetworkTimeout; else a failure to connect -> NetworkOffline; else
// NetworkHttp. The AppError's text is the client error's text.
AppError app_error_from_http(const HttpClientError& e);

// The root certificate authorities built into the program (PEM text).
namespace build {
std::string_view root_certificates_pem();
}  // namespace build

// "ZarvioToolbox/<version> (+<web site>)".
std::string default_user_agent();

// The "Range" header value asking for everything from `offset` on: "bytes=<offset>-".
std::string range_from(std::uint64_t offset);

// Settings of an HttpClient; the defaults are the production settings.
struct HttpClientOptions {
  std::string user_agent = default_user_agent();
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Connecting, sending and receiving the whole body; zero = none.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{15};
  int keepalive_probes = 3;
  long max_redirects = 10;
  // Idle connections older than this are not reused.
  std::chrono::seconds idle_connection_max_age{90};
  // The trusted root certificate authorities as PEM text held by the program (its built-in list): when
  // set, these are the only roots (the system's own store is not consulted).
  std::string_view root_ca_pem;
  // The trusted root certificate authorities (a PEM bundle file). Empty, and no root_ca_pem: the TLS
  // library's default roots.
  std::filesystem::path root_ca_bundle;
  // A PEM file of extra certificate authorities trusted in addition to the roots.
  // Development aid for tests against the local maker-service double; never set from the page.
  std::filesystem::path extra_ca_file;
};

class HttpClient {
 public:
  using Options = HttpClientOptions;

  // Throws HttpClientError when the client cannot be built (e.g. the extra CA file is unreadable).
  explicit HttpClient(Options options = Options{});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the whole response. Throws HttpClientError.
  HttpResponse send(const HttpRequest& request) const;

  // Sends the request and hands the body to `sink` as it arrives (constant memory for large
  // downloads); the returned response has an empty body. Throws HttpClientError, or whatever the sink
  // or `on_head` threw.
  HttpResponse send_streaming(const HttpRequest& request, const HttpBodySink& sink,
                              const HttpHeadFn& on_head = {}) const;

  const Options& options() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The production client: the settings above with the system's roots only. Throws HttpClientError
// when it cannot be built (fatal at start-up).
std::shared_ptr<HttpClient> build_http_client();

// Development aid for the test bridge: as build_http_client, and when the environment variable
// ZARVIO_TEST_CA_FILE names a PEM file, that certificate authority is trusted as well (so the local
// maker-service double can be reached). Not for release start-up paths.
std::shared_ptr<HttpClient> build_http_client_from_env();

}  // namespace zrv
