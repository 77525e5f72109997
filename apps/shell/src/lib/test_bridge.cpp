#include "lib/test_bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "http/http_client.hpp"
#include "http/service_url.hpp"
#include "core/app_state.hpp"
#include "lib/config_access.hpp"
#include "core/log.hpp"
#include "error/app_error.hpp"
#include "lib/page_calls.hpp"
#include "lib/setup.hpp"
#include "settings/settings.hpp"
#include "util/crypto.hpp"

namespace zrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kBridgeTarget = "zarvio_shell_lib::bridge";
// A larger request body is answered with 413 and not read into memory.
constexpr std::uint64_t kMaxBodyBytes = 16u << 20;
// How often a quiet event stream looks whether its client is still there.
constexpr std::chrono::milliseconds kStreamCheck{500};
}

// ---- events --------------------------------------------------------------------------------------

void BridgeEventSink::emit(std::string_view event, std::string payload_json) {
  std::string block = "event: " + std::string(event) + "\ndata: " + payload_json + "\n\n";
  {
    std::lock_guard lk(mu_);
    for (auto& s : subs_) s->pending.push_back(block);
  }
  cv_.notify_all();
}

std::shared_ptr<BridgeEventSink::Subscriber> BridgeEventSink::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lk(mu_);
  s->closed = closed_;
  subs_.push_back(s);
  return s;
}

void BridgeEventSink::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lk(mu_);
  subs_.remove(s);
}

std::optional<std::string> BridgeEventSink::next(const std::shared_ptr<Subscriber>& s, std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, wait, [&] { return s->closed || !s->pending.empty(); })) return std::nullopt;
  if (s->closed) return std::string();
  std::string block = std::move(s->pending.front());
  s->pending.pop_front();
  return block;
}

void BridgeEventSink::close_all() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& s : subs_) s->closed = true;
  }
  cv_.notify_all();
}

// ---- shell without a window ----------------------------------------------------------------------

void BridgeShell::quit(int exit_code) {
  HeadlessShell::quit(exit_code);
  if (on_quit) on_quit(exit_code);
}

bool BridgeShell::open_external(const std::string&) {
  log_info(kBridgeTarget, "[ZRV] test bridge: external address not opened (no window)");
  return true;
}

// ---- dialog answers ------------------------------------------------------------------------------

void DialogAnswers::add(const nlohmann::json& answers) {
  if (!answers.is_object()) throw std::invalid_argument("dialog answers: an object {open, message} required");
  for (const auto& [key, list] : answers.items()) {
    if (key != "open" && key != "message") throw std::invalid_argument("dialog answers: unknown dialog " + key);
    if (!list.is_array()) throw std::invalid_argument("dialog answers: " + key + " must be a list");
    for (const auto& a : list) {
      bool ok = key == "message" ? a.is_boolean() : a.is_null() || a.is_string() || a.is_array();
      if (a.is_array())
        for (const auto& p : a) ok = ok && p.is_string();
      if (!ok) throw std::invalid_argument("dialog answers: wrong answer for " + key + ": " + a.type_name());
    }
  }
  std::lock_guard lk(mu_);
  for (const auto& a : answers.value("open", nlohmann::json::array())) open_.push_back(a);
  for (const auto& a : answers.value("message", nlohmann::json::array())) message_.push_back(a);
}

nlohmann::json DialogAnswers::answer_open(const nlohmann::json& options) {
  std::lock_guard lk(mu_);
  asked_.push_back({{"dialog", "open"}, {"options", options}});
  if (open_.empty()) return nullptr;
  auto a = std::move(open_.front());
  open_.pop_front();
  return a;
}

bool DialogAnswers::answer_message(const MessageDialog& box) {
  std::lock_guard lk(mu_);
  asked_.push_back({{"dialog", "message"},
                    {"options",
                     {{"title", box.title},
                      {"message", box.message},
                      {"kind", box.kind},
                      {"okButtonLabel", box.ok_label},
                      {"cancelButtonLabel", box.cancel_label}}}});
  if (message_.empty()) return false;
  bool a = message_.front().get<bool>();
  message_.pop_front();
  return a;
}

nlohmann::json DialogAnswers::report() const {
  std::lock_guard lk(mu_);
  return {{"asked", asked_},
          {"pending",
           {{"open", nlohmann::json(std::vector<nlohmann::json>(open_.begin(), open_.end()))},
            {"message", nlohmann::json(std::vector<nlohmann::json>(message_.begin(), message_.end()))}}}};
}

std::string random_hex_token() {
  unsigned char bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) throw std::runtime_error("no random bytes for the bridge token");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// ---- server --------------------------------------------------------------------------------------

