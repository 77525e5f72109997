// A trader behind a proxy of the environment: every road to the maker's service names the proxy that
// failed on the way (and the variable it came from), a proxy that asks for a user name and password is
// not asked again, a silent proxy costs an attempt no more than the connection time, and only what came
// through an open tunnel counts as the service's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data_root.hpp"
#include "core/events.hpp"
#include "deploy/deploy_job.hpp"
#include "http/download.hpp"
#include "http/http_client.hpp"
#include "http/proxy.hpp"
#include "support/demo_world.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/maker_service.hpp"
#include "support/terminal_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_proxy.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/telemetry_queue.hpp"
#include "util/crypto.hpp"

using namespace zrv;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Every variable that can pick a proxy or exempt a host.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY",    "http_proxy", "HTTP_PROXY"};

void clear_proxy_variables(test::ScopedEnv& env) {
  for (const char* v : kProxyVariables) env.set(v, std::nullopt);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- which proxy, named how ----

TEST(ProxyChoice, TheVariableTheLibraryPicksIsNamedWithoutCredentials) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::optional<std::string> label;  // nothing: the request goes direct
    bool credentials = false;
  };
  const Case cases[] = {
      {{}, "https://svc.example/v1", std::nullopt},
      {{{"HTTPS_PROXY", "http://127.0.0.1:3128"}}, "https://svc.example/v1", "the proxy 127.0.0.1:3128 (HTTPS_PROXY)"},
      // A user name and password, percent-encoded, stay out of the name.
      {{{"HTTPS_PROXY", "http://us%40er:p%3Aw%2F%25@127.0.0.1:3128"}},
       "https://svc.example/v1",
       "the proxy 127.0.0.1:3128 (HTTPS_PROXY)",
       true},
      // Without a scheme or a port: the library's own defaults (http, 1080; 443 for an https proxy).
      {{{"ALL_PROXY", "proxy.lan"}}, "https://svc.example/v1", "the proxy proxy.lan:1080 (ALL_PROXY)"},
      {{{"HTTPS_PROXY", "https://proxy.lan"}}, "https://svc.example/v1", "the proxy proxy.lan:443 (HTTPS_PROXY)"},
      // HTTPS_PROXY comes before ALL_PROXY.
      {{{"ALL_PROXY", "http://10.0.0.1:8080"}, {"HTTPS_PROXY", "http://10.0.0.2:8080"}},
       "https://svc.example/v1",
       "the proxy 10.0.0.2:8080 (HTTPS_PROXY)"},
      // NO_PROXY: a domain with its sub-domains, an address, an address range, "*".
      {{{"HTTPS_PROXY", "http://10.0.0.2:8080"}, {"NO_PROXY", "other.example, .svc.example"}},
       "https://api.svc.example/v1",
       std::nullopt},
      {{{"HTTPS_PROXY", "http://10.0.0.2:8080"}, {"NO_PROXY", "c.example,127.0.0.1"}},
       "https://127.0.0.1:9/v1",
       std::nullopt},
      {{{"HTTPS_PROXY", "http://10.0.0.2:8080"}, {"NO_PROXY", "127.0.0.0/8"}}, "https://127.9.9.9/v1", std::nullopt},
      {{{"HTTPS_PROXY", "http://10.0.0.2:8080"}, {"NO_PROXY", "*"}}, "https://svc.example/v1", std::nullopt},
      {{{"HTTPS_PROXY", "http://10.0.0.2:8080"}, {"NO_PROXY", "example"}},
       "https://svcexample/v1",
       "the proxy 10.0.0.2:8080 (HTTPS_PROXY)"},
      {{{"HTTPS_PROXY", "http://10.0.0.2:8080"}, {"NO_PROXY", "127.0.0.0/24"}},
       "https://127.0.1.1/v1",
       "the proxy 10.0.0.2:8080 (HTTPS_PROXY)"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    clear_proxy_variables(env);
    for (const auto& [name, value] : c.env) env.set(name, value);
    const std::optional<EnvProxy> p = env_proxy_for(c.url);
    SCOPED_TRACE(c.url + " " + json(c.env).dump());
    ASSERT_EQ(p.has_value(), c.label.has_value());
    if (!p) continue;
    EXPECT_EQ(p->label(), *c.label);
    EXPECT_EQ(p->has_credentials, c.credentials);
  }
}

