#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>
#include <regex>
#include <tuple>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

// After Asio, which wants <winsock2.h> before <windows.h>.
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "lib/test_bridge.hpp"
#include "manifest/cache_file.hpp"
#include "manifest/catalogue.hpp"
#include "settings/settings.hpp"
#include "support/app_state_fixture.hpp"
#include "support/child_process.hpp"
#include "support/env.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "support/scratch_files.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"
#include "util/crypto.hpp"

namespace zrv {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status;
  std::string body;
  std::string csp;
};

Reply request(std::uint16_t port, http::verb method, const std::string& target, const std::string& token,
              const std::string& body = "{}") {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The request goes out as two plain buffers: the tests send bodies of up to 16 MiB, and the bridge
  // gives a request ten seconds.
  std::string head = std::string(http::to_string(method)) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) head += "X-Bridge-Token: " + token + "\r\n";
  const bool post = method == http::verb::post;
  if (post) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body.data(), post ? body.size() : 0)};
  asio::write(sock, parts);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res["Content-Security-Policy"])};
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test::make_app_state(dir_.path());
    events_ = std::make_shared<BridgeEventSink>();
    state_->events = events_;
    state_->shell = std::make_shared<BridgeShell>();
    bridge_ = std::make_unique<TestBridge>(state_, events_, random_hex_token());
    bridge_->start();
  }
  Reply invoke(const std::string& name, const std::string& body = "{}", std::string token = "-") {
    return request(bridge_->port(), http::verb::post, "/invoke/" + name, token == "-" ? bridge_->token() : token, body);
  }
  test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<BridgeEventSink> events_;
  std::unique_ptr<TestBridge> bridge_;
};

TEST_F(Bridge, TokenIsRequired) {
  EXPECT_TRUE(
      std::regex_match(bridge_->announcement(), std::regex(R"(test-bridge: http://127\.0\.0\.1:\d+/ [0-9a-f]{32})")));
  EXPECT_EQ(invoke("zrv_ping", "{}", "").status, 403);
  EXPECT_EQ(invoke("zrv_ping", "{}", std::string(32, '0')).status, 403);
  EXPECT_EQ(request(bridge_->port(), http::verb::get, "/events?token=nope", "").status, 403);
}

// The bridge's port is its own: a socket that asks to share the address cannot bind it and take its
// connections. Windows allows that unless the bridge's socket is exclusive; Linux and Wine refuse it
// either way, so only Windows itself shows the difference.
TEST_F(Bridge, PortCannotBeSharedByAnotherSocket) {
  asio::io_context io;
  tcp::acceptor other(io);
  other.open(tcp::v4());
  other.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  other.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()), ec);
  EXPECT_TRUE(ec) << "another socket bound the bridge's port";
  EXPECT_EQ(invoke("zrv_ping").status, 200);
}