namespace {

bool token_matches(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of one query parameter (no percent-decoding: tokens are hex).
std::string query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto item = rest.substr(0, amp);
    auto eq = item.find('=');
    if (item.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// A connect-src that lets the page reach the bridge's own origin.
std::string bridge_policy(std::string policy) {
  auto pos = policy.find("connect-src");
  if (pos == std::string::npos) return policy + "; connect-src 'self'";
  auto end = policy.find(';', pos);
  auto directive = policy.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (directive.find("'self'") == std::string::npos) policy.insert(pos + 11, " 'self'");
  return policy;
}

}  // namespace

struct TestBridge::Impl {
  using Clock = std::chrono::steady_clock;

  // One open connection, and until when the request it is reading may take to arrive.
  struct Connection {
    std::shared_ptr<tcp::socket> sock;
    Clock::time_point read_deadline = Clock::time_point::max();
  };

  std::shared_ptr<AppState> state;
  std::shared_ptr<BridgeEventSink> events;
  std::unique_ptr<PageCallRouter> router;
  BridgeLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  // Closes the connections whose request did not arrive in time.
  std::thread watchdog_thread;
  std::condition_variable watchdog_wake;
  std::mutex mu;
  std::list<std::shared_ptr<Connection>> connections;
  // One thread per open connection (an event stream holds its thread for as long as it is open, so
  // a fixed pool could be used up by streams), at most limits.max_connections of them. A thread that
  // has served its connection leaves its id in `finished`, and the accept loop joins it: threads never
  // pile up over many short connections.
  std::map<std::uint64_t, std::thread> workers;
  std::vector<std::uint64_t> finished;
  std::uint64_t next_worker = 0;
  std::atomic<bool> stopping{false};
  std::string token;

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  Response make(const Request& req, http::status st, std::string body, std::string_view type) const {
    Response res{st, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  // A command's answer: a response, or a reply that shares a kept text (`shared` is then set and the
  // response unused).
  Response invoke(const Request& req, std::string_view name, std::optional<SharedReply>& shared) {
    nlohmann::json args = nlohmann::json::object();
    if (!req.body().empty()) {
      args = nlohmann::json::parse(req.body(), nullptr, false);
      if (args.is_discarded())
        return make(req, http::status::bad_request, nlohmann::json("invalid JSON body").dump(), "application/json");
    }
    using Answer = std::variant<std::pair<bool, std::string>, SharedReply>;
    auto done = std::make_shared<std::promise<Answer>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = done->get_future();
    CommandCall call{std::string(name), std::move(args),
                     [done, answered](bool ok, std::string json) {
                       if (!answered->exchange(true)) done->set_value(std::pair{ok, std::move(json)});
                     },
                     req.body(),
                     [done, answered](SharedReply reply) {
                       if (!answered->exchange(true)) done->set_value(std::move(reply));
                     }};
    router->handle(std::move(call));
    Answer answer = future.get();
    if (auto* reply = std::get_if<SharedReply>(&answer)) {
      shared = std::move(*reply);
      return {};
    }
    auto& [ok, json] = std::get<0>(answer);
    return make(req, ok ? http::status::ok : http::status::bad_request, std::move(json), "application/json");
  }

  // A reply sharing a kept text: its pieces go to the socket as they are, the kept one without a copy.
  // A kept-alive connection is closed once it has waited read_deadline for its next request. A client
  // that sends on it just then sees the connection drop before any answer; told a shorter idle time,
  // it stops using the connection well before that.
  template <class Body>
  void hint_idle_close(http::response<Body>& res) const {
    if (!res.keep_alive()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.read_deadline).count() / 2;
    res.set(http::field::keep_alive, "timeout=" + std::to_string(std::max<long long>(seconds, 1)));
  }

  // The kept text is read as it goes out. One that cannot be read at all fails the call as a handler's
  // error does: the failure's response is given back to be written. One that fails part way has its
  // connection closed short of the length the header announced, so the client never takes what came
  // for the whole reply.
  std::optional<Response> write_shared(tcp::socket& sock, const Request& req, const SharedReply& reply,
                                       beast::error_code& ec) const {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    hint_idle_close(res);
    res.content_length(reply.size());
    struct SocketFailed {};
    bool started = false;
    const auto send = [&](std::string_view piece) {
      if (!started) {
        started = true;
        http::response_serializer<http::empty_body> sr{res};
        http::write_header(sock, sr, ec);
        if (!ec) asio::write(sock, asio::buffer(reply.head), ec);
      }
      if (!ec) asio::write(sock, asio::buffer(piece.data(), piece.size()), ec);
      if (ec) throw SocketFailed{};
    };
    try {
      if (reply.kept) reply.kept->for_each_chunk(send);
      send(reply.tail);
    } catch (const SocketFailed&) {
    } catch (const AppError& e) {
      if (!started) return make(req, http::status::bad_request, command_failure_json(e), "application/json");
      log_error(kLibTarget, "[ZRV] a reply was cut off while it was sent: " + app_error_message(e));
      ec = asio::error::connection_aborted;
    }
    return std::nullopt;
  }

  // Test hook: raises a back-end event (body: its payload) as the back end would, so a test can follow
  // an event through the stream to the page.
  Response emit(const Request& req, const std::string& name) {
    nlohmann::json payload = req.body().empty() ? nlohmann::json() : nlohmann::json::parse(req.body(), nullptr, false);
    // Printing the payload recurses once per level: a deep one is refused like a deep argument.
    if (name.empty() || payload.is_discarded() || json_deeper_than(payload, kMaxArgumentDepth))
      return make(req, http::status::bad_request, nlohmann::json("event name and JSON payload required").dump(),
                  "application/json");
    events->emit(name, payload.dump());
    return make(req, http::status::ok, "null", "application/json");
  }

  // Test hook: the answers of the bridge's native dialogs (POST queues, GET reports).
  Response dialog_answers(const Request& req) {
    auto* shell = dynamic_cast<BridgeShell*>(state->shell.get());
    if (!shell) return make(req, http::status::not_found, "no dialogs to answer", "text/plain; charset=utf-8");
    if (req.method() == http::verb::get)
      return make(req, http::status::ok, shell->dialogs.report().dump(), "application/json");
    auto answers = nlohmann::json::parse(req.body(), nullptr, false);
    if (answers.is_discarded() || json_deeper_than(answers, kMaxArgumentDepth))
      return make(req, http::status::bad_request, nlohmann::json("dialog answers: a JSON object required").dump(),
                  "application/json");
    try {
      shell->dialogs.add(answers);
    } catch (const std::exception& e) {
      return make(req, http::status::bad_request, nlohmann::json(exception_text(e)).dump(), "application/json");
    }
    return make(req, http::status::ok, "null", "application/json");
  }

  void serve_events(tcp::socket& sock, const Request& req) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    auto sub = events->subscribe();
    beast::error_code ec;
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(sock, sr, ec);
    if (!ec) asio::write(sock, asio::buffer(std::string_view(": connected\n\n")), ec);
    while (!ec) {
      auto block = events->next(sub, kStreamCheck);
      if (!block) {
        // A closed page's stream would otherwise hold its thread, and its place among the bounded
        // connections, until the next event fails to be written.
        if (client_gone(sock)) break;
        continue;
      }
      if (block->empty()) break;
      asio::write(sock, asio::buffer(*block), ec);
    }
    events->unsubscribe(sub);
  }

  // An event stream's client sends nothing after its request, so anything to read on its socket is
  // the end of the connection (or bytes to drop).
  static bool client_gone(tcp::socket& sock) {
    beast::error_code ec;
    sock.non_blocking(true, ec);
    if (ec) return true;
    std::array<char, 512> sink;
    sock.read_some(asio::buffer(sink), ec);
    const bool gone = ec && ec != asio::error::would_block && ec != asio::error::try_again;
    beast::error_code ignored;
    sock.non_blocking(false, ignored);
    return gone;
  }

  // Answers a request whose body is over the limit with 413 and ends the connection. The rest of the
  // body is read and dropped first (for a bounded time), so that closing does not reset the connection
  // before the client has read the answer.
  void refuse_large_body(tcp::socket& sock, unsigned version) {
    Response res{http::status::payload_too_large, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    res.body() = "request body too large";
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    if (ec) return;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    // Each read gives up after two seconds without data.
#ifdef _WIN32
    DWORD wait = 2000;
#else
    timeval wait{2, 0};
#endif
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    std::array<char, 64 * 1024> sink;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ec && std::chrono::steady_clock::now() < deadline) sock.read_some(asio::buffer(sink), ec);
  }

  // From now on the connection has until the read deadline for its next request.
  void reading(Connection& c, bool on) {
    std::lock_guard lk(mu);
    c.read_deadline = on ? Clock::now() + limits.read_deadline : Clock::time_point::max();
    if (on) watchdog_wake.notify_one();
  }

  void watchdog() {
    std::unique_lock lk(mu);
    while (!stopping) {
      auto next = Clock::time_point::max();
      const auto now = Clock::now();
      for (auto& c : connections) {
        if (c->read_deadline <= now) {
          // The blocked read returns at once and the connection's thread ends.
          beast::error_code ec;
          c->sock->shutdown(tcp::socket::shutdown_both, ec);
          c->read_deadline = Clock::time_point::max();
        }
        next = std::min(next, c->read_deadline);
      }
      if (next == Clock::time_point::max()) watchdog_wake.wait(lk);
      else watchdog_wake.wait_until(lk, next);
    }
  }

  void serve(const std::shared_ptr<Connection>& conn) {
    tcp::socket* sock = conn->sock.get();
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBodyBytes);
      reading(*conn, true);
      http::read(*sock, buf, parser, ec);
      reading(*conn, false);
      if (ec == http::error::body_limit) {
        refuse_large_body(*sock, parser.get().version());
        break;
      }
      if (ec) break;
      Request req = parser.release();
      std::string_view target(req.target().data(), req.target().size());
      std::string_view path = target.substr(0, target.find('?'));
      Response res;
      if (path.rfind("/invoke/", 0) == 0) {
        auto given = req["X-Bridge-Token"];
        if (!token_matches(std::string_view(given.data(), given.size()), token)) {
          res = make(req, http::status::forbidden, "forbidden", "text/plain; charset=utf-8");
        } else if (req.method() != http::verb::post) {
          res = make(req, http::status::method_not_allowed, "POST only", "text/plain; charset=utf-8");
        } else {
          std::optional<SharedReply> shared;
          res = invoke(req, percent_decode(path.substr(8)), shared);
          if (shared) {
            std::optional<Response> failed = write_shared(*sock, req, *shared, ec);
            if (!failed) {
              if (ec || !req.keep_alive()) break;
              continue;
            }
            res = std::move(*failed);
          }
        }
      } else if (path.rfind("/emit/", 0) == 0) {
        auto given = req["X-Bridge-Token"];
        if (!token_matches(std::string_view(given.data(), given.size()), token)) {
          res = make(req, http::status::forbidden, "forbidden", "text/plain; charset=utf-8");
        } else if (req.method() != http::verb::post) {
          res = make(req, http::status::method_not_allowed, "POST only", "text/plain; charset=utf-8");
        } else {
          res = emit(req, percent_decode(path.substr(6)));
        }
      } else if (path == "/dialog-answers") {
        auto given = req["X-Bridge-Token"];
        if (!token_matches(std::string_view(given.data(), given.size()), token)) {
          res = make(req, http::status::forbidden, "forbidden", "text/plain; charset=utf-8");
        } else if (req.method() != http::verb::post && req.method() != http::verb::get) {
          res = make(req, http::status::method_not_allowed, "GET or POST only", "text/plain; charset=utf-8");
        } else {
          res = dialog_answers(req);
        }
      } else if (path == "/events") {
        if (!token_matches(query_param(target, "token"), token)) {
          res = make(req, http::status::forbidden, "forbidden", "text/plain; charset=utf-8");
        } else {
          serve_events(*sock, req);
          break;
        }
      } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
        // The document comes with its first screen as the window's does.
        const config::FirstScreen first = config::first_screen_now(read_settings(*state).language);
        auto asset = config::serve_asset(path, &first);
        res = Response{static_cast<http::status>(asset.status), req.version()};
        for (auto& [k, v] : asset.headers) res.set(k, k == "Content-Security-Policy" ? bridge_policy(v) : v);
        res.keep_alive(req.keep_alive());
        res.body() = std::move(asset.body);
        res.prepare_payload();
      } else {
        res = make(req, http::status::method_not_allowed, "method not allowed", "text/plain; charset=utf-8");
      }
      hint_idle_close(res);
      http::write(*sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    sock->shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard lk(mu);
    connections.remove(conn);
  }

  // A connection that is not served: told so in a 503 (a fresh socket's send buffer takes it without
  // waiting) and closed.
  static void turn_away(tcp::socket& sock, std::string_view why) {
    const std::string body = std::string(why) + "\n";
    const std::string reply =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\nRetry-After: 1\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    beast::error_code ec;
    asio::write(sock, asio::buffer(reply), ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Joins the threads whose connections have ended.
  void join_finished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      for (auto id : finished) {
        auto it = workers.find(id);
        if (it == workers.end()) continue;
        done.push_back(std::move(it->second));
        workers.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  void accept_loop() {
    for (;;) {
      auto conn = std::make_shared<Connection>();
      conn->sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*conn->sock, ec);
      if (stopping) break;
      join_finished();
      if (ec) continue;
      std::unique_lock lk(mu);
      // Served and not yet joined threads are still counted: each holds its stack until joined.
      if (workers.size() >= limits.max_connections) {
        lk.unlock();
        turn_away(*conn->sock, "too many connections");
        continue;
      }
      const auto id = next_worker++;
      connections.push_back(conn);
      try {
        workers.emplace(id, std::thread([this, conn, id] {
                          serve(conn);
                          std::lock_guard done(mu);
                          finished.push_back(id);
                        }));
      } catch (const std::system_error& e) {
        // The system may refuse a thread (a limit on threads or memory): that connection is answered,
        // and the bridge serves on.
        connections.remove(conn);
        lk.unlock();
        log_warn(kBridgeTarget, "[ZRV] test bridge: no thread for a connection: " + exception_text(e));
        turn_away(*conn->sock, "no thread for the connection");
      }
    }
  }
};

TestBridge::TestBridge(std::shared_ptr<AppState> state, std::shared_ptr<BridgeEventSink> events, std::string token,
                       BridgeLimits limits)
    : impl_(std::make_unique<Impl>()), token_(std::move(token)) {
  impl_->limits = limits;
  impl_->state = state;
  impl_->events = std::move(events);
  impl_->router = std::make_unique<PageCallRouter>(std::move(state));
  impl_->token = token_;
}

TestBridge::~TestBridge() { stop(); }

namespace {
#ifdef _WIN32
// Windows lets another socket that asks to share an address (SO_REUSEADDR) bind the bridge's port too
// and take its connections, unless the bridge's socket is opened for exclusive use.
struct ExclusiveAddressUse {
  int value = 1;
  template <class Protocol>
  int level(const Protocol&) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return SO_EXCLUSIVEADDRUSE;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof(value);
  }
};
#endif
}  // namespace

void TestBridge::start() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(false));
#ifdef _WIN32
  impl_->acceptor.set_option(ExclusiveAddressUse{});
#endif
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->watchdog_thread = std::thread([this] { impl_->watchdog(); });
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

void TestBridge::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  // Wake the blocking accept with a connection of our own, then close the listener.
  if (port_ != 0) {
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  impl_->events->close_all();
  std::map<std::uint64_t, std::thread> workers;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& c : impl_->connections) c->sock->shutdown(tcp::socket::shutdown_both, ec);
    workers.swap(impl_->workers);
    impl_->watchdog_wake.notify_all();
  }
  if (impl_->watchdog_thread.joinable()) impl_->watchdog_thread.join();
  for (auto& [id, t] : workers)
    if (t.joinable()) t.join();
}