// ---- the client itself ----

struct ProxyClient : ::testing::Test {
  test::MakerService maker;
  test::ScopedEnv env;
  void SetUp() override {
    clear_proxy_variables(env);
    maker.route("GET", "/v1/manifest", test::MakerReply::json("{}"));
    maker.start();
  }
  HttpRequest get(const std::string& path) const {
    HttpRequest r;
    r.url = maker.url(path);
    return r;
  }
  HttpClientError failure(const HttpClient& client, const std::string& path) {
    try {
      client.send(get(path));
    } catch (const HttpClientError& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    return HttpClientError("");
  }
};

// Through an open tunnel the service answers; when the service then drops the connection before its
// answer, that is not taken for a broken answer (the proxy's "200 Connection established" is no head of
// the service's), and no proxy is blamed.
TEST_F(ProxyClient, WhatComesThroughTheTunnelIsTheServicesAndOnlyThat) {
  test::TestProxy proxy(test::ProxyMode::Tunnel);
  env.set("HTTPS_PROXY", proxy.url());
  auto client = test::test_http_client();
  EXPECT_EQ(client->send(get("/v1/manifest")).status, 200);
  ASSERT_EQ(proxy.connects().size(), 1u);
  EXPECT_EQ(proxy.connects()[0], "127.0.0.1:" + std::to_string(maker.port()));

  test::MakerReply silent;
  silent.never_answer = true;
  maker.route("GET", "/v1/silent", silent);
  // A client of its own: a connection kept from the first request could die under the service's stop
  // and be tried again on a new one, whose handshake then fails instead.
  auto fresh = test::test_http_client();
  auto pending = std::async(std::launch::async, [&] { return failure(*fresh, "/v1/silent"); });
  ASSERT_TRUE(maker.wait_for_requests(2, std::chrono::seconds(30)));
  maker.stop();
  const HttpClientError e = pending.get();
  EXPECT_TRUE(e.text().starts_with("error sending request: ")) << e.text();
  EXPECT_FALSE(contains(e.text(), "proxy")) << e.text();
}

// A user name and password in the variable, percent-encoded, reach the proxy decoded; a proxy that does
// not accept them is named without them.
TEST_F(ProxyClient, CredentialsReachTheProxyDecodedAndNeverTheText) {
  test::TestProxy proxy(test::ProxyMode::Refuses);
  env.set("HTTPS_PROXY", proxy.url("us%40er:p%3Aw%2F%25"));
  auto client = test::test_http_client();
  const HttpClientError e = failure(*client, "/v1/manifest");
  EXPECT_EQ(e.text(), "the proxy " + proxy.address() +
                          " (HTTPS_PROXY) does not accept the user name and password it was given (407) for url (" +
                          maker.url("/v1/manifest") + ")");
  EXPECT_TRUE(e.has_cause(HttpCauseKind::ProxyRefused));
  EXPECT_EQ(app_error_from_http(e).kind(), ErrorKind::NetworkHttp);
  ASSERT_EQ(proxy.authorizations().size(), 1u);
  EXPECT_EQ(proxy.authorizations()[0], "Basic " + base64_encode("us@er:p:w/%"));
  EXPECT_EQ(maker.request_count(), 0u);
}

// A refusal that will not change by itself ends a download at its first attempt; one that may (the proxy
// could not reach the service) is tried again as any failed exchange is.
TEST_F(ProxyClient, OnlyARefusalThatMayChangeIsTriedAgain) {
  struct Case {
    int status;
    bool lasting;
  };
  for (const Case c : {Case{407, true}, Case{403, true}, Case{502, false}, Case{429, false}}) {
    SCOPED_TRACE(c.status);
    test::TestProxy proxy(test::ProxyMode::Refuses, c.status);
    test::ScopedEnv via("HTTPS_PROXY", proxy.url());
    auto client = test::test_http_client();
    const HttpClientError e = failure(*client, "/v1/manifest");
    EXPECT_EQ(e.has_cause(HttpCauseKind::ProxyRefused), c.lasting);
    EXPECT_EQ(app_error_from_http(e).kind(), ErrorKind::NetworkHttp);
    if (c.status != 407) {
      EXPECT_TRUE(e.text().starts_with("the proxy " + proxy.address() +
                                       " (HTTPS_PROXY) refused to open the way to the "
                                       "service (" +
                                       std::to_string(c.status) + ")"))
          << e.text();
    }
    test::TempDir dir;
    DownloadSpec spec;
    spec.url = maker.url("/v1/manifest");
    spec.partial = dir / "file.part";
    spec.retry_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    spec.wait = [](std::chrono::milliseconds) {};
    EXPECT_THROW(download_file(*client, spec), AppError);
    EXPECT_EQ(proxy.connects().size(), c.lasting ? 2u : 4u);  // the request above, then the download's
  }
  EXPECT_EQ(maker.request_count(), 0u);
}

// ---- every road, through the command path ----

// The codes a road replies for a proxy that asks for a password, one that cannot be reached, and one that
// never answers.
struct Codes {
  const char* asks;
  const char* unreachable;
  const char* silent;
};

struct Road {
  const char* name;
  const char* command;
  json args;
  Codes codes;
  // A road that falls back to what the catalogue holds replies with that: the failure shows in the log,
  // in the line that begins so.
  const char* fallback_line = nullptr;
  // A download's attempt lines ("[ZRV] <name> attempt N failed") and how many attempts it makes.
  const char* attempt_line = nullptr;
  int attempts = 1;
};

struct ProxyRoads : ::testing::Test {
  test::TerminalMachine m;
  test::MakerService maker;
  std::unique_ptr<test::DemoService> demo;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::string tid;
  std::vector<std::chrono::milliseconds> waits;
  DownloadWaitFn old_wait;
  test::ScopedEnv env;
  // The connection time of the client, short so that a silent proxy is quick to show.
  static constexpr std::chrono::milliseconds kConnectTime{1000};