TEST_F(Bridge, InvokeAnswersRepliesAndRejections) {
  auto ping = invoke("zrv_ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ping.body).at("version"), "1.0.6");

  const std::pair<std::string, std::string> rejected[] = {
      {"ZRV_PING", "\"Command ZRV_PING not found\""},
      {"zrv_ping%20", "\"Command zrv_ping  not found\""},
      {"plugin:window%7Cset_title", "\"Command plugin:window|set_title not allowed by ACL\""},
      {"plugin:updater|check", "\"Command plugin:updater|check not allowed by ACL\""},
  };
  for (const auto& [name, body] : rejected) {
    auto r = invoke(name);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(invoke("zrv_ping", "{not json").status, 400);

  // Granted window commands have no window to act on and answer null.
  auto min = invoke("plugin:window%7Cminimize");
  EXPECT_EQ(min.status, 200);
  EXPECT_EQ(min.body, "null");
}

// A bridge in this process on a back end whose catalogue of `items` items comes from the maker's service.
struct CatalogueBridge {
  test::TempDir dir;
  test::MakerService maker;
  test::CatalogueRoutes cat{maker};
  std::shared_ptr<AppState> state;
  std::unique_ptr<TestBridge> bridge;

  explicit CatalogueBridge(int items) {
    cat.set_manifest(test::catalogue_fixture_json(items), "v1");
    maker.start();
    Settings settings;
    settings.advanced.manifest_endpoint = cat.endpoint();
    state = test::make_app_state(dir.path(), settings);
    state->http_client = test::test_http_client();
    state->signing_public_key = test::test_signing_public_key_b64();
    auto events = std::make_shared<BridgeEventSink>();
    state->events = events;
    bridge = std::make_unique<TestBridge>(state, events, random_hex_token());
    bridge->start();
  }

  // The catalogue command with `args` as the page sends it.
  http::request<http::string_body> get_manifest(std::string args) const {
    http::request<http::string_body> req{http::verb::post, "/invoke/zrv_get_manifest", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Bridge-Token", bridge->token());
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(args);
    req.prepare_payload();
    return req;
  }
};

// The catalogue goes out from the text the back end keeps, without a copy of its own: byte for byte the
// reply the dispatcher gives, in both forms, one after the other on one kept-alive connection.
TEST(BridgeCatalogue, RepliesAreTheDispatchersOnOneConnection) {
  CatalogueBridge world(40);
  TestBridge& bridge = *world.bridge;
  Dispatcher d(world.state);
  const std::string bare = test::call_and_wait(d, "zrv_get_manifest", nlohmann::json::object()).json;
  const std::string since = test::call_and_wait(d, "zrv_get_manifest", {{"knownDigest", ""}}).json;
  ASSERT_GT(bare.size(), 10'000u);

  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.port()));
  boost::beast::flat_buffer buf;
  for (const auto& [args, want] :
       {std::pair{std::string("{}"), bare}, std::pair{std::string(R"({"knownDigest":""})"), since},
        std::pair{std::string("{}"), bare}}) {
    http::write(sock, world.get_manifest(args));
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 200u) << args;
    EXPECT_TRUE(res.keep_alive());
    // Told an idle time well inside the bridge's own, a client never sends on a connection as it closes.
    EXPECT_EQ(res[http::field::keep_alive], "timeout=5");
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), want) << args;
  }
  http::request<http::string_body> ping{http::verb::post, "/invoke/zrv_ping", 11};
  ping.set(http::field::host, "127.0.0.1");
  ping.set("X-Bridge-Token", bridge.token());
  ping.body() = "{}";
  ping.prepare_payload();
  http::write(sock, ping);
  http::response<http::string_body> pong;
  http::read(sock, buf, pong);
  EXPECT_EQ(pong.result_int(), 200u);
  EXPECT_EQ(pong[http::field::keep_alive], "timeout=5");
}

// The catalogue is read from its file as it goes out. A file that does not read at all fails the call
// as a handler's error does; one that fails after the first chunk has gone cuts the connection off short
// of the length announced, so the client never takes what came for the whole catalogue.
TEST(BridgeCatalogue, AReplyThatDoesNotReadBackIsNeverSentAsWhole) {
  for (const std::uint64_t keep : {std::uint64_t{0}, std::uint64_t{ScratchText::kChunkBytes + 10}}) {
    CatalogueBridge world(3000);
    Dispatcher d(world.state);
    const std::string whole = test::call_and_wait(d, "zrv_get_manifest", nlohmann::json::object()).json;
    ASSERT_GT(whole.size(), 2 * ScratchText::kChunkBytes);
    if (test::cut_open_files_in(world.dir / "cache", keep) != 1) GTEST_SKIP() << "only Linux lets a test cut the file";

    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), world.bridge->port()));
    http::write(sock, world.get_manifest("{}"));
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> res;
    res.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(sock, buf, res, ec);
    if (keep == 0) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.get().result_int(), 400u);
      EXPECT_NE(res.get().body().find("could not be read back"), std::string::npos) << res.get().body();
    } else {
      EXPECT_TRUE(ec) << "a cut reply read as whole";
      EXPECT_EQ(res.get().result_int(), 200u);
      EXPECT_LT(res.get().body().size(), whole.size());
    }
  }
}

