/*
 * Runs a small HTTP/1.1 server on the loopback address, with or without TLS, built on Boost.Asio
 * coroutines. accept_loop starts one session for each connection; serve() reads requests in turn,
 * dispatch() logs each one and runs the best matching handler, prepare() settles body, range and
 * compression, and serve() writes the result with any scripted delay, pause or cut. One mutex
 * guards routes and log, and handlers run outside it. start() opens the port and the threads,
 * stop() joins the threads before it destroys what they used. Two helper classes hold ports that
 * refuse connections or never answer them.
 */
#include "support/maker_service.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

namespace zrv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------------

std::optional<std::string> MakerRequest::query_param(std::string_view name) const {
  // Returns the first match as raw text, without percent-decoding: for "a=1&a=2&b", "a" gives "1",
  // "b" gives an empty string and "c" gives nothing.
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // Without another '&' amp is npos, and substr takes all that is left.
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

MakerReply MakerReply::json(std::string body, int status) {
  MakerReply r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

MakerReply MakerReply::text(std::string body, int status) {
  MakerReply r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

MakerReply MakerReply::bytes(std::string body) {
  MakerReply r;
  r.headers.add("Content-Type", "application/octet-stream");
  r.body = std::move(body);
  // Lets prepare() answer Range requests, so an interrupted download can be resumed.
  r.serve_ranges = true;
  return r;
}

MakerReply MakerReply::redirect(std::string location, int status) {
  MakerReply r;
  r.status = status;
  r.headers.add("Location", std::move(location));
  return r;
}

MakerReply MakerReply::status_only(int status) {
  MakerReply r;
  r.status = status;
  return r;
}

std::string gzip_compress(std::string_view data) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Sized for the worst case, so that one deflate call with Z_FINISH can complete the stream; any
  // other outcome throws below.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

// Feeds the same 1 MiB block again and again, so memory grows with the compressed size and not
// with `size`. For 2.5 MiB the pieces are 1, 1 and 0.5 MiB. Size 0 still makes one pass and gives
// a valid empty gzip stream.
std::string gzip_zeros(std::uint64_t size) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  const std::string zeros(1u << 20, '\0');
  std::string out;
  char buf[1 << 16];
  std::uint64_t left = size;
  int rc = Z_OK;
  do {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= piece;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(piece);
    // Only the last piece may finish the stream; an earlier Z_FINISH would end it too soon.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means deflate may have more to write, so it is called again until room
    // is left over.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (left > 0);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

// The body is already compressed, so the reply's gzip flag stays unset; with it prepare() would
// compress a second time. Ranges are turned off again after bytes() turned them on.
MakerReply gzip_zeros_reply(std::uint64_t size) {
  MakerReply r = MakerReply::bytes(gzip_zeros(size));
  r.serve_ranges = false;
  r.headers.set("Content-Type", "application/json");
  r.headers.set("Content-Encoding", "gzip");
  return r;
}

// The context is declared first and so destroyed last, as the socket depends on it. It is never
// run.
struct ClosedPort::Socket {
  asio::io_context io;
  tcp::socket socket{io};
};

// A TCP port that is bound without listening refuses connections, and holding it keeps another
// process from taking the number during the test.
ClosedPort::ClosedPort() : socket_(std::make_unique<Socket>()) {
  // Bound, so that the port stays ours, and never listening.
  boost::system::error_code ec;
  socket_->socket.open(tcp::v4(), ec);
  if (!ec) socket_->socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) throw std::runtime_error("ClosedPort: cannot bind a port: " + ec.message());
  // Port 0 asked the system to choose, so the number is known only after the bind.
  port_ = socket_->socket.local_endpoint().port();
}

ClosedPort::~ClosedPort() = default;

std::string ClosedPort::url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// Accepted sockets are kept in `taken`, because destroying one would close the connection and the
// client would see an end instead of silence.
struct SilentPort::Socket {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<tcp::socket> taken;
};

SilentPort::SilentPort() : socket_(std::make_unique<Socket>()) {
  boost::system::error_code ec;
  auto& a = socket_->acceptor;
  a.open(tcp::v4(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  // Lets accept() in wait_for_connections return at once with an error when the queue is empty.
  if (!ec) a.non_blocking(true, ec);
  if (ec) throw std::runtime_error("SilentPort: cannot listen on a port: " + ec.message());
  port_ = a.local_endpoint().port();
}

SilentPort::~SilentPort() = default;

std::string SilentPort::url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// Counts the connections taken since construction, not since this call. A timeout of zero still
// empties the queue once before it gives up.
bool SilentPort::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) {
  // The system completes the connections it queues for the port; taking them is all that is left.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s(socket_->io);
    socket_->acceptor.accept(s, ec);
    // Takes everything that is queued before the count is checked; any accept error ends this
    // round.
    if (!ec) {
      socket_->taken.push_back(std::move(s));
      continue;
    }
    if (socket_->taken.size() >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::filesystem::path test_ca_dir() { return ZRV_TEST_CA_DIR; }
std::filesystem::path test_ca_file() { return test_ca_dir() / "ca.pem"; }
std::filesystem::path test_signing_key_file() { return test_ca_dir() / "signing.key"; }

std::string test_signing_public_key_b64() {
  std::ifstream in(test_ca_dir() / "signing.pub.b64", std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (test_ca_dir() / "signing.pub.b64").string());
  // The extra parentheses keep the compiler from reading this line as a function declaration.
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
  return key;
}

std::shared_ptr<HttpClient> test_http_client(HttpClient::Options options) {
  // Replaces an extra CA file given by the caller, so that the client accepts the double's
  // certificate.
  options.extra_ca_file = test_ca_file();
  return std::make_shared<HttpClient>(std::move(options));
}

// ---------------------------------------------------------------------------------------------------

namespace {

// Replies up to this size are written with their head in one piece.
constexpr std::size_t kOneWriteReply = 64 * 1024;

struct Route {
  std::string method;
  std::string path;
  MakerHandler handler;

  // Length of the match (exact matches beat every prefix), or -1.
  long match(std::string_view m, std::string_view p) const {
    // Methods are compared exactly, so a HEAD request needs a route of its own and does not fall
    // back to GET.
    if (method != m) return -1;
    if (path.ends_with('*')) {
      std::string_view prefix(path.data(), path.size() - 1);
      return p.starts_with(prefix) ? static_cast<long>(prefix.size()) : -1;
    }
    return p == path ? std::numeric_limits<long>::max() : -1;
  }
};

// The body to send and the fields that go with it, after ranges and compression. `body` points into
// `storage`, so a range of a hundred-megabyte package is sent without a copy.
struct Prepared {
  int status;
  HttpHeaders headers;
  std::shared_ptr<const std::string> storage;
  std::string_view body;
};

// Takes the reply's body (or shares the route's copy of it): a package is not copied per request.
Prepared prepare(const MakerRequest& req, MakerReply& reply) {
  // Without a shared body the reply's own one is moved out, so reply.body must not be read after
  // this call.
  auto storage = reply.shared_body ? reply.shared_body : std::make_shared<const std::string>(std::move(reply.body));
  Prepared p{reply.status, reply.headers, storage, *storage};
  // Compression comes before ranges, so range offsets and the total size refer to the compressed
  // bytes.
  if (reply.gzip) {
    p.storage = std::make_shared<const std::string>(gzip_compress(p.body));
    p.body = *p.storage;
    p.headers.set("Content-Encoding", "gzip");
  }
  if (reply.serve_ranges) {
    p.headers.set("Accept-Ranges", "bytes");
    auto range = req.headers.get("Range");
    if (p.status == 200 && range && range->starts_with("bytes=")) {
      std::string spec = range->substr(6);
      auto dash = spec.find('-');
      const std::size_t size = p.body.size();
      try {
        // A range without a dash or one that counts from the end, such as "bytes=-500", is thrown
        // to the handler below, together with the numbers std::stoull rejects.
        if (dash == std::string::npos || dash == 0) throw std::invalid_argument("range");
        std::size_t first = std::stoull(spec.substr(0, dash));
        // An open range such as "bytes=500-" runs to the last byte.
        std::size_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
        // An empty body always ends here, since every first offset is >= 0; the wrapped value of
        // size - 1 is then never used.
        if (first >= size || last < first) {
          p.status = 416;
          p.headers.set("Content-Range", "bytes */" + std::to_string(size));
          p.body = {};
        } else {
          // An end beyond the body is cut back: with 1000 bytes, "bytes=900-2000" sends 100 bytes
          // as "bytes 900-999/1000".
          last = std::min(last, size - 1);
          p.status = 206;
          p.headers.set("Content-Range",
                        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
          p.body = p.body.substr(first, last - first + 1);
        }
      } catch (const std::logic_error&) {
        // An unreadable range is ignored: the whole body goes out with 200.
      }
    }
  }
  return p;
}

std::string reason_phrase(int status) {
  auto text = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return text.empty() ? std::string("Unknown") : std::string(text);
}

}  // namespace

// mu guards routes and log, and the connection count is atomic. The remaining fields are changed
// by start() and stop() without a lock, so these two must not run at the same time.
struct MakerService::Impl {
  Options options;

  mutable std::mutex mu;
  mutable std::condition_variable logged;
  std::vector<Route> routes;
  std::vector<MakerRequest> log;
  std::atomic<std::uint64_t> connections{0};

  std::uint16_t port = 0;
  bool running = false;
  std::unique_ptr<ssl::context> ssl_ctx;
  // Owns every connection and the acceptor (through the coroutines it runs); destroyed in stop().
  std::unique_ptr<asio::io_context> io;
  std::vector<std::thread> threads;

  // Logs the request before its handler runs, so wait_for_requests() can return while the answer
  // is still being made. The handler is copied and called after the lock is released, so it may
  // itself add routes or read the log.
  MakerReply dispatch(const MakerRequest& req) {
    MakerHandler handler;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
      logged.notify_all();
      long best = -1;
      for (const auto& r : routes) {
        long m = r.match(req.method, req.path);
        // Every failed match is -1, so a request that nothing fits leaves the handler empty and
        // gets the 404 below.
        if (m > best) {
          best = m;
          handler = r.handler;
        }
      }
    }
    if (!handler) return MakerReply::text("no route for " + req.method + " " + req.path, 404);
    try {
      return handler(req);
    } catch (const std::exception& e) {
      // Turns an exception into an answer, so a throwing handler does not end the connection
      // without a reply.
      return MakerReply::text(std::string("handler failed: ") + e.what(), 500);
    }
  }

  // Handles one connection, plain or TLS, until the peer ends it, a read or write fails, or the
  // reply asks to close. Shutting the stream down is left to the calling session.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::uint64_t connection) {
    // Lives across requests, since a read may already bring in bytes of the next one.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // Errors land in ec instead of being thrown. Each awaited call overwrites it, so it has to be
    // checked before the next one.
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      // A Beast parser reads a single message, so each request needs a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // Far above Beast's default for requests, so tests can post large bodies. A larger one ends
      // the connection with a read error.
      parser.body_limit(256 * 1024 * 1024);
      co_await bhttp::async_read(stream, buffer, parser, use);
      if (ec) co_return;
      auto& msg = parser.get();

      MakerRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      // "/me?x=1" gives path "/me" and query "x=1"; without '?' q is npos and the path is the
      // whole target.
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
      req.body = msg.body();
      req.connection = connection;
      const bool keep_alive = msg.keep_alive();

      // Runs on the I/O thread: a handler that blocks holds that thread, and other connections
      // progress only if the service has more threads.
      MakerReply reply = dispatch(req);
      if (reply.never_answer) {
        // This timer never expires. The suspended coroutine keeps the connection open until the
        // peer's patience ends or stop() destroys it.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(use);
        co_return;
      }

      Prepared out = prepare(req, reply);
      std::string head = "HTTP/1.1 " + std::to_string(out.status) + " " + reason_phrase(out.status) + "\r\n";
      for (const auto& [name, value] : out.headers.fields()) head += name + ": " + value + "\r\n";
      // A length set by the handler wins, so a test can announce a size that differs from the
      // body.
      if (!out.headers.contains("Content-Length"))
        head += "Content-Length: " + std::to_string(out.body.size()) + "\r\n";
      const bool close_after = reply.close || !keep_alive;
      if (close_after) head += "Connection: close\r\n";
      head += "\r\n";

      // The head keeps the length of the full body, as a HEAD answer should, but no body bytes
      // follow.
      std::string_view body = req.method == "HEAD" ? std::string_view() : out.body;
      // The length in the head was computed before the cut, so the client can tell that bytes are
      // missing. A limit at or beyond the body's size cuts nothing.
      const bool cut = reply.cut_after && *reply.cut_after < body.size();
      if (cut) body = body.substr(0, *reply.cut_after);
      const auto sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(use);
      };
      if (reply.head_delay.count() > 0) co_await sleep(reply.head_delay);
      // A small reply sent at once goes out with its head in one write (one TLS record, one segment).
      const bool paced = reply.chunk_size > 0 || reply.chunk_delay.count() > 0 || reply.pause_at;
      if (!paced && body.size() <= kOneWriteReply) {
        head += body;
        // Emptied so that the loop below sends nothing more.
        body = {};
      }
      co_await asio::async_write(stream, asio::buffer(head), use);
      if (ec) co_return;
      const std::size_t piece = reply.chunk_size > 0 ? reply.chunk_size : std::max<std::size_t>(body.size(), 1);
      // Without a pause point this is the body's end, which the loop never reaches as a position,
      // so no pause happens.
      const std::size_t pause_at = reply.pause_at.value_or(body.size());
      // For 10 bytes in pieces of 4 with a pause at 6, the writes are 4 and 2 bytes, then the
      // pause, then 4. A pause at 0 falls between head and body.
      for (std::size_t sent = 0; sent < body.size();) {
        if (reply.chunk_delay.count() > 0) co_await sleep(reply.chunk_delay);
        // With a condition, pause_for is the longest wait and the condition is polled every 10 ms;
        // without one, the pause lasts the whole time.
        if (sent == pause_at && reply.pause_until) {
          const auto end = std::chrono::steady_clock::now() + reply.pause_for;
          while (!reply.pause_until() && std::chrono::steady_clock::now() < end)
            co_await sleep(std::chrono::milliseconds(10));
        } else if (sent == pause_at && reply.pause_for.count() > 0) {
          co_await sleep(reply.pause_for);
        }
        // A piece ends where the pause comes.
        const std::size_t until = sent < pause_at ? std::min(pause_at, body.size()) : body.size();
        const std::size_t n = std::min(piece, until - sent);
        co_await asio::async_write(stream, asio::buffer(body.substr(sent, n)), use);
        if (ec) co_return;
        sent += n;
      }
      if (cut) {
        // Closes the TCP socket directly, with no TLS closing message, so the client sees a broken
        // transfer. The closed socket also tells session_tls to skip its shutdown.
        beast::get_lowest_layer(stream).close(ec);
        co_return;
      }
      if (close_after) co_return;
    }
  }

  asio::awaitable<void> session_plain(tcp::socket socket, std::uint64_t connection) {
    co_await serve(socket, connection);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> session_tls(tcp::socket socket, std::uint64_t connection) {
    ssl::stream<tcp::socket> stream(std::move(socket), *ssl_ctx);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A client that refuses the certificate ends here: the connection has been counted, but no
    // request is logged.
    if (ec) co_return;
    co_await serve(stream, connection);
    if (stream.lowest_layer().is_open()) {
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A closed or cancelled acceptor ends the loop; other errors concern a single connection
        // attempt, so accepting goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // Ids start at 1 and are stored in each request, so a test can see which requests shared a
      // connection.
      std::uint64_t id = ++connections;
      // Replies are written in pieces (a head, then the body): without this, the body of a small reply
      // waits for the client's delayed acknowledgement of the head, tens of milliseconds per request.
      socket.set_option(tcp::no_delay(true), ec);
      // Each session runs detached and owns its socket, so the loop can accept the next client at
      // once.
      if (options.tls) {
        asio::co_spawn(acceptor.get_executor(), session_tls(std::move(socket), id), asio::detached);
      } else {
        asio::co_spawn(acceptor.get_executor(), session_plain(std::move(socket), id), asio::detached);
      }
    }
  }
};

MakerService::MakerService() : MakerService(Options{}) {}
MakerService::MakerService(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }
MakerService::~MakerService() { stop(); }

// Does nothing when already running. The port is listening before the call returns, so a client
// can connect right away. If a step before the threads throws, `running` stays false.
void MakerService::start() {
  auto& d = *impl_;
  if (d.running) return;
  if (d.options.tls) {
    d.ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    d.ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    try {
      d.ssl_ctx->use_certificate_chain_file((test_ca_dir() / "server.pem").string());
      d.ssl_ctx->use_private_key_file((test_ca_dir() / "server.key").string(), ssl::context::pem);
    } catch (const std::exception& e) {
      throw std::runtime_error("maker service: cannot load the test server certificate from " + test_ca_dir().string() +
                               ": " + e.what());
    }
  }
  d.io = std::make_unique<asio::io_context>();
  tcp::acceptor acceptor(*d.io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), d.options.port);
  acceptor.open(endpoint.protocol());
  // Must be set before the bind; it lets a fixed port be opened again soon after an earlier run.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // With port 0 the system chooses, and the URLs need the real number.
  d.port = acceptor.local_endpoint().port();
  // Spawned before the threads start, because run() returns at once when the context has no work.
  asio::co_spawn(*d.io, d.accept_loop(std::move(acceptor)), asio::detached);
  const int n = std::max(1, d.options.threads);
  for (int i = 0; i < n; ++i) d.threads.emplace_back([io = d.io.get()] { io->run(); });
  d.running = true;
}

// Must not be called from a handler, as a thread cannot join itself. Routes, log and port number
// are kept, so the service can be started again with the same routes.
void MakerService::stop() {
  auto& d = *impl_;
  if (!d.running) return;
  // Only stops the loops from taking new work; a handler already running has to return before the
  // join can finish.
  d.io->stop();
  for (auto& t : d.threads) t.join();
  d.threads.clear();
  // Destroying the context destroys the suspended coroutines and with them every socket and the acceptor.
  d.io.reset();
  // Reset after the context, whose coroutines hold the TLS streams made from it.
  d.ssl_ctx.reset();
  d.running = false;
}

std::uint16_t MakerService::port() const { return impl_->port; }

std::string MakerService::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string MakerService::url(std::string_view target) const { return base_url() + std::string(target); }

// A second route with the same method and path replaces the handler, so a test can change an
// answer while the service runs. A request already dispatched finishes with its own copy of the
// old one.
void MakerService::route(std::string method, std::string path, MakerHandler handler) {
  std::lock_guard lock(impl_->mu);
  for (auto& r : impl_->routes) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void MakerService::route(std::string method, std::string path, MakerReply reply) {
  // The body is shared by every answer, so a package is not copied for each request.
  if (!reply.shared_body) reply.shared_body = std::make_shared<const std::string>(std::move(reply.body));
  // From here on the shared body is the only one; text in `body` is dropped when the caller had
  // set both.
  reply.body.clear();
  route(std::move(method), std::move(path),
        [reply = std::make_shared<const MakerReply>(std::move(reply))](const MakerRequest&) { return *reply; });
}

std::vector<MakerRequest> MakerService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<MakerRequest> MakerService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<MakerRequest> out;
  for (const auto& r : impl_->log) {
    // Compares without the query, so "/me?x=1" counts as "/me".
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t MakerService::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

bool MakerService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts the requests logged since the last clear_requests(), and returns at once if enough are
  // there.
  return impl_->logged.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

void MakerService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// Includes connections that never sent a request; clear_requests() does not reset it.
std::uint64_t MakerService::connection_count() const { return impl_->connections.load(); }

}  // namespace zrv::test