  void SetUp() override {
    clear_proxy_variables(env);
    env.set("LOCALAPPDATA", (m / "AppData/Local").string());
    // One data folder for everything: the catalogue's cache where the setup program is looked up.
    fs::create_directories(data_root_dir());
    m.state_->settings_path = data_root_dir() / "settings.json";
    maker.start();
    demo = std::make_unique<test::DemoService>(maker);
    const fs::path install = m.make_install("apps/MT4", true, false);
    const fs::path dir = m.make_data(m / "AppData/Roaming/MetaQuotes/Terminal/ABCDEF", "MQL4");
    Settings s;
    s.custom_terminal_paths = {install.string()};
    s.terminal_data_dir_overrides = {{install.string(), dir.string()}};
    s.advanced.manifest_endpoint = demo->endpoint();
    s.telemetry_enabled = true;
    m.set_settings(s);
    m.state_->events = events;
    m.state_->signing_public_key = test::test_signing_public_key_b64();
    m.state_->modules.set(std::make_shared<TelemetryQueue>());
    auto list = json::parse(m.call("zrv_list_terminals").json);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    tid = list[0]["id"];
    // The catalogue is cached while the way is direct, with the client's own connection time (a loaded
    // machine under the sanitizers may take more than the short one to shake hands): the package and the
    // setup program are found in it.
    m.state_->http_client = test::test_http_client();
    ASSERT_TRUE(m.call("zrv_get_manifest", {{"forceRefresh", true}}).ok);
    HttpClient::Options options;
    options.connect_timeout = kConnectTime;
    m.state_->http_client = test::test_http_client(options);
    old_wait = set_download_retry_wait([this](std::chrono::milliseconds ms) { waits.push_back(ms); });
  }
  void TearDown() override { set_download_retry_wait(old_wait); }