std::string TestBridge::announcement() const {
  return "test-bridge: http://127.0.0.1:" + std::to_string(port_) + "/ " + token_;
}

int run_test_bridge(RunContext& ctx) {
  start_log_file();
  auto events = std::make_shared<BridgeEventSink>();
  auto shell = std::make_shared<BridgeShell>();
  SetupHooks hooks;
  hooks.events = events;
  hooks.shell = shell;
  // The bridge may trust the local maker-service double's test authority (ZARVIO_TEST_CA_FILE).
  hooks.http_client_factory = [] { return build_http_client_from_env(); };
  std::shared_ptr<AppState> state;
  try {
    state = setup_app(std::move(hooks));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ZRV] fatal: the set-up hook failed: %s\n", e.what());
    return kExitFatal;
  }

  asio::io_context waiter;
  asio::signal_set signals(waiter, SIGTERM, SIGINT);
  int exit_code = kExitOk;
  signals.async_wait([&](const beast::error_code&, int) { waiter.stop(); });
  auto guard = asio::make_work_guard(waiter);
  shell->on_quit = [&waiter, &exit_code](int code) {
    asio::post(waiter, [&waiter, &exit_code, code] {
      exit_code = code;
      waiter.stop();
    });
  };

  TestBridge bridge(state, events, random_hex_token());
  bridge.start();
  // Read by every tool and test that starts the bridge: whole, whatever other threads log meanwhile.
  write_console_line(bridge.announcement());
  log_info(kBridgeTarget, "[ZRV] test bridge listening on 127.0.0.1:" + std::to_string(bridge.port()));

  // Standard input closing (the parent went away) stops the bridge as well.
  std::thread([&waiter] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    asio::post(waiter, [&waiter] { waiter.stop(); });
  }).detach();

  waiter.run();
  shell->on_quit = nullptr;
  // A connection still waiting for a command that runs on would hold up the bridge's stop: the process
  // then ends without it. The stdin reader is abandoned with the process.
  if (end_running_work(*state)) bridge.stop();
  std::fflush(stdout);
  std::_Exit(exit_code);
}

}  // namespace zrv