// The page's telemetry data reaches the maker's service byte for byte: keys in their order (nested ones
// too), numbers past 64 bits and in exponent form, escapes and white space as the page wrote them.
TEST_F(Bridge, TelemetryDataReachesTheServiceAsThePageWroteIt) {
  test::MakerService maker;
  maker.route("POST", "/v1/telemetry/batch",
              [](const test::MakerRequest&) { return test::MakerReply::status_only(200); });
  maker.start();
  save_settings(*state_, [&](Settings& s) {
    s.telemetry_enabled = true;
    s.advanced.manifest_endpoint = maker.url("/v1/manifest");
  });
  const std::string data = R"({"zeta":1,"alpha":{"y":[1e2,-0.0,18446744073709551616123],"b":"\u00e9\/"}, "m" : 1.50})";
  auto r = invoke("zrv_record_telemetry_event", R"({"data":  )" + data + R"( ,"kind":"page_view"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  // Past the limit as written: not taken.
  r = invoke("zrv_record_telemetry_event",
             R"({"kind":"page_view","data":")" + std::string(kMaxTelemetryDataBytes, 'x') + R"("})");
  EXPECT_EQ(r.body, "null");

  TelemetryLoopConfig config;
  config.settings = state_->shared_settings;
  config.queue = state_->modules.get<TelemetryQueue>();
  config.http = test::test_http_client();
  ASSERT_EQ(config.queue->size(), 1u);
  EXPECT_EQ(telemetry_flush_cycle(config), TelemetryCycle::Sent);
  auto sent = maker.requests_to("/v1/telemetry/batch");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"(,"kind":"page_view","data":)" + data + "}]}"), std::string::npos) << sent[0].body;
}

TEST_F(Bridge, PageIsServedWithItsPolicy) {
  auto r = request(bridge_->port(), http::verb::get, "/?token=" + bridge_->token(), "");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.csp.find("connect-src 'self'"), std::string::npos) << r.csp;
}

TEST_F(Bridge, EventsStreamAsServerSentEvents) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()));
  std::string req = "GET /events?token=" + bridge_->token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  asio::streambuf buf;
  asio::read_until(sock, buf, ": connected\n\n");  // subscribed from here on
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  buf.consume(buf.size());

  state_->events->emit("zarvio://toast", R"({"level":"info","message":"Kelvra工具箱 v1.0.6"})");
  asio::read_until(sock, buf, "\n\n");
  std::string block(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_EQ(block, "event: zarvio://toast\ndata: {\"level\":\"info\",\"message\":\"Kelvra工具箱 v1.0.6\"}\n\n");
  bridge_->stop();  // ends the open stream
}

TEST_F(Bridge, EmitHookRaisesEventsOnTheStream) {
  EXPECT_EQ(request(bridge_->port(), http::verb::post, "/emit/zarvio%3A%2F%2Ftoast", "", "{}").status, 403);
  EXPECT_EQ(request(bridge_->port(), http::verb::post, "/emit/x", bridge_->token(), "{bad").status, 400);
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()));
  std::string req = "GET /events?token=" + bridge_->token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  asio::streambuf buf;
  asio::read_until(sock, buf, ": connected\n\n");
  buf.consume(buf.size());

  auto r = request(bridge_->port(), http::verb::post, "/emit/zarvio://install/stage", bridge_->token(),
                   R"({"stage":"verifying","jobId":"install-1"})");
  EXPECT_EQ(r.status, 200);
  asio::read_until(sock, buf, "\n\n");
  std::string block(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_EQ(block, "event: zarvio://install/stage\ndata: {\"jobId\":\"install-1\",\"stage\":\"verifying\"}\n\n");
  bridge_->stop();
}