  std::vector<Road> roads() const {
    const std::string item(test::kDemoPendingItem);
    const Codes http = {"NETWORK.HTTP", "NETWORK.HTTP", "NETWORK.HTTP"};
    const Codes classified = {"NETWORK.HTTP", "NETWORK.OFFLINE", "NETWORK.TIMEOUT"};
    const Codes package = {"STORE.PACKAGE_DOWNLOAD_FAILED", "STORE.PACKAGE_DOWNLOAD_FAILED",
                           "STORE.PACKAGE_DOWNLOAD_FAILED"};
    const Codes setup = {"INSTALLER.DOWNLOAD_FAILED", "INSTALLER.DOWNLOAD_FAILED", "INSTALLER.DOWNLOAD_FAILED"};
    const json login = {{"username", test::kDemoUsername}, {"password", test::kDemoPassword}};
    return {
        {"catalogue",
         "zrv_get_manifest",
         {{"forceRefresh", true}},
         http,
         "[ZRV] manifest fetch failed, fallback to cache: "},
        {"item details", "zrv_get_indicator_detail", {{"indicatorId", item}}, http, "fallback to manifest summary: "},
        {"package",
         "zrv_install_indicator",
         {{"indicatorId", item}, {"targetTerminalId", tid}},
         package,
         nullptr,
         "[ZRV] download attempt",
         4},
        {"terminal setup program",
         "zrv_install_metaquotes_terminal",
         {{"platform", "MT4"}},
         setup,
         nullptr,
         "[ZRV] installer download attempt",
         3},
        {"self-update check", "zrv_check_self_update", json::object(), classified},
        {"self-update download", "zrv_download_self_update", json::object(), classified},
        {"sign-in", "zrv_sso_login", login, http},
    };
  }

  // Runs one road with the proxy in place; returns the text the trader meets (the reply's, or the log's
  // fallback line) after checking the code.
  std::string run(const Road& road, const char* code, test::LogCapture& log) {
    const test::CallResult r = m.call(road.command, road.args);
    if (road.fallback_line) {
      EXPECT_TRUE(r.ok) << r.json.substr(0, 200);
      const std::string marker = road.fallback_line;
      const std::string text = log.text();
      const auto at = text.find(marker);
      EXPECT_NE(at, std::string::npos) << text;
      if (at == std::string::npos) return {};
      const std::string line = text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
      EXPECT_TRUE(line.starts_with(std::string(code) + ": ")) << line;
      return line;
    }
    EXPECT_FALSE(r.ok) << r.json;
    const json e = json::parse(r.json, nullptr, false);
    EXPECT_EQ(e.value("code", ""), code) << r.json;
    return e.value("message", r.json);
  }
};

// A proxy that asks for a user name and password is named with what it asked, on every road, with the
// road's own code; nothing reaches the service, and a download does not ask the proxy again.
TEST_F(ProxyRoads, AProxyAskingForAPasswordIsNamedAndNotAskedAgain) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    test::TestProxy proxy(test::ProxyMode::Refuses);
    test::ScopedEnv via("HTTPS_PROXY", proxy.url());
    test::LogCapture log;
    maker.clear_requests();
    waits.clear();
    const std::string text = run(road, road.codes.asks, log);
    EXPECT_TRUE(
        contains(text, "the proxy " + proxy.address() + " (HTTPS_PROXY) asks for a user name and password (407)"))
        << text;
    EXPECT_FALSE(contains(text, "error reading response body")) << text;
    EXPECT_EQ(maker.request_count(), 0u);
    if (road.attempt_line) {
      EXPECT_EQ(count_of(log.text(), road.attempt_line), 1u) << log.text();
    }
    EXPECT_TRUE(waits.empty());
  }
}

