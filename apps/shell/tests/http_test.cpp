/*
 * Checks service addresses, the data folder and the HTTP client. Address building, folder lookup
 * and the mapping of client errors to AppError are tested directly, with tables or a changed
 * environment; the remaining tests let a client talk to a local MakerService. Such a test
 * registers routes on the server, sends through the client, and can then read the server's request
 * log and connection count to see what really arrived. Failures surface as HttpClientError, which
 * request_error turns into an AppError. The fixture gives each test a fresh server, so routes and
 * logs do not carry over.
 */
#include <gtest/gtest.h>

#include "build_config.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "http/http_client.hpp"
#include "http/service_url.hpp"
#include "platform/platform.hpp"
#include "support/env.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace zrv;
using namespace zrv::test;
using namespace std::chrono_literals;

namespace {

// The AppError a failing request turns into; fails the test when the request succeeds.
AppError request_error(const HttpClient& client, const HttpRequest& request) {
  // Only HttpClientError is converted. Any other exception, such as an AppError thrown by a sink,
  // leaves this function and fails the test that called it.
  try {
    auto r = client.send(request);
    // ADD_FAILURE records the failure and goes on. FAIL would not compile here, because it returns
    // without a value and this function must return an AppError.
    ADD_FAILURE() << "request succeeded with status " << r.status;
  } catch (const HttpClientError& e) {
    return app_error_from_http(e);
  }
  // Reached only after an unexpected success. Internal is a kind that no test here expects, so the
  // caller's own check on the kind fails as well.
  return AppError(ErrorKind::Internal, "no error");
}

// Leaves every other field at its default: the method is then GET, and time-outs and limits come
// from the client or its defaults.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A first request with a generous time-out: opens the connection that the next request reuses, so a
// test's short time-out measures the exchange and not a handshake on a busy machine.
HttpRequest warm_up(std::string url) {
  HttpRequest r = get(std::move(url));
  // A time-out on the request takes precedence over the one in the client's options, so a client
  // set to 1 s can still connect at leisure.
  r.total_timeout = 60s;
  return r;
}

// Repeatable bytes in which a lost, doubled or shifted piece shows up. The product with 131 alone
// would repeat every 256 bytes; adding i / 251 moves the pattern on, so byte 0 is 0 and byte 256
// is 1.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Service addresses

TEST(ServiceUrlTest, BaseAddress) {
  // Two steps are checked per row. First, each "/manifest" at the very end is cut, repeatedly;
  // then the trailing slashes go. The order matters: ".../manifest//manifest" loses one suffix,
  // leaving ".../manifest/", where the slash stops further cutting, and the base becomes
  // ".../manifest". A longer word such as "manifests" or a "/manifest" in the middle is left
  // alone.
  struct Row {
    const char* endpoint;
    const char* stripped;
    const char* base;
  } rows[] = {
      {"https://api.example/v1/manifest", "https://api.example/v1", "https://api.example/v1"},
      {"https://api.example/v1/manifest/manifest", "https://api.example/v1", "https://api.example/v1"},
      // Trailing "/" protects the "/manifest": only the slashes go.
      {"https://api.example/v1/manifest/", "https://api.example/v1/manifest/", "https://api.example/v1/manifest"},
      {"https://api.example/v1/manifest//", "https://api.example/v1/manifest//", "https://api.example/v1/manifest"},
      {"https://api.example/v1/manifest//manifest", "https://api.example/v1/manifest/",
       "https://api.example/v1/manifest"},
      {"https://api.example/v1", "https://api.example/v1", "https://api.example/v1"},
      {"https://api.example/v1///", "https://api.example/v1///", "https://api.example/v1"},
      {"https://api.example/manifests", "https://api.example/manifests", "https://api.example/manifests"},
      {"https://api.example/manifest/v1", "https://api.example/manifest/v1", "https://api.example/manifest/v1"},
      {"/manifest", "", ""},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(strip_manifest_suffix(r.endpoint), r.stripped) << r.endpoint;
    EXPECT_EQ(service_base_url(r.endpoint), r.base) << r.endpoint;
  }
  // The base never ends in a slash, so a path that starts with one can be appended as it is.
  EXPECT_EQ(service_base_url("https://api.example/v1/manifest") + "/sso/login", "https://api.example/v1/sso/login");
}

// The rule differs from the base address: trailing slashes go first, then exactly one "/manifest"
// is cut, and "/download/", the item and the platform are added. So ".../v1/manifest///" gives
// ".../v1/download/x?platform=MT4", where the base address would have kept its "/manifest".
TEST(ServiceUrlTest, DownloadTicketAddress) {
  struct Row {
    const char* endpoint;
    const char* item;
    const char* platform;
    // Empty when the endpoint, without its trailing slashes, does not end in "/manifest"; there is
    // no fallback address, so a caller has to handle this case.
    std::optional<std::string> url;
  } rows[] = {
      {"https://api.example/v1/manifest", "gold-ea", "MT4", "https://api.example/v1/download/gold-ea?platform=MT4"},
      {"https://api.example/v1/manifest/", "gold-ea", "MT5", "https://api.example/v1/download/gold-ea?platform=MT5"},
      {"https://api.example/v1/manifest///", "x", "MT4", "https://api.example/v1/download/x?platform=MT4"},
      // Only one "/manifest" is cut.
      {"https://api.example/v1/manifest/manifest", "x", "MT4",
       "https://api.example/v1/manifest/download/x?platform=MT4"},
      // The item id stays one path segment.
      {"https://api.example/manifest", "a b/../c?d=1#e", "MT4",
       "https://api.example/download/a%20b%2F..%2Fc%3Fd%3D1%23e?platform=MT4"},
      {"https://api.example/v1", "x", "MT4", std::nullopt},
      {"https://api.example/manifest/v1", "x", "MT4", std::nullopt},
      {"https://api.example/v1/manifests", "x", "MT4", std::nullopt},
      {"", "x", "MT4", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(download_ticket_url(r.endpoint, r.item, r.platform), r.url) << r.endpoint << " " << r.item;
  }
}

// Unlike a download address, this one always comes out. Trailing slashes are trimmed, then
// everything from the last "/manifest" on is dropped, even if more follows: "/v1/manifests" loses
// its final s along with the word and becomes "/v1". An endpoint without "/manifest" just gets the
// path appended.
TEST(ServiceUrlTest, TelemetryAddress) {
  struct Row {
    const char* endpoint;
    const char* url;
  } rows[] = {
      {"https://api.example/v1/manifest", "https://api.example/v1/telemetry/batch"},
      {"https://api.example/v1/manifest/", "https://api.example/v1/telemetry/batch"},
      {"https://api.example/v1/manifest/manifest", "https://api.example/v1/manifest/telemetry/batch"},
      // Cut at the last "/manifest" wherever it stands.
      {"https://api.example/manifest/v1", "https://api.example/telemetry/batch"},
      {"https://api.example/v1/manifests", "https://api.example/v1/telemetry/batch"},
      {"https://api.example/v1", "https://api.example/v1/telemetry/batch"},
      {"https://api.example/v1//", "https://api.example/v1/telemetry/batch"},
      // What stands before the cut keeps its slashes.
      {"https://api.example/t//manifest", "https://api.example/t//telemetry/batch"},
      {"https://api.example/t//manifest//", "https://api.example/t//telemetry/batch"},
  };
  for (const auto& r : rows) EXPECT_EQ(telemetry_batch_url(r.endpoint), r.url) << r.endpoint;
}

// ---------------------------------------------------------------------------------------------------
// Data folder

#ifdef _WIN32
// A build for users names the folder by the known-folder API, whatever the environment says; the demo
// build, which the tests use, follows LOCALAPPDATA so that each run has a data folder of its own.
TEST(DataRootTest, IsInTheLocalAppDataKnownFolderAndCreatesNothing) {
  // Asked before LOCALAPPDATA is changed, so this is the folder the system reports for the real
  // user.
  const auto local = platform::make_default_platform()->environment->known_folder(platform::KnownFolder::LocalAppData);
  ASSERT_TRUE(local);
  TempDir tmp;
  ScopedEnv env("LOCALAPPDATA", text::path_text(tmp / "local"));
  // Which folder is right depends on the build: with the variable redirected, a demo build must
  // follow it and any other build must ignore it.
  EXPECT_EQ(data_root_dir(), (build::kDemoBuild ? tmp / "local" : *local) / "Zarvio");
  // The redirected folder was never made, so an empty parent shows that looking up the path has no
  // side effect on disk.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}
#else
// Walks down the order of precedence by removing one variable at a time: LOCALAPPDATA, then
// XDG_DATA_HOME, then .local/share under HOME. The steps build on each other, so the variables
// must change in this order.
TEST(DataRootTest, FollowsTheEnvironmentAndCreatesNothing) {
  TempDir tmp;
  ScopedEnv env;
  // All three are set at once, so the first check proves precedence and not merely that the
  // variable is read.
  env.set("LOCALAPPDATA", (tmp / "local").string());
  env.set("XDG_DATA_HOME", (tmp / "xdg").string());
  env.set("HOME", (tmp / "home").string());
  EXPECT_EQ(data_root_dir(), tmp / "local" / "Zarvio");

  env.set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(data_root_dir(), tmp / "xdg" / "Zarvio");

  // LOCALAPPDATA is still unset here. A relative XDG_DATA_HOME is skipped instead of being
  // resolved against the current directory, so HOME decides.
  env.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(data_root_dir(), tmp / "home" / ".local" / "share" / "Zarvio");

  env.set("XDG_DATA_HOME", std::nullopt);
  // An empty value counts as unset; taken literally it would give a relative path.
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(data_root_dir(), tmp / "home" / ".local" / "share" / "Zarvio");

  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // XDG_DATA_HOME is already gone, so no candidate is left. The lookup must then throw instead of
  // returning a path relative to wherever the program runs.
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("HOME", std::nullopt);
  try {
    data_root_dir();
    FAIL() << "expected SettingsIo";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SettingsIo);
    EXPECT_EQ(e.message(), "SETTINGS.IO: unknown path");
  }
}
#endif

// ---------------------------------------------------------------------------------------------------
// Client error -> AppError

TEST(HttpErrorTest, MapsCausesTimeoutFirstThenConnect) {
  using K = HttpCauseKind;
  // A chain of causes and the kind it must give. The whole chain is searched before the next rule
  // applies: a time-out at any position wins, then a failed connection, and everything else, an
  // empty chain included, is NetworkHttp. Thus Connect followed by IoTimedOut is a time-out
  // although Connect stands first, and a TLS failure during connecting counts as offline.
  struct Row {
    std::vector<HttpCause> causes;
    ErrorKind kind;
  } rows[] = {
      {{{K::Connect, "refused"}, {K::IoTimedOut, "timed out"}}, ErrorKind::NetworkTimeout},
      {{{K::Connect, "connect"}, {K::Timeout, "deadline"}}, ErrorKind::NetworkTimeout},
      {{{K::Io, "reset"}, {K::IoTimedOut, "timed out"}}, ErrorKind::NetworkTimeout},
      {{{K::Connect, "refused"}}, ErrorKind::NetworkOffline},
      {{{K::Connect, "TLS handshake failed"}, {K::Tls, "certificate"}}, ErrorKind::NetworkOffline},
      {{{K::InvalidUrl, "bad"}}, ErrorKind::NetworkHttp},
      {{{K::Io, "reset"}, {K::Redirect, "too many"}}, ErrorKind::NetworkHttp},
      {{}, ErrorKind::NetworkHttp},
  };
  for (const auto& r : rows) {
    HttpClientError e("error sending request for url (https://x/)", r.causes);
    AppError a = app_error_from_http(e);
    EXPECT_EQ(a.kind(), r.kind) << r.causes.size();
    // The text is the client's own message; the wording of the causes does not get into it.
    EXPECT_EQ(a.text(), "error sending request for url (https://x/)");
  }
}

// ---------------------------------------------------------------------------------------------------
// The client against local servers

class HttpClientTest : public ::testing::Test {
 protected:
  // The server is already running when a test body adds its routes, so a route must be registered
  // before the request that needs it is sent. Its port is known from here on, which maker.url
  // relies on.
  void SetUp() override { maker.start(); }
  MakerService maker;
};

TEST_F(HttpClientTest, GoodRequestCarriesTheClientHeaders) {
  maker.route("GET", "/v1/hello", MakerReply::json(R"({"hello":"world"})"));
  // Echoing the body lets the test compare what the server received, and 201 shows that the status
  // is passed on and not reduced to 200.
  maker.route("POST", "/v1/echo", [](const MakerRequest& r) { return MakerReply::text(r.body, 201); });
  auto client = test_http_client();

  auto r = client->send(get(maker.url("/v1/hello?x=1")));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.body, R"({"hello":"world"})");
  // Looked up in odd capitals because header names are case-insensitive.
  EXPECT_EQ(r.headers.get("content-TYPE"), "application/json");
  // The response carries the address it finally came from, query included; without a redirect that
  // is the one requested.
  EXPECT_EQ(r.url, maker.url("/v1/hello?x=1"));

  HttpRequest post;
  post.method = "POST";
  post.url = maker.url("/v1/echo");
  post.headers.add("Content-Type", "application/json");
  post.headers.add("Authorization", "Bearer t0k");
  post.body = R"({"a":1})";
  auto p = client->send(post);
  EXPECT_EQ(p.status, 201);
  EXPECT_EQ(p.body, R"({"a":1})");

  // A non-2xx status is the caller's business, not a client error.
  auto missing = client->send(get(maker.url("/v1/nothing-here")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());

  auto log = maker.requests();
  // An ASSERT, because the lines below index the log and would read past its end if a request were
  // missing.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/v1/hello?x=1");
  EXPECT_EQ(log[0].query_param("x"), "1");
  EXPECT_EQ(log[0].headers.get("User-Agent"), default_user_agent());
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows the
  // "+" is left open.
  EXPECT_EQ(default_user_agent().rfind("ZarvioToolbox/1.0.6 (+", 0), 0u);
  EXPECT_EQ(log[0].headers.get("Accept"), "*/*");
  // Added by the client itself, as the request set no header. It tells the server that gzip bodies
  // are welcome, which the client then has to decode.
  EXPECT_EQ(log[0].headers.get("Accept-Encoding"), "gzip");
  EXPECT_FALSE(log[0].headers.contains("Content-Type"));
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, R"({"a":1})");
  EXPECT_EQ(log[1].headers.get("content-type"), "application/json");
  EXPECT_EQ(log[1].headers.get("Authorization"), "Bearer t0k");
  // With an Expect header a client may hold its body back until the server says to continue, which
  // costs a round trip or a wait.
  EXPECT_FALSE(log[1].headers.contains("Expect"));
  // Idle connections are reused.
  EXPECT_EQ(log[0].connection, log[1].connection);
  // Even the 404 came over the first connection, so three exchanges needed a single handshake.
  EXPECT_EQ(log[1].connection, log[2].connection);
  EXPECT_EQ(maker.connection_count(), 1u);
}

TEST_F(HttpClientTest, ClosedPortIsOffline) {
  ClosedPort closed;
  const std::string url = closed.url("/v1/manifest");
  auto client = test_http_client();
  AppError e = request_error(*client, get(url));
  EXPECT_EQ(e.kind(), ErrorKind::NetworkOffline);
  // The address closes the text, so a message in a log shows which request failed.
  EXPECT_TRUE(e.text().ends_with(" for url (" + url + ")")) << e.text();
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  maker.route("GET", "/v1/ping", MakerReply::text("pong"));
  // The lambda is called on the spot: the route gets a finished reply, not a handler that runs per
  // request.
  maker.route("GET", "/v1/silent", [] {
    MakerReply r;
    r.never_answer = true;
    return r;
  }());
  HttpClient::Options options;
  // The client's default for requests that set no total time-out. Only the silent request feels
  // it, as warm_up brings its own 60 s.
  options.total_timeout = 1s;
  auto client = test_http_client(options);
  // Connect first (with time to spare), so that the short time-out is spent waiting for the answer.
  ASSERT_EQ(client->send(warm_up(maker.url("/v1/ping"))).status, 200);
  AppError e = request_error(*client, get(maker.url("/v1/silent")));
  EXPECT_EQ(e.kind(), ErrorKind::NetworkTimeout);
  EXPECT_EQ(e.message().rfind("NETWORK.TIMEOUT: operation timed out", 0), 0u) << e.message();
  // Two requests reached the server, the warm-up and the silent one, so the time-out was spent on
  // the exchange and not on connecting.
  EXPECT_TRUE(maker.wait_for_requests(2, 30s));  // the request arrived; the answer never came

  // Without a total time-out the stall rule does not end the wait for the head (it starts with the
  // body): the head's own limit does.
  auto unlimited = test_http_client();
  ASSERT_EQ(unlimited->send(warm_up(maker.url("/v1/ping"))).status, 200);
  HttpRequest stalled = get(maker.url("/v1/silent"));
  // Zero means no total limit, not an immediate time-out. With that gone, only the stall and head
  // limits could end the wait.
  stalled.total_timeout = 0ms;
  // Shorter than the head limit on purpose: if the stall rule already counted before the head, the
  // request would end after about 1 s and fail the elapsed-time check below.
  stalled.stall_timeout = 1s;
  stalled.head_timeout = 2s;
  const auto asked = std::chrono::steady_clock::now();
  AppError late = request_error(*unlimited, stalled);
  EXPECT_EQ(late.kind(), ErrorKind::NetworkTimeout);
  EXPECT_EQ(late.message().rfind("NETWORK.TIMEOUT: operation timed out", 0), 0u) << late.message();
  // A steady clock, since changes to the system time must not bend the measurement. Only a lower
  // bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_TRUE(maker.wait_for_requests(4, 30s));
  // Exactly one silent request per client: a time-out does not make the client quietly try again.
  EXPECT_EQ(maker.requests_to("/v1/silent").size(), 2u);
}

TEST_F(HttpClientTest, TotalTimeOutHoldsWhileDataStillArrives) {
  maker.route("GET", "/v1/ping", MakerReply::text("pong"));
  MakerReply slow = MakerReply::text(std::string(100, 'x'));
  slow.chunk_size = 1;
  // The full body would take five times the total limit, so the transfer cannot finish in time.
  slow.chunk_delay = 50ms;  // 5 s in all, a byte every 50 ms
  maker.route("GET", "/v1/slow", slow);
  HttpClient::Options options;
  options.total_timeout = 1s;
  auto client = test_http_client(options);
  ASSERT_EQ(client->send(warm_up(maker.url("/v1/ping"))).status, 200);
  HttpRequest request = get(maker.url("/v1/slow"));
  request.stall_timeout = 1s;  // never triggers: bytes keep coming
  // The request sets no total time-out and so takes 1 s from the client's options. The head
  // arrives in time; the limit strikes in the middle of the body.
  EXPECT_EQ(request_error(*client, request).kind(), ErrorKind::NetworkTimeout);
}

TEST_F(HttpClientTest, NonHttpsAddressesAreRefusedBeforeSending) {
  // A server that would answer correctly over plain HTTP, so a refusal can come only from the
  // client.
  MakerService plain(MakerService::Options{.tls = false});
  plain.route("GET", "/v1/manifest", MakerReply::json("{}"));
  plain.start();
  auto client = test_http_client();
  // Covers a plain scheme, the same scheme in capitals, another protocol, an address without a
  // scheme, text that is no address, and nothing at all. All of them end as NetworkHttp, not as
  // offline.
  const std::string urls[] = {plain.url("/v1/manifest"),
                              "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/v1/manifest",
                              "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/v1/manifest",
                              "127.0.0.1:" + std::to_string(plain.port()) + "/v1/manifest",
                              "not an address",
                              ""};
  for (const auto& url : urls) {
    AppError e = request_error(*client, get(url));
    EXPECT_EQ(e.kind(), ErrorKind::NetworkHttp) << url;
  }
  // No connection, not merely no request: the address is rejected before a socket reaches the
  // server.
  EXPECT_EQ(plain.connection_count(), 0u);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(HttpClientTest, RedirectsStayOnHttps) {
  MakerService plain(MakerService::Options{.tls = false});
  plain.route("GET", "/v1/final", MakerReply::text("insecure"));
  plain.start();
  // The first answer comes over TLS and only its target is plain, so this tests the rule for each
  // hop and not the check on the initial address.
  maker.route("GET", "/v1/to-http", MakerReply::redirect(plain.url("/v1/final")));
  maker.route("GET", "/v1/to-https", MakerReply::redirect(maker.url("/v1/final"), 301));
  maker.route("GET", "/v1/final", MakerReply::text("secure"));
  maker.route("GET", "/v1/loop", MakerReply::redirect("/v1/loop"));
  auto client = test_http_client();

  AppError e = request_error(*client, get(maker.url("/v1/to-http")));
  EXPECT_EQ(e.kind(), ErrorKind::NetworkHttp);
  EXPECT_EQ(plain.connection_count(), 0u);

  auto ok = client->send(get(maker.url("/v1/to-https")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "secure");
  // After a redirect the response names the address that delivered the body, not the one asked
  // for.
  EXPECT_EQ(ok.url, maker.url("/v1/final"));
  EXPECT_FALSE(ok.headers.contains("Location"));  // only the final response's fields

  maker.clear_requests();
  EXPECT_EQ(request_error(*client, get(maker.url("/v1/loop"))).kind(), ErrorKind::NetworkHttp);
  // The limit lets 10 redirects through and stops at the next one, so the endless loop costs 11
  // requests. Changing the client's limit means changing this number.
  EXPECT_EQ(maker.requests_to("/v1/loop").size(), 11u);  // the first request and 10 redirects
}

TEST_F(HttpClientTest, UntrustedCertificateFails) {
  maker.route("GET", "/v1/manifest", MakerReply::json("{}"));
  HttpClient plain_roots;  // the system's roots only
  AppError e = request_error(plain_roots, get(maker.url("/v1/manifest")));
  // The handshake belongs to connecting, so a certificate that does not verify gives the same kind
  // as an unreachable server. No request has been sent by then, as the next check shows.
  EXPECT_EQ(e.kind(), ErrorKind::NetworkOffline);
  EXPECT_EQ(maker.request_count(), 0u);
}

TEST_F(HttpClientTest, StreamingDownloadResumesWithRange) {
  // 300 KiB are 307200 bytes, cut below at 102400; the numbers in the range checks follow from
  // these two.
  const std::string package = pattern_bytes(300 * 1024);
  maker.route("GET", "/v1/packages/p.zip", [&](const MakerRequest& r) {
    MakerReply reply = MakerReply::bytes(package);
    // Only a request without Range is cut short. The handler returns the whole package each time;
    // narrowing it to the requested part is done by the server.
    if (!r.headers.contains("Range")) reply.cut_after = 100 * 1024;
    return reply;
  });
  auto client = test_http_client();

  std::string received;
  long first_status = 0;
  HttpRequest request = get(maker.url("/v1/packages/p.zip"));
  try {
    // The sink gets each piece as it arrives, so what came before the break is kept although the
    // call throws. The second callback gets the status and headers.
    client->send_streaming(
        request, [&](std::string_view chunk) { received.append(chunk); },
        [&](long status, const HttpHeaders&) { first_status = status; });
    FAIL() << "the cut connection went unnoticed";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(app_error_from_http(e).kind(), ErrorKind::NetworkHttp);
    EXPECT_TRUE(e.has_cause(HttpCauseKind::Io)) << e.text();
  }
  // The status was delivered although the transfer failed later, so a caller can tell a broken
  // body from a request that got no answer.
  EXPECT_EQ(first_status, 200);
  ASSERT_EQ(received.size(), 100u * 1024);

  // The bytes already held are 0 to 102399, so the next one wanted has the index 102400, which
  // equals the size received.
  request.headers.set("Range", range_from(received.size()));
  std::uint64_t last_progress = 0;
  // Returning true lets the transfer go on; a false would abort it.
  request.on_progress = [&](std::uint64_t now, std::uint64_t) {
    last_progress = now;
    return true;
  };
  long status = 0;
  std::optional<std::string> content_range;
  // The sink appends to the same string, which is right only for a 206. With a 200 the server
  // would send the package from the start, so a caller that resumes has to look at the status.
  auto r = client->send_streaming(
      request, [&](std::string_view chunk) { received.append(chunk); },
      [&](long s, const HttpHeaders& h) {
        status = s;
        content_range = h.get("content-range");
      });
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(status, 206);
  // A streamed body goes to the sink alone and is not kept in the response.
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(content_range, "bytes 102400-307199/307200");
  // Progress counts this response only, 307200 - 102400 = 204800 bytes, without the part from the
  // first try. A caller showing overall progress has to add that itself.
  EXPECT_EQ(last_progress, package.size() - 100 * 1024);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 300 KiB.
  EXPECT_TRUE(received == package);

  auto log = maker.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].headers.contains("Range"));
  EXPECT_EQ(log[1].headers.get("Range"), "bytes=102400-");

  // A range past the end is the server's 416, handed to the caller.
  request.headers.set("Range", range_from(package.size()));
  request.on_progress = nullptr;
  EXPECT_EQ(client->send(request).status, 416);
}

TEST_F(HttpClientTest, SinkFailuresAndAbortsReachTheCaller) {
  maker.route("GET", "/v1/big", MakerReply::bytes(pattern_bytes(64 * 1024)));
  auto client = test_http_client();
  HttpRequest request = get(maker.url("/v1/big"));
  try {
    // The sink's exception comes through the client with its own type, so a full disk stays
    // DeployDiskFull and is not turned into a network error.
    client->send_streaming(request, [](std::string_view) { throw AppError(ErrorKind::DeployDiskFull, "disk"); });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployDiskFull);
  }
  // Allows the transfer while nothing has arrived and aborts as soon as the first bytes are
  // counted. The cause Aborted lets the caller tell its own cancel from a network failure.
  request.on_progress = [](std::uint64_t now, std::uint64_t) { return now == 0; };
  try {
    client->send(request);
    FAIL();
  } catch (const HttpClientError& e) {
    EXPECT_TRUE(e.has_cause(HttpCauseKind::Aborted));
  }
  // The client stays usable.
  EXPECT_EQ(client->send(get(maker.url("/v1/big"))).body.size(), 64u * 1024);
}