// Pages that close leave their event streams without a word: the bridge notices each closed stream by
// itself, without an event to write, and frees its place among its bounded connections.
TEST_F(Bridge, ClosedEventStreamsFreeTheirPlaces) {
  asio::io_context io;
  const std::string req = "GET /events?token=" + bridge_->token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // More streams than the bridge holds connections at once.
  for (int i = 0; i < 80; ++i) {
    // Each stream is opened once the last closed one has gone (a busy bridge would answer 503 here).
    std::string head;
    for (int attempt = 0; attempt < 100 && head.find(": connected") == std::string::npos; ++attempt) {
      tcp::socket sock(io);
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()));
      asio::write(sock, asio::buffer(req));
      asio::streambuf buf;
      boost::system::error_code ec;
      asio::read_until(sock, buf, "\n\n", ec);
      if (!ec) asio::read_until(sock, buf, ": connected\n\n", ec);
      head.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      sock.close();
      if (head.find(": connected") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(head.find(": connected"), std::string::npos) << "stream " << i << " never served: " << head;
  }
  // With no event sent, the emit route still answers.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (request(bridge_->port(), http::verb::post, "/emit/x", bridge_->token(), "{}").status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the emit route never answered after the streams closed";
}

TEST_F(Bridge, DeepBodiesAreAnsweredAndTheBridgeServesOn) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = invoke("zrv_record_telemetry_event", R"({"name":"page_view","data":)" + deep + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "\"invalid args `data` for command `zrv_record_telemetry_event`: nested deeper than 256 levels\"");
  EXPECT_EQ(invoke("zrv_ping", deep).status, 400);
  EXPECT_EQ(request(bridge_->port(), http::verb::post, "/emit/x", bridge_->token(), deep).status, 400);
  EXPECT_EQ(invoke("zrv_ping").status, 200);
}

// A native dialog records its options: options nested a hundred thousand deep are refused before that
// copy, which would recurse once per level, and no dialog is asked.
TEST_F(Bridge, ShellCommandsWithDeepOptionsAreRefusedAndTheBridgeServesOn) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* name : {"plugin:dialog%7Copen", "plugin:dialog%7Cmessage", "plugin:log%7Clog"}) {
    auto r = invoke(name, R"({"options":)" + deep + "}");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_NE(r.body.find("invalid args `options` for command `plugin:"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("nested deeper than 256 levels"), std::string::npos) << r.body;
  }
  auto asked = request(bridge_->port(), http::verb::get, "/dialog-answers", bridge_->token());
  EXPECT_EQ(nlohmann::json::parse(asked.body).at("asked"), nlohmann::json::array()) << asked.body;
  EXPECT_EQ(invoke("plugin:dialog%7Copen", R"({"options":{"directory":true}})").body, "null");
  EXPECT_EQ(invoke("zrv_ping").status, 200);
}

TEST_F(Bridge, BodyOverSixteenMebibytesIsRefusedWith413) {
  // What is checked here is the size limit, not how long a request may take (BridgeLimitsTest does
  // that): 16 MiB through Wine's sockets on a loaded machine can take longer than the usual ten
  // seconds, so this bridge waits longer.
  bridge_->stop();
  BridgeLimits patient;
  patient.read_deadline = std::chrono::minutes(2);
  bridge_ = std::make_unique<TestBridge>(state_, events_, random_hex_token(), patient);
  bridge_->start();
  const std::size_t limit = 16u << 20;
  // One byte more than the limit is refused from the announced length alone: the answer comes before any
  // of the body is sent (a client still sending 16 MiB when the bridge gives up waiting would be reset).
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()));
    const std::string head =
        "POST /invoke/zrv_ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Bridge-Token: " + bridge_->token() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n";
    asio::write(sock, asio::buffer(head));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 413u);
  }
  // At the limit the body is read (and is no JSON).
  EXPECT_EQ(invoke("zrv_ping", std::string(limit - 1, ' ') + "x").status, 400);
  EXPECT_EQ(invoke("zrv_ping").status, 200);
}

// Resident memory of this process in KiB, and its thread count.
std::pair<long, long> memory_and_threads() {
  long rss = -1, threads = -1;
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    rss = static_cast<long>(counters.WorkingSetSize / 1024);
  if (HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0); snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    threads = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    CloseHandle(snapshot);
  }
#else
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
  }