// A proxy's user name and password, percent-encoded in the variable, appear nowhere: not in a reply, not
// in the log, not in a file of the data folder.
TEST_F(ProxyRoads, TheProxysPasswordStaysOutOfRepliesLogAndFiles) {
  test::TestProxy proxy(test::ProxyMode::Refuses);
  test::ScopedEnv via("HTTPS_PROXY", proxy.url("tr%40der:s3cr%3At%2F%25"));
  test::LogCapture log;
  std::string replies;
  for (const Road& road : roads()) replies += m.call(road.command, road.args).json;
  EXPECT_TRUE(contains(replies, "(HTTPS_PROXY) does not accept the user name and password it was given (407)"));
  std::string files;
  for (const auto& e : fs::recursive_directory_iterator(m.root())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files += std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const char* secret : {"tr%40der", "tr@der", "s3cr%3At", "s3cr:t"}) {
    EXPECT_FALSE(contains(replies, secret)) << secret;
    EXPECT_FALSE(log.contains(secret)) << secret;
    EXPECT_FALSE(contains(files, secret)) << secret;
  }
}

// A proxy that cannot be reached is named, with its variable, in every failure on the way to it; the
// downloads try again as they do for any connection that failed.
TEST_F(ProxyRoads, AProxyThatCannotBeReachedIsNamed) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    test::ClosedPort closed;
    test::ScopedEnv via("ALL_PROXY", "http://127.0.0.1:" + std::to_string(closed.port()));
    test::LogCapture log;
    maker.clear_requests();
    const std::string text = run(road, road.codes.unreachable, log);
    EXPECT_TRUE(contains(
        text, "error trying to connect to the proxy 127.0.0.1:" + std::to_string(closed.port()) + " (ALL_PROXY): "))
        << text;
    EXPECT_EQ(maker.request_count(), 0u);
    if (road.attempt_line) {
      EXPECT_EQ(count_of(log.text(), road.attempt_line), static_cast<std::size_t>(road.attempts)) << log.text();
    }
  }
}

// A proxy that takes the connection and never answers costs each attempt the connection time, as a
// server that cannot be reached does, not the whole request's minute; the downloads make their attempts
// and give up.
TEST_F(ProxyRoads, ASilentProxyCostsEachAttemptTheConnectionTime) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    test::TestProxy proxy(test::ProxyMode::Silent);
    test::ScopedEnv via("HTTPS_PROXY", proxy.url());
    test::LogCapture log;
    maker.clear_requests();
    const auto started = Clock::now();
    const std::string text = run(road, road.codes.silent, log);
    const auto took = Clock::now() - started;
    EXPECT_TRUE(contains(text, "operation timed out waiting for the proxy " + proxy.address() + " (HTTPS_PROXY): "))
        << text;
    EXPECT_EQ(maker.request_count(), 0u);
    if (road.attempt_line) {
      EXPECT_EQ(count_of(log.text(), road.attempt_line), static_cast<std::size_t>(road.attempts)) << log.text();
    }
    // Far below one whole-request limit (60 s) even for the four attempts of a package, with the
    // setup program's real waits of 1 s and 2 s.
    EXPECT_LT(took, std::chrono::seconds(40));
  }
}

// The telemetry upload, which no command starts, names the proxy in its warning.
TEST_F(ProxyRoads, TheTelemetryUploadNamesTheProxy) {
  test::TestProxy proxy(test::ProxyMode::Refuses);
  test::ScopedEnv via("HTTPS_PROXY", proxy.url());
  TelemetryLoopConfig config;
  config.settings = m.state_->shared_settings;
  config.device_id = "zrv-00112233aabbccdd";
  config.app_version = "1.0.6";
  config.queue = m.state_->modules.get<TelemetryQueue>();
  config.http = m.state_->http_client;
  queue_telemetry_event(*config.queue, "app_start", json::object());
  test::LogCapture log;
  EXPECT_EQ(telemetry_flush_cycle(config), TelemetryCycle::Failed);
  EXPECT_TRUE(log.contains("[ZRV] telemetry flush failed: NETWORK.HTTP: the proxy " + proxy.address() +
                           " (HTTPS_PROXY) asks for a user name and password (407)"))
      << log.text();
  EXPECT_EQ(demo->telemetry_events(), 0u);
}

}  // namespace