TEST_F(HttpClientTest, GzipBodiesAreDecoded) {
  std::string text;
  // Repetitive lines shrink well, which the size check below depends on.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the manifest\n";
  MakerReply reply = MakerReply::json(text);
  reply.gzip = true;
  maker.route("GET", "/v1/manifest", reply);
  auto client = test_http_client();
  auto r = client->send(get(maker.url("/v1/manifest")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
  // The headers stay as they were sent, so Content-Length is the compressed size and says nothing
  // about the length of the decoded body. It must not be used to size or check the body here.
  EXPECT_LT(std::stoul(*r.headers.get("Content-Length")), text.size() / 4);
  EXPECT_TRUE(r.body == text);

  // Streaming hands decoded bytes to the sink as well.
  std::string streamed;
  client->send_streaming(get(maker.url("/v1/manifest")), [&](std::string_view c) { streamed.append(c); });
  EXPECT_TRUE(streamed == text);
}

// A reply is counted as it is decoded: the limit passes a body of exactly its size and ends one byte
// larger with a TooLarge cause, before the sink sees any byte past it. The body read into memory never
// takes more room than its limit on the way. Without a limit (downloads into files) the whole body
// comes; without one set, the default applies.
TEST_F(HttpClientTest, BodiesPastTheirLimitEndTheTransfer) {
  // 3 MiB of zeros, 3145728 bytes, which compress to very little: the limit has to be checked on
  // decoded bytes, as the size on the wire would pass it.
  const std::uint64_t size = 3u << 20;
  maker.route("GET", "/v1/zeros", gzip_zeros_reply(size));
  maker.route("GET", "/v1/big", gzip_zeros_reply(kDefaultReplyLimit + 1));
  auto client = test_http_client();
  const std::string url = maker.url("/v1/zeros");

  HttpRequest exact = get(url);
  exact.max_body_bytes = size;
  const HttpResponse whole = client->send(exact);
  EXPECT_EQ(whole.body.size(), size);
  // Checks the memory reserved, not only the bytes used. A string that grows by doubling can end
  // with far more room than its content.
  EXPECT_LE(whole.body.capacity(), size);

  HttpRequest under = get(url);
  // One byte below the real size, so the body is too large by the smallest amount possible.
  under.max_body_bytes = size - 1;
  try {
    client->send(under);
    ADD_FAILURE() << "no error";
  } catch (const HttpClientError& e) {
    EXPECT_TRUE(e.has_cause(HttpCauseKind::TooLarge));
    EXPECT_EQ(e.text(), "error reading response body: response body larger than " + std::to_string(size - 1) +
                            " bytes for url (" + url + ")");
    EXPECT_EQ(app_error_from_http(e).kind(), ErrorKind::NetworkHttp);
  }
  std::uint64_t streamed = 0;
  // The same limit applies when streaming. Some bytes may reach the sink before the error, so a
  // caller must discard what it has written.
  EXPECT_THROW(client->send_streaming(under, [&](std::string_view c) { streamed += c.size(); }), HttpClientError);
  EXPECT_LE(streamed, size - 1);

  HttpRequest unlimited = get(maker.url("/v1/big"));
  // An explicit nullopt switches the limit off, which is different from leaving the field alone:
  // the last request for this address sets nothing and fails on the default, being one byte over
  // it.
  unlimited.max_body_bytes = std::nullopt;
  std::uint64_t all = 0;
  client->send_streaming(unlimited, [&](std::string_view c) { all += c.size(); });
  EXPECT_EQ(all, kDefaultReplyLimit + 1);
  EXPECT_EQ(request_error(*client, get(maker.url("/v1/big"))).kind(), ErrorKind::NetworkHttp);
  // The client stays usable.
  EXPECT_EQ(client->send(exact).body.size(), size);
}

TEST_F(HttpClientTest, SharedByManyThreads) {
  // "/v1/item/" has 9 characters, so the reply is just the id. A response handed to the wrong
  // thread would then show as a different body.
  maker.route("GET", "/v1/item/*", [](const MakerRequest& r) { return MakerReply::text(r.path.substr(9)); });
  auto client = test_http_client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop changes it while the threads run. The rest is
    // captured by reference, which holds only because all threads are joined before those
    // variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = client->send(get(maker.url("/v1/item/" + id)));
        // Counted in an atomic, as eight threads add to it; mismatches show up as a total below 8
        // * 5 = 40.
        if (r.status == 200 && r.body == id) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(maker.request_count(), 40u);
  // Each thread has one request under way at a time, so more than 8 connections would mean that
  // idle ones are not reused.
  EXPECT_LE(maker.connection_count(), 8u);
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
  maker.route("GET", "/v1/manifest", MakerReply::json("{}"));
  ClosedPort closed;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed.port());
  // Built before the variables change, yet the dead proxy takes effect below: the proxy settings
  // are read when a request is sent, not when the client is made.
  auto client = test_http_client();
  ScopedEnv env;
  env.set("NO_PROXY", std::nullopt);
  env.set("no_proxy", std::nullopt);
  env.set("HTTPS_PROXY", dead_proxy);
  // The server itself is reachable, so being offline here proves that the request went to the dead
  // proxy.
  EXPECT_EQ(request_error(*client, get(maker.url("/v1/manifest"))).kind(), ErrorKind::NetworkOffline);
  EXPECT_EQ(maker.request_count(), 0u);
  // The proxy stays set. Only the exemption for this host changes, and the same client now
  // connects directly.
  env.set("NO_PROXY", "127.0.0.1");
  EXPECT_EQ(client->send(get(maker.url("/v1/manifest"))).status, 200);
}

TEST_F(HttpClientTest, ExtraCaFromTheEnvironment) {
  maker.route("GET", "/v1/manifest", MakerReply::json("{}"));
  ScopedEnv env;
  env.set("ZARVIO_TEST_CA_FILE", test_ca_file().string());
  EXPECT_EQ(build_http_client_from_env()->send(get(maker.url("/v1/manifest"))).status, 200);

  TempDir tmp;
  write_file(tmp / "empty.pem", "");
  HttpClient::Options options;
  options.extra_ca_file = tmp / "empty.pem";
  // A file without any certificate is an error at construction, as is a missing file below. A
  // misconfigured client is thus noticed at once and not at its first request.
  EXPECT_THROW(HttpClient{options}, HttpClientError);
  options.extra_ca_file = tmp / "missing.pem";
  EXPECT_THROW(HttpClient{options}, HttpClientError);

  // A root bundle replaces the default roots.
  HttpClient::Options own_roots;
  // The test authority is the only root in this bundle, which is enough for the local server.
  own_roots.root_ca_bundle = test_ca_file();
  EXPECT_EQ(HttpClient{own_roots}.send(get(maker.url("/v1/manifest"))).status, 200);
  own_roots.root_ca_bundle = tmp / "empty.pem";
  EXPECT_THROW(HttpClient{own_roots}, HttpClientError);

  // Roots held as text are the only ones: the test authority's text lets the double in, another list
  // (Debian's roots, as a build for users holds them) does not, nor does the system's store behind it.
  const std::string ca_text = read_file(test_ca_file());
  HttpClient::Options text_roots;
  // Takes the certificates themselves as text, where root_ca_bundle takes the path of a file.
  text_roots.root_ca_pem = ca_text;
  EXPECT_EQ(HttpClient{text_roots}.send(get(maker.url("/v1/manifest"))).status, 200);
  const std::string debian_roots = read_file("/etc/ssl/certs/ca-certificates.crt");
  HttpClient::Options other_roots;
  other_roots.root_ca_pem = debian_roots;
  HttpClient other{other_roots};
  // The list is valid and the client is built without complaint; the failure comes only in the
  // handshake, since none of its roots signed the server's certificate.
  EXPECT_EQ(request_error(other, get(maker.url("/v1/manifest"))).kind(), ErrorKind::NetworkOffline);
  // The list compiled into the program must hold at least one certificate; an empty one would fail
  // here.
  EXPECT_NE(build::root_certificates_pem().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  text_roots.root_ca_pem = "not a certificate";
  EXPECT_THROW(HttpClient{text_roots}, HttpClientError);
}

TEST(TestCaTest, SigningKeyPairIsThere) {
  EXPECT_TRUE(std::filesystem::exists(test_signing_key_file()));
  // The 32 bytes make ten groups of three and a rest of two, so eleven groups of four characters,
  // the last one padded with a single "=".
  EXPECT_EQ(test_signing_public_key_b64().size(), 44u);  // 32 bytes in Base64
}

}  // namespace