#endif
  return {rss, threads};
}

TEST_F(Bridge, ManyShortConnectionsLeaveNoThreadsOrMemoryBehind) {
  const std::string req =
      "POST /invoke/zrv_ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Length: 2\r\n\r\n{}";
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), bridge_->port());
  auto one = [&] {
    asio::io_context io;
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect(ep, ec);
    if (!ec) asio::write(sock, asio::buffer(req), ec);
    if (ec) return false;
    std::string reply;
    asio::read(sock, asio::dynamic_buffer(reply), ec);  // to the server's close
    // Closed at once, without a wait state, so that so many connections do not use up the local ports.
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    return reply.rfind("HTTP/1.1 403", 0) == 0;
  };
#ifdef _WIN32
  // A connection takes milliseconds under Wine: 4,000 still leave 80 MiB behind at 20 KiB each.
  constexpr int kWarmUp = 500, kPerClient = 1000;
#elif defined(ZRV_ADDRESS_SANITIZER)
  // Several times slower under the address sanitizer, where only the thread count is looked at: 8,000
  // connections show a thread left behind by any of them.
  constexpr int kWarmUp = 500, kPerClient = 2000;
#else
  constexpr int kWarmUp = 2000, kPerClient = 10000;
#endif
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(one());
  const auto [rss_before, threads_before] = memory_and_threads();
  // Four clients at a time.
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < kPerClient; ++i)
        if (!one()) ++refused;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused, 0);
  const auto [rss_after, threads_after] = memory_and_threads();
  EXPECT_LE(threads_after, threads_before + 2);
#ifndef ZRV_ADDRESS_SANITIZER
  // A thread left behind per connection costs over 20 KiB each: 800 MiB here, 80 MiB on Windows. (The
  // address sanitizer keeps freed memory in quarantine, so there only the thread count tells.)
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
#endif
  EXPECT_EQ(invoke("zrv_ping").status, 200);
}

// Requests that never finish arriving: the bridge serves no more connections at once than its bound
// (one thread each), answers the rest 503, closes each that has not sent its request in time, and then
// serves on.
TEST(BridgeLimitsTest, HalfSentRequestsAreBoundedAndCutOff) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path());
  auto events = std::make_shared<BridgeEventSink>();
  state->events = events;
  state->shell = std::make_shared<BridgeShell>();
  BridgeLimits limits;
  limits.max_connections = 16;
  limits.read_deadline = std::chrono::milliseconds(1500);
  TestBridge bridge(state, events, random_hex_token(), limits);
  bridge.start();
  const auto threads_before = memory_and_threads().second;

#ifdef _WIN32
  constexpr int kClients = 200;
#else
  constexpr int kClients = 1500;
#endif
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), bridge.port());
  const std::string half = "POST /invoke/zrv_ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n";
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (int i = 0; i < kClients; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(ep);
    asio::write(*s, asio::buffer(half));
    socks.push_back(std::move(s));
  }
  const auto threads_held = memory_and_threads().second;
  EXPECT_LE(threads_held, threads_before + static_cast<long>(limits.max_connections) + 2)
      << threads_before << " threads before";

  // Each ends by itself: turned away at once, or closed at its deadline without an answer.
  int turned_away = 0, cut_off = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto& s : socks) {
    std::string reply;
    boost::system::error_code ec;
    asio::read(*s, asio::dynamic_buffer(reply), ec);
    if (reply.rfind("HTTP/1.1 503", 0) == 0) ++turned_away;
    else if (reply.empty()) ++cut_off;
    s->set_option(asio::socket_base::linger(true, 0), ec);
    s->close(ec);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(turned_away + cut_off, kClients);
  EXPECT_GE(turned_away, 1);
  EXPECT_GE(cut_off, 1);

  const auto r = request(bridge.port(), http::verb::post, "/invoke/zrv_ping", bridge.token());
  EXPECT_EQ(r.status, 200);
  bridge.stop();
}

// Under a limit on threads the bridge cannot start one for a connection: that connection is answered 503
// and the process serves on, never aborts. (The limit binds an ordinary user: the child drops to one.)
TEST(BridgeLimitsTest, NoThreadForAConnectionIsAnAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "a limit on a process's threads is RLIMIT_NPROC of a forked child, which Windows has not";
#else
  if (geteuid() != 0) GTEST_SKIP() << "a limit on threads that binds needs a user to drop to (run as root)";
  test::TempDir dir;
  test::ChildProcess child([&] {
    auto state = test::make_app_state(dir.path());
    auto events = std::make_shared<BridgeEventSink>();
    state->events = events;
    state->shell = std::make_shared<BridgeShell>();
    TestBridge bridge(state, events, random_hex_token());
    bridge.start();
    const rlimit one{1, 1};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) {
      std::printf("skip cannot drop to an ordinary user\n");
      std::fflush(stdout);
      return 77;
    }
    for (int i = 0; i < 2; ++i) {
      asio::io_context io;
      tcp::socket sock(io);
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.port()));
      const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      asio::write(sock, asio::buffer(req));
      std::string reply;
      boost::system::error_code ec;
      asio::read(sock, asio::dynamic_buffer(reply), ec);
      std::printf("reply %s\n", reply.substr(0, reply.find('\r')).c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);  // the bridge's threads belong to another user now: not waited for
  });
  const std::string out = child.read_rest(60000);
  const int rc = child.wait(60000);
  if (rc == 77) GTEST_SKIP() << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "reply HTTP/1.1 503 Service Unavailable\nreply HTTP/1.1 503 Service Unavailable\n");
#endif
}

// The real program: start-up line, announcement, stop when standard input closes or on SIGTERM.
TEST(BridgeProcess, StartsAnnouncesAndStops) {
  test::TempDir dir;
#ifdef _WIN32
  const std::vector<int> stops = {0};  // no signal reaches another Windows process: input closing only
#else
  const std::vector<int> stops = {0, SIGTERM};
#endif
  for (int how : stops) {
    test::ChildProcess p({test::shell_executable(), "--test-bridge"},
                         {"LOCALAPPDATA=" + dir.path().string(), "NO_COLOR=1", "SPDLOG_LEVEL="});
    std::string line;
    ASSERT_TRUE(p.read_line(line));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(test-bridge: http://127\.0\.0\.1:\d+/ [0-9a-f]{32})"))) << line;
    if (how == 0) p.close_stdin();
    else p.signal(how);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.read_rest(), "");  // an empty filter writes no log line
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Zarvio" / "settings.json"));
}

// Quitting while an install's download stalls ends the program at once: the download is cut (its reply
// is not waited for beyond a short grace), and the bytes that arrived stay for the next try.
TEST(BridgeProcess, QuitDuringAStalledInstallEndsAtOnce) {
  test::TempDir dir;
  test::MakerService maker;
  maker.start();
  const std::string body(300000, 'm');
  auto stalled = test::MakerReply::bytes(body);
  stalled.pause_at = 100000;
  stalled.pause_for = std::chrono::seconds(60);
  maker.route("GET", "/mt5setup.exe", stalled);
  {
    test::ScopedEnv local("LOCALAPPDATA", dir.path().string());
    InstallerEntry entry;
    entry.platform = Platform::MT5;
    entry.url = maker.url("/mt5setup.exe");
    entry.sha256 = sha256_hex(body);
    Manifest m;
    m.manifest_version = 1;
    m.generated_at = "2026-01-01T00:00:00Z";
    m.mt4_installers = {entry};
    write_manifest_cache("2026-01-01T00:00:00Z", "e1", false, m);
  }
  test::ChildProcess p({test::shell_executable(), "--test-bridge"},
                       {"LOCALAPPDATA=" + dir.path().string(), "NO_COLOR=1",
                        "SPDLOG_LEVEL=", "ZARVIO_TEST_CA_FILE=" + test::test_ca_file().string()});
  std::string line;
  ASSERT_TRUE(p.read_line(line));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(test-bridge: http://127\.0\.0\.1:(\d+)/ ([0-9a-f]{32}))")))
      << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const std::string token = m[2];
  std::thread installing([&] {
    try {
      request(port, http::verb::post, "/invoke/zrv_install_metaquotes_terminal", token, R"({"platform":"MT5"})");
    } catch (const std::exception&) {
      // the connection may end with the program
    }
  });
  ASSERT_TRUE(maker.wait_for_requests(1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first 100000 bytes arrive meanwhile

  const auto quit = std::chrono::steady_clock::now();
  try {
    request(port, http::verb::post, "/invoke/zrv_quit_app", token);
  } catch (const std::exception&) {
    // the answer may be cut off by the end of the program
  }
  EXPECT_EQ(p.wait(10000), 0);
  const auto took = std::chrono::steady_clock::now() - quit;
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration<double>(took).count() << " s";
  installing.join();
  EXPECT_EQ(test::read_file(dir.path() / "Zarvio" / "installers" / "mt5setup.exe.part"), body.substr(0, 100000));
}

// The program under test started so that `location` is read-only for it: made read-only by its mode
// for an ordinary user, and bound read-only in a mount namespace of its own for the superuser (who
// writes into read-only folders). Nothing when neither can be arranged.
#ifndef _WIN32
std::unique_ptr<test::ChildProcess> start_with_read_only_location(const std::filesystem::path& location,
                                                                  std::vector<std::string> env) {
  const std::vector<std::string> program = {test::shell_executable(), "--test-bridge"};
  if (geteuid() != 0) {
    std::filesystem::permissions(location, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    return std::make_unique<test::ChildProcess>(program, std::move(env));
  }
  const char* unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) return nullptr;
  std::vector<std::string> argv = {unshare,
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "mount --bind -o ro \"$0\" \"$0\" || { echo no-mount; exit 3; }; exec \"$@\"",
                                   location.string()};
  argv.insert(argv.end(), program.begin(), program.end());
  return std::make_unique<test::ChildProcess>(argv, std::move(env));
}

#endif

// Without its data folder nothing the user changes could be kept: start-up ends with SETTINGS.IO and
// the bridge never announces itself. Here a file stands where the folder's parent should be.
TEST(BridgeProcess, ADataFolderThatCannotBeCreatedEndsStartUp) {
  test::TempDir dir;
  test::write_file(dir.path() / "local", "x");
  const std::string program = test::shell_executable();
#ifdef _WIN32
  test::ChildProcess p({program, "--test-bridge"}, {"LOCALAPPDATA=" + (dir.path() / "local").string(), "NO_COLOR=1"});
#else
  // Standard error into the pipe as well, as on Windows.
  test::ChildProcess p({"/bin/sh", "-c", "exec \"$0\" --test-bridge 2>&1", program},
                       {"LOCALAPPDATA=" + (dir.path() / "local").string(), "NO_COLOR=1"});
#endif
  const std::string out = p.read_rest();
  EXPECT_EQ(p.wait(), 101) << out;
  EXPECT_NE(out.find("[ZRV] fatal: the set-up hook failed: SETTINGS.IO: "), std::string::npos) << out;
  EXPECT_EQ(out.find("test-bridge: "), std::string::npos) << out;
  EXPECT_EQ(test::read_file(dir.path() / "local"), "x");
}

// The same for a location the program may not write to.
TEST(BridgeProcess, AReadOnlyLocationEndsStartUp) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits or a read-only bind mount: neither exists on Windows";
#else
  test::TempDir dir;
  const auto location = dir.path() / "local";
  std::filesystem::create_directories(location);
  auto p = start_with_read_only_location(location, {"LOCALAPPDATA=" + location.string(), "NO_COLOR=1"});
  if (!p) GTEST_SKIP() << "no way to make a read-only location here";
  const std::string out = p->read_rest();
  if (out.find("no-mount") != std::string::npos) GTEST_SKIP() << "a read-only mount cannot be made here";
  EXPECT_EQ(p->wait(), 101) << out;
  EXPECT_EQ(out.find("test-bridge: "), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(location / "Zarvio"));
#endif
}

TEST(BridgeProcess, StartUpLineAndColour) {
  test::TempDir dir;
  for (const char* no_color : {"1", ""}) {
    test::ChildProcess p({test::shell_executable(), "--test-bridge"},
                         {"LOCALAPPDATA=" + dir.path().string(), std::string("NO_COLOR=") + no_color});
    std::string first, second;
    ASSERT_TRUE(p.read_line(first));
    ASSERT_TRUE(p.read_line(second)) << first;
    // Windows logs the DPI awareness it runs with next.
    if (second.find("[ZRV] DPI awareness: ") != std::string::npos) {
      ASSERT_TRUE(p.read_line(second)) << second;
    }
    EXPECT_NE(first.find("zarvio_shell_lib: [ZRV] bootstrapping zarvio_shell v1.0.6"), std::string::npos) << first;
#ifdef _WIN32
    // Windows colours a console by its text attributes: into a pipe the line goes plain either way.
    EXPECT_EQ(first.find('\x1b'), std::string::npos) << first;
#else
    EXPECT_EQ(first.find('\x1b') != std::string::npos, *no_color == '\0') << first;
#endif
    EXPECT_EQ(second.rfind("test-bridge: ", 0), 0u) << second;
    p.close_stdin();
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST_F(Bridge, NativeDialogsAnswerFromQueuedAnswers) {
  auto answers = [&](const std::string& body, const std::string& token) {
    return request(bridge_->port(), http::verb::post, "/dialog-answers", token, body).status;
  };
  EXPECT_EQ(answers(R"({"open": ["/x"]})", ""), 403);
  for (const char* bad :
       {"[]", R"({"save": []})", R"({"open": "/x"})", R"({"message": ["yes"]})", R"({"open": [["/a", 1]]})", "{bad"})
    EXPECT_EQ(answers(bad, bridge_->token()), 400) << bad;
  EXPECT_EQ(answers(R"({"open": )" + std::string(5000, '[') + std::string(5000, ']') + "}", bridge_->token()), 400);
  ASSERT_EQ(answers(R"({"open": ["/opt/mt4/terminal.exe", null], "message": [true, false]})", bridge_->token()), 200);
  ASSERT_EQ(answers(R"({"open": [["/a", "/b"]]})", bridge_->token()), 200);

  // Each dialog takes the oldest answer of its kind; with none left it is dismissed.
  const std::string open = "plugin:dialog%7Copen", message = "plugin:dialog%7Cmessage";
  const std::string picker =
      R"({"options": {"title": "Select terminal.exe", "filters": [{"name": "Executable", "extensions": ["exe"]}]}})";
  const std::string box =
      R"({"message": "Install?", "title": "MT4", "kind": "info", "okButtonLabel": "Install", "cancelButtonLabel": "Cancel"})";
  const std::tuple<std::string, std::string, std::string> calls[] = {
      {open, picker, "\"/opt/mt4/terminal.exe\""},
      {message, box, "true"},
      {open, "{}", "null"},
      {open, "{}", R"(["/a","/b"])"},
      {message, box, "false"},
      {open, "{}", "null"},
      {message, box, "false"},
  };
  for (const auto& [name, body, reply] : calls) {
    auto r = invoke(name, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, reply) << name;
  }

  auto report =
      nlohmann::json::parse(request(bridge_->port(), http::verb::get, "/dialog-answers", bridge_->token()).body);
  ASSERT_EQ(report["asked"].size(), 7u);
  EXPECT_EQ(report["asked"][0]["options"], nlohmann::json::parse(picker)["options"]);
  EXPECT_EQ(report["asked"][1]["options"], (nlohmann::json{{"title", "MT4"},
                                                           {"message", "Install?"},
                                                           {"kind", "info"},
                                                           {"okButtonLabel", "Install"},
                                                           {"cancelButtonLabel", "Cancel"}}));
  EXPECT_EQ(report["pending"],
            (nlohmann::json{{"open", nlohmann::json::array()}, {"message", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace zrv
