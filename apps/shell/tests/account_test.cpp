// The account commands and the credential store against the local maker service.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "build_config.hpp"
#include "error/app_error.hpp"
#include "lib/dispatcher.hpp"
#include "core/log.hpp"
#include "lib/setup.hpp"
#include "core/task_runtime.hpp"
#include "platform/platform.hpp"
#include "util/crypto.hpp"
#include "sso/credential_store.hpp"
#include "sso/device_id.hpp"
#include "sso/session_state.hpp"
#include "sso/time_stamp.hpp"
#include "support/app_state_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_platform.hpp"
#include "support/maker_account_routes.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace zrv;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// This user's sealing: the portable key in `key_dir`; Windows seals with DPAPI for the signed-in user.
std::shared_ptr<platform::DataProtection> user_protection(const std::filesystem::path& key_dir) {
#ifdef _WIN32
  return platform::make_default_platform()->data_protection;
#else
  return platform::make_user_key_protection(key_dir);
#endif
}

#ifdef _WIN32
// Another user's DPAPI cannot be had in a test: a protection that opens nothing sealed elsewhere
// stands in for it.
class AnotherUsersProtection : public platform::DataProtection {
 public:
  // The mark in front is what unprotect goes by: "abc" is sealed as "other:abc", and anything
  // without the mark, such as a real DPAPI blob, yields nothing.
  std::optional<std::string> protect(std::string_view plaintext) override { return "other:" + std::string(plaintext); }
  std::optional<std::string> unprotect(std::string_view sealed) override {
    if (!sealed.starts_with("other:")) return std::nullopt;
    return std::string(sealed.substr(6));
  }
};
#endif

// A back end wired to the local maker service, with its data and keys in two temporary folders and
// its log kept in memory. Tests run commands through call(), then look at four places: the reply,
// the requests the maker received, the session in memory or on disk, and the log. A restart is
// played by a second state from fresh_state() followed by preload_session().
class Account : public ::testing::Test {
 protected:
  // The maker is started and the platform filled in before fresh_state(), which takes its endpoint
  // and platform from them.
  void SetUp() override {
    reset_logging();
    // The sink writes straight into log_, which is why TearDown resets logging while that stream
    // still exists.
    init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    maker_.start();
    fp_.data_protection = user_protection(keys_ / "me");
    fp_.machine->guid = "machine-guid-1";
    // This name comes back as deviceName in the sign-in request.
    fp_.env->set("COMPUTERNAME", "DESK-1");
    fp_.env->set("USERNAME", "bob");
    state_ = fresh_state();
  }
  void TearDown() override { reset_logging(); }

  // Another back end on the same data folder, maker and platform. Its session is empty until a
  // sign-in or preload_session() fills it, even when credentials.json is already there, so a test
  // can tell what was read from disk from what was still in memory.
  std::shared_ptr<AppState> fresh_state() {
    Settings s = default_settings();
    s.advanced.manifest_endpoint = account_.manifest_endpoint();
    auto st = test::make_app_state(data_.path(), s);
    st->http_client = test::test_http_client();
    st->platform = fp_.platform();
    return st;
  }

  // Waits for the reply. The dispatcher is built anew from state_ each time, so a test that puts
  // another state there has its next calls, login() included, act on that one.
  test::CallResult call(const std::string& name, json args = json::object()) {
    Dispatcher d(state_);
    return test::call_and_wait(d, name, std::move(args));
  }
  // "OK" for a success, else the error's code. A failure that is no JSON object is handed back
  // whole, so that the failed comparison shows it.
  static std::string code_of(const test::CallResult& r) {
    if (r.ok) return "OK";
    auto j = json::parse(r.json, nullptr, false);
    return j.is_object() ? j.value("code", "?") : r.json;
  }
  test::CallResult login() { return call("zrv_sso_login", {{"username", "trader"}, {"password", "pa55word"}}); }
  std::filesystem::path creds_file() const { return data_.path() / "credentials.json"; }
  std::string log() const { return log_.str(); }
  // Puts a session in place as if signed in, its token expiring `seconds` from now.
  void signed_in_expiring_in(std::int64_t seconds) {
    ASSERT_TRUE(login().ok);
    // Only the expiry is altered, so the tokens stay those the maker issued and a renewal with
    // them can succeed.
    Credentials c = current_credentials(*state_);
    c.expires_at = format_time_stamp(now_utc() + std::chrono::seconds(seconds));
    save_credentials(*state_, c);
    // The sign-in's own request is dropped, so that tests count only what follows.
    maker_.clear_requests();
  }

  // Declared first and so destroyed last of these members, as the log sink refers to it.
  std::ostringstream log_;
  test::TempDir data_;
  test::TempDir keys_;
  test::MakerService maker_;
  // Built on maker_, so it has to stay below it.
  test::MakerAccount account_{maker_};
  test::FakePlatform fp_;
  std::shared_ptr<AppState> state_;

  // The addresses handed to the browser, in order: Windows starts rundll32's URL handler with the
  // address as its last argument, POSIX asks the opener.
  std::vector<std::string> browser_addresses() const {
#ifdef _WIN32
    std::vector<std::string> out;
    for (const auto& s : fp_.processes->started()) {
      // Compared in lower case, since Windows file names ignore case and the path may be spelled
      // either way.
      EXPECT_EQ(text::ascii_lower(text::path_text(s.program.filename())), "rundll32.exe");
      EXPECT_EQ(s.arguments.size(), 2u);
      if (!s.arguments.empty()) out.push_back(s.arguments.back());
    }
    return out;
#else
    return fp_.opener->opened();
#endif
  }
  // Makes the next starts of a browser fail with `ec`, by whichever of the two ways this system
  // uses.
  void fail_browser_start(std::error_code ec) {
#ifdef _WIN32
    fp_.processes->start_error = ec;
#else
    fp_.opener->error = ec;
#endif
  }
};

// Follows one sign-in through all it touches: the reply to the page, the request sent, the session
// in memory, the file and the log.
TEST_F(Account, SignInSendsTheDeviceAndStoresTheSessionSealed) {
  auto r = login();
  ASSERT_TRUE(r.ok) << r.json;
  auto reply = json::parse(r.json);
  EXPECT_EQ(reply["user"]["id"], 42);
  // The maker's user has no such date, and the reply leaves the key out rather than sending null.
  EXPECT_FALSE(reply["user"].contains("vipExpiresAt"));
  EXPECT_EQ(reply["expiresIn"], 3600);
  // rfind from position 0 that returns 0 means "starts with". Comparing the raw text pins the
  // order of the keys, which parsed JSON would hide.
  EXPECT_EQ(r.json.rfind(R"({"user":{"id":42,"username":"trader")", 0), 0u);

  auto sent = maker_.requests_to(account_.path("/sso/login"));
  ASSERT_EQ(sent.size(), 1u);
  std::string dev = device_id(*state_->platform);
  // Compared byte for byte, so a changed key order, a blank or an extra field fails here.
  EXPECT_EQ(sent[0].body, R"({"username":"trader","password":"pa55word","deviceId":")" + dev +
                              R"(","deviceName":"DESK-1","appVersion":"1.0.6"})");
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].headers.contains("Authorization"));

  Credentials c = current_credentials(*state_);
  EXPECT_EQ(c.jwt, "jwt-1");
  EXPECT_EQ(c.refresh_token, "rt-1");
  EXPECT_EQ(c.user_id, 42u);
  EXPECT_EQ(c.device_id, dev);
  EXPECT_FALSE(token_needs_refresh(c.expires_at));
  ASSERT_TRUE(c.last_user);
  EXPECT_EQ(c.last_user->roles, (std::vector<std::string>{"customer", "vip"}));

  // On disk: the wrapper, and no token, password or profile in the clear.
  std::string file = test::read_file(creds_file());
  // The protection is named the same on every system, also where the portable key did the sealing;
  // the reader checks this name, so it is part of the file format.
  EXPECT_EQ(
      file.rfind("{\n  \"version\": 2,\n  \"protectedWith\": \"windows-dpapi-current-user\",\n  \"payload\": \"", 0),
      0u);
  // "machine" is the start of the machine GUID set in SetUp, which must not show in the file
  // either.
  for (auto secret : {"jwt-1", "rt-1", "trader", "pa55word", "machine"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  // Base64 alone would hide the token from the search above, so the payload is decoded and
  // searched again.
  auto payload = base64_decode(json::parse(file)["payload"].get<std::string>());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->find("jwt-1"), std::string::npos);
  EXPECT_EQ(log().find("pa55word"), std::string::npos);
}

TEST_F(Account, StoredSessionIsReadableByTheUserOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits: on Windows the profile folder's access list keeps the file private";
#else
  ASSERT_TRUE(login().ok);
  // Kept so that the same record can be saved a second time over the file once its mode has been
  // widened.
  const Credentials c = current_credentials(*state_);
  // Readable by the user only, also when it replaces a file that others could read.
  auto mode = [&] {
    // Only the nine permission bits are compared; st_mode also carries the file type.
    struct stat st {};
    EXPECT_EQ(::stat(creds_file().c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(), 0600u);
  ::chmod(creds_file().c_str(), 0644);
  // A save that merely wrote into the existing file would leave it at 0644.
  save_credentials(*state_, c);
  EXPECT_EQ(mode(), 0600u);
#endif
}

// Each failure has to leave both copies of the earlier session alone: the file byte for byte, and
// the one in memory. The first sign-in is there to give them something to lose.
TEST_F(Account, SignInFailuresStoreNothing) {
  ASSERT_TRUE(login().ok);
  std::string before = test::read_file(creds_file());

  EXPECT_EQ(code_of(call("zrv_sso_login", {{"username", "trader"}, {"password", "wrong"}})), "AUTH.WRONG_PASSWORD");
  // Neither status says anything about the password, so both are reported as a failed request with
  // the status in the message.
  for (int status : {404, 500}) {
    account_.fail_next("/sso/login", test::MakerReply::text("oops", status));
    auto r = login();
    EXPECT_EQ(code_of(r), "NETWORK.HTTP");
    EXPECT_EQ(json::parse(r.json)["message"], "NETWORK.HTTP: HTTP " + std::to_string(status));
  }
  // The tokens alone are not enough: a success without a user is refused before anything is
  // stored.
  account_.fail_next("/sso/login", test::MakerReply::json(R"({"jwt":"x","refreshToken":"y","expiresIn":1})"));
  EXPECT_EQ(code_of(login()), "NETWORK.HTTP");  // no user
  EXPECT_EQ(test::read_file(creds_file()), before);
  EXPECT_EQ(current_credentials(*state_).jwt, "jwt-1");

  // Offline: NetworkHttp, not NetworkOffline.
  test::ClosedPort closed;
  // Moves the endpoint to a port where nothing listens, so the connection itself fails.
  save_settings(*state_, [&](Settings& s) { s.advanced.manifest_endpoint = closed.url("/v1/manifest"); });
  EXPECT_EQ(code_of(login()), "NETWORK.HTTP");
  EXPECT_EQ(current_credentials(*state_).jwt, "jwt-1");
}

// A refusal counts by its status alone, however large its page: reading stops at the reply's limit.
TEST_F(Account, ALargeRefusalIsStillAWrongPassword) {
  // 5u << 20 is 5242880 bytes, past the limit of 4194304 that the second half of this test names.
  // The page is cut short, yet the 401 still decides the answer.
  account_.fail_next("/sso/login", test::MakerReply::text("<html>" + std::string(5u << 20, ' ') + "</html>", 401));
  auto r = login();
  EXPECT_EQ(code_of(r), "AUTH.WRONG_PASSWORD") << r.json.substr(0, 300);
  // A success past the limit is still refused: its body is what counts there.
  account_.fail_next("/sso/login", test::MakerReply::json("{\"jwt\":\"" + std::string(5u << 20, 'j') + "\"}"));
  r = login();
  EXPECT_EQ(code_of(r), "NETWORK.HTTP");
  // The excerpt in these failure messages keeps a reply of several megabytes out of the test
  // output.
  EXPECT_NE(r.json.find("response body larger than 4194304 bytes"), std::string::npos) << r.json.substr(0, 300);
}

// A missing lifetime counts as 0 seconds. The expiry is still written as a real time stamp, not
// left blank, and that stamp is already due, so the next command that checks it renews the token
// first.
TEST_F(Account, SignInWithoutLifetimeIsDueAtOnce) {
  account_.set_expires_in(std::nullopt);
  auto r = login();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(json::parse(r.json)["expiresIn"], 0);
  Credentials c = current_credentials(*state_);
  EXPECT_TRUE(token_needs_refresh(c.expires_at));
  EXPECT_FALSE(c.expires_at.empty());
}

// With 60 seconds left the token counts as due, so both calls want to renew it. One must do so and
// the other wait for and use its result; a second renewal would send rt-1 again after the maker
// had replaced it with rt-2.
TEST_F(Account, TokenNearExpiryIsRenewedOnceForTwoConcurrentCalls) {
  signed_in_expiring_in(60);
  std::promise<void> go;
  // Shared, because both threads wait on the one signal.
  auto started = go.get_future().share();
  auto run = [&](std::string name) {
    // launch::async gives each call its own thread; a deferred one would run inside get(), one
    // after the other, and never compete. The name and the future are captured by value, as run()
    // has returned by the time they are used.
    return std::async(std::launch::async, [this, name, started] {
      started.wait();
      return call(name);
    });
  };
  auto a = run("zrv_sso_get_me");
  auto b = run("zrv_sso_get_orders");
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_TRUE(ra.ok) << ra.json;
  EXPECT_TRUE(rb.ok) << rb.json;
  auto refreshes = maker_.requests_to(account_.path("/sso/refresh"));
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"rt-1","deviceId":")" + device_id(*state_->platform) + "\"}");
  EXPECT_FALSE(refreshes[0].headers.contains("Authorization"));
  // Neither command may have gone out with the old token, whichever of them did the renewing.
  for (const auto& r : maker_.requests())
    if (r.path != account_.path("/sso/refresh")) {
      EXPECT_EQ(r.headers.get("Authorization"), "Bearer jwt-2") << r.path;
    }
  Credentials c = current_credentials(*state_);
  EXPECT_EQ(c.refresh_token, "rt-2");
  EXPECT_FALSE(token_needs_refresh(c.expires_at));

  // A fresh start reads the renewed session back.
  auto again = fresh_state();
  // Read from disk by a state that never signed in, so the renewed tokens must have been saved,
  // not just kept in memory.
  preload_session(again->modules.get<SessionState>(), data_.path(), again->platform);
  EXPECT_EQ(current_credentials(*again), c);
}

// Covers a refused renewal, another error status, an answer with missing fields and one with a
// negative lifetime. After each the old session stands unchanged, so the next round finds the
// token due again and makes a new attempt.
TEST_F(Account, RenewalFailuresKeepTheSession) {
  signed_in_expiring_in(60);
  Credentials before = current_credentials(*state_);
  struct Case {
    test::MakerReply reply;
    std::string message;
  } cases[] = {
      {test::MakerReply::status_only(401), "AUTH.TOKEN_EXPIRED"},
      {test::MakerReply::status_only(403), "NETWORK.HTTP: HTTP 403"},
      {test::MakerReply::json(R"({"jwt":"a"})"), "NETWORK.HTTP"},
      {test::MakerReply::json(R"({"jwt":"a","refreshToken":"b","expiresIn":-1})"), "NETWORK.HTTP"},
  };
  for (auto& c : cases) {
    account_.fail_next("/sso/refresh", c.reply);
    auto r = call("zrv_sso_get_me");
    ASSERT_FALSE(r.ok);
    // Compared as a beginning, as details may follow the code.
    EXPECT_EQ(json::parse(r.json)["message"].get<std::string>().rfind(c.message, 0), 0u) << r.json;
    EXPECT_EQ(current_credentials(*state_), before);
  }
  // A failed renewal ends the command, although the old token had a little time left: no profile
  // request was sent with it.
  EXPECT_TRUE(maker_.requests_to(account_.path("/me")).empty());
}

// The command renews whenever it is called, here with a token that is not yet due, and replies
// with the seconds left.
TEST_F(Account, RefreshCommandRenewsAndRepliesTheSeconds) {
  EXPECT_EQ(code_of(call("zrv_sso_refresh")), "AUTH.UNAUTHORIZED");  // signed out: nothing sent
  EXPECT_EQ(maker_.request_count(), 0u);
  ASSERT_TRUE(login().ok);
  account_.set_expires_in(120);
  auto r = call("zrv_sso_refresh");
  ASSERT_TRUE(r.ok) << r.json;
  // The reply is a bare JSON number. It is worked out against the clock, so it may be a little
  // under the 120 granted; hence the range.
  int seconds = std::stoi(r.json);
  EXPECT_TRUE(seconds > 60 && seconds <= 120) << r.json;
  EXPECT_EQ(current_credentials(*state_).jwt, "jwt-2");

  // No lifetime in the answer: the old expiry stays.
  account_.set_expires_in(std::nullopt);
  // Taken before the second renewal. Its tokens change (jwt-3 below) while the expiry has to stay,
  // letter for letter.
  std::string old_expiry = current_credentials(*state_).expires_at;
  ASSERT_TRUE(call("zrv_sso_refresh").ok);
  EXPECT_EQ(current_credentials(*state_).expires_at, old_expiry);
  EXPECT_EQ(current_credentials(*state_).jwt, "jwt-3");
}

// Here the stored expiry still looks good and only the maker knows that the token is void. The
// command learns it from a 401, renews once and sends the profile request again with the new
// token.
TEST_F(Account, ProfileRejectedTokenIsRenewedAndRetriedExactlyOnce) {
  ASSERT_TRUE(login().ok);
  account_.set_user_json(R"({"id":43,"username":"trader","email":"new@example.com"})");
  // The maker now rejects the tokens it has issued so far, while the expiry stored here stays as
  // it was.
  account_.expire_access_tokens();
  maker_.clear_requests();
  auto r = call("zrv_sso_get_me");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json)["email"], "new@example.com");
  EXPECT_EQ(maker_.requests_to(account_.path("/sso/refresh")).size(), 1u);
  auto me = maker_.requests_to(account_.path("/me"));
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(me[0].headers.get("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(me[1].headers.get("Authorization"), "Bearer jwt-2");
  Credentials c = current_credentials(*state_);
  // The answer is stored as well as returned: the user changes from 42 to 43, and the profile with
  // it.
  EXPECT_EQ(c.user_id, 43u);
  EXPECT_EQ(c.last_user->email, "new@example.com");

  // Rejected again after the renewal: AuthTokenExpired, no third try.
  maker_.clear_requests();
  // Two failures in a row, so the repeated request is refused like the first. Two profile requests
  // and one renewal show that the command stops there instead of looping.
  account_.fail_next("/me", test::MakerReply::status_only(401), 2);
  EXPECT_EQ(code_of(call("zrv_sso_get_me")), "AUTH.TOKEN_EXPIRED");
  EXPECT_EQ(maker_.requests_to(account_.path("/me")).size(), 2u);
  EXPECT_EQ(maker_.requests_to(account_.path("/sso/refresh")).size(), 1u);
}

// What decides is whether the body reads as a profile: one sent with status 500 is accepted and
// stored, while an HTML page with 404 is a failed request.
TEST_F(Account, ProfileReadsTheBodyWhateverTheStatus) {
  EXPECT_EQ(code_of(call("zrv_sso_get_me")), "AUTH.UNAUTHORIZED");  // signed out
  EXPECT_EQ(maker_.request_count(), 0u);
  ASSERT_TRUE(login().ok);
  account_.fail_next("/me", test::MakerReply::json(R"({"id":42,"username":"trader","email":"e500"})", 500));
  auto r = call("zrv_sso_get_me");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(current_credentials(*state_).last_user->email, "e500");
  account_.fail_next("/me", test::MakerReply::text("<html>Not found</html>", 404));
  EXPECT_EQ(code_of(call("zrv_sso_get_me")), "NETWORK.HTTP");
}

// Forces the order profile request, sign-out, profile answer. The command must notice that the
// session it started with is gone and not write the profile back, which would bring the signed-out
// user back to life.
TEST_F(Account, ProfileIsNotStoredOverASignOutInBetween) {
  ASSERT_TRUE(login().ok);
  std::promise<void> signed_out;
  account_.on_me([this, &signed_out] {
    // Takes the hook away first: another profile request would otherwise start a second sign-out,
    // and the promise can be fulfilled only once.
    account_.on_me({});
    // The user signs out while the profile request is open.
    std::thread([this, &signed_out] {
      // The sign-out runs on its own thread with its own dispatcher, as another window's command
      // would while the first is still waiting.
      Dispatcher d(state_);
      test::call_and_wait(d, "zrv_sso_logout", json::object());
      signed_out.set_value();
    }).detach();
    // Holds back the maker's answer until the sign-out is complete, so the outcome does not depend
    // on timing.
    signed_out.get_future().wait();
  });
  auto r = call("zrv_sso_get_me");
  EXPECT_TRUE(r.ok) << r.json;  // the logout revoked jwt-1 first: any answer is fine, but nothing is stored
  EXPECT_TRUE(current_credentials(*state_).signed_out());
  // The file is checked too: a late save would have created it anew.
  EXPECT_FALSE(std::filesystem::exists(creds_file()));
}

TEST_F(Account, OrdersInBothFormsAndNoRetry) {
  EXPECT_EQ(code_of(call("zrv_sso_get_orders")), "AUTH.UNAUTHORIZED");
  ASSERT_TRUE(login().ok);
  // An order comes either as an object with named fields or as an array of seven values in the
  // same order. Both are replied as objects; the unknown "note" is dropped, and the amount 12
  // becomes 12.0 because it is handled as a floating-point number.
  account_.set_orders_body(
      R"([{"orderId":"A1","productName":"EA","productCode":"ea-1","amount":12,"currency":"USD","status":"completed","createdAt":"2026-01-02","note":"x"},)"
      R"(["A2","Pack","p-2",9.99,"CNY","processing","2026-02-03"]])");
  auto r = call("zrv_sso_get_orders");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(
      r.json,
      R"([{"orderId":"A1","productName":"EA","productCode":"ea-1","amount":12.0,"currency":"USD","status":"completed","createdAt":"2026-01-02"},)"
      R"({"orderId":"A2","productName":"Pack","productCode":"p-2","amount":9.99,"currency":"CNY","status":"processing","createdAt":"2026-02-03"}])");

  // The first is an object where a list is expected; in the second the order lacks its currency.
  // One bad order fails the whole reply rather than being left out.
  for (auto bad :
       {R"({"orderId":"A1"})",
        R"([{"orderId":"A1","productName":"EA","productCode":"c","amount":1,"status":"s","createdAt":"d"}])"}) {
    account_.set_orders_body(bad);
    EXPECT_EQ(code_of(call("zrv_sso_get_orders")), "NETWORK.HTTP") << bad;
  }
  maker_.clear_requests();
  // Unlike the profile command, this one does not renew after a 401: it reports the expired token
  // at once, and no request to the refresh address follows.
  account_.fail_next("/me/orders", test::MakerReply::status_only(401));
  EXPECT_EQ(code_of(call("zrv_sso_get_orders")), "AUTH.TOKEN_EXPIRED");
  EXPECT_TRUE(maker_.requests_to(account_.path("/sso/refresh")).empty());
}

// The same closed port that a sign-in reports as NETWORK.HTTP is NETWORK.OFFLINE for these two
// commands. The token is fresh, so the failure comes from their own requests and not from a
// renewal.
TEST_F(Account, ProfileAndOrdersClassifyTransportFailures) {
  ASSERT_TRUE(login().ok);
  test::ClosedPort closed;
  save_settings(*state_, [&](Settings& s) { s.advanced.manifest_endpoint = closed.url("/v1/manifest"); });
  EXPECT_EQ(code_of(call("zrv_sso_get_me")), "NETWORK.OFFLINE");
  EXPECT_EQ(code_of(call("zrv_sso_get_orders")), "NETWORK.OFFLINE");
}

// Signing out has to work without a network: the maker cannot be told, which earns a WARN line,
// but the session goes from memory and disk all the same and the command succeeds.
TEST_F(Account, SignOutWhileTheServiceIsOffline) {
  ASSERT_TRUE(login().ok);
  test::ClosedPort closed;
  save_settings(*state_, [&](Settings& s) { s.advanced.manifest_endpoint = closed.url("/v1/manifest"); });
  auto r = call("zrv_sso_logout");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_NE(log().find("WARN"), std::string::npos);
  EXPECT_NE(log().find("[ZRV] remote logout failed, clearing local credentials anyway: NETWORK.HTTP: "),
            std::string::npos)
      << log();
  // The token was part of the request that failed, so the logged error must not carry it.
  EXPECT_EQ(log().find("jwt-1"), std::string::npos);
  EXPECT_TRUE(current_credentials(*state_).signed_out());
  EXPECT_FALSE(std::filesystem::exists(creds_file()));
}

TEST_F(Account, SignOutCases) {
  // Nobody signed in: no request, no log line.
  ASSERT_TRUE(call("zrv_sso_logout").ok);
  // Without a session there is no token to revoke, so the maker is not troubled.
  EXPECT_EQ(maker_.request_count(), 0u);
  EXPECT_EQ(log().find("WARN"), std::string::npos);

  // Answered 401: no log line; 500: one.
  ASSERT_TRUE(login().ok);
  // A 401 means the maker no longer accepts the token anyway, so it is not logged as a failure.
  account_.fail_next("/sso/logout", test::MakerReply::status_only(401));
  ASSERT_TRUE(call("zrv_sso_logout").ok);
  EXPECT_EQ(log().find("WARN"), std::string::npos);
  auto sent = maker_.requests_to(account_.path("/sso/logout"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer jwt-1");
  // The sign-out above cleared the session, and without a new one the next would send nothing.
  ASSERT_TRUE(login().ok);
  account_.fail_next("/sso/logout", test::MakerReply::status_only(500));
  ASSERT_TRUE(call("zrv_sso_logout").ok);
  EXPECT_NE(log().find("NETWORK.HTTP: HTTP 500"), std::string::npos);
  EXPECT_TRUE(current_credentials(*state_).signed_out());
}

TEST_F(Account, SignOutThatCannotRemoveTheFileLogsItAndSucceeds) {
  ASSERT_TRUE(login().ok);
  maker_.clear_requests();
  // The file has to go first, as no folder can be made under a name that is taken. The inner
  // folder matters: an empty one could simply be removed.
  std::filesystem::remove(creds_file());
  std::filesystem::create_directories(creds_file() / "inner");  // neither removable nor writable
  auto r = call("zrv_sso_logout");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  // The maker is told as usual; only the local clean-up fails.
  EXPECT_EQ(maker_.requests_to(account_.path("/sso/logout")).size(), 1u);
  EXPECT_TRUE(current_credentials(*state_).signed_out());
  // The session in memory is cleared whatever became of the file, so this process counts as signed
  // out.
  EXPECT_EQ(code_of(call("zrv_sso_get_me")), "AUTH.UNAUTHORIZED");
  // The level and the target are compared along with the text, so moving the message to another
  // log target fails here.
  EXPECT_NE(log().find(" WARN zarvio_shell_lib::commands::account: [ZRV] stored credentials left in place after "
                       "logout: SYSTEM.IO: "),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("jwt-1"), std::string::npos);
}

// Goes through setup_app rather than calling preload_session() directly, and so shows that
// start-up itself runs the preload.
TEST_F(Account, PreloadRestoresTheSessionAfterARestart) {
  ASSERT_TRUE(login().ok);
  Credentials stored = current_credentials(*state_);

  // A new back end on the same data folder, through the set-up hook.
  SetupHooks hooks;
  hooks.data_dir = data_.path();
  hooks.platform = fp_.platform();
  auto restarted = setup_app(std::move(hooks));
  // The preload may still be running when setup_app returns. It has to be waited for, with a limit
  // so that a hang fails the test, before the session is compared.
  ASSERT_TRUE(restarted->modules.get<SessionState>()->wait_preloaded(10s));
  EXPECT_EQ(current_credentials(*restarted), stored);
  // setup_app knows nothing of the test's maker, so the client and the endpoint are put in
  // afterwards and before the first request.
  restarted->http_client = test::test_http_client();
  save_settings(*restarted, [&](Settings& s) { s.advanced.manifest_endpoint = account_.manifest_endpoint(); });
  Dispatcher d(restarted);
  auto r = test::call_and_wait(d, "zrv_sso_get_me", json::object());
  EXPECT_TRUE(r.ok) << r.json;
  // Neither the preload nor the profile call had anything to complain of.
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

TEST_F(Account, PreloadNeverUndoesASignInThatCameFirst) {
  ASSERT_TRUE(login().ok);  // jwt-1 on disk
  auto again = fresh_state();
  // login() works on state_, so the new state takes its place before the second sign-in.
  state_ = again;
  ASSERT_TRUE(login().ok);  // jwt-2, before the preload of this state ran
  preload_session(again->modules.get<SessionState>(), data_.path(), again->platform);
  EXPECT_EQ(current_credentials(*again).jwt, "jwt-2");
}

struct BadFile {
  // Becomes part of the test's name, so it must be unique in the list and made of letters, digits
  // or underscores.
  std::string name;
  std::string content;  // "<dir>": a folder named credentials.json
  std::string log;      // expected WARN text, "" for none
};

// The account fixture with one BadFile for each run, so each case starts with its own empty
// folders.
class AccountPreload : public Account, public ::testing::WithParamInterface<BadFile> {};

// Preloading must cope with whatever lies under the file's name. The user ends up signed out in
// every case; the cases differ in whether a WARN line is due.
TEST_P(AccountPreload, UnusableFilesLeaveTheUserSignedOut) {
  const auto& p = GetParam();
  if (p.content == "<dir>") std::filesystem::create_directories(creds_file());
  else test::write_file(creds_file(), p.content);
  auto fresh = fresh_state();
  preload_session(fresh->modules.get<SessionState>(), data_.path(), fresh->platform);
  EXPECT_TRUE(current_credentials(*fresh).signed_out());
  // An empty text demands silence: no WARN line at all, not merely none about the preload.
  if (p.log.empty()) {
    EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
  } else {
    // Only the beginning of the reason is given, as decoder details may follow it.
    EXPECT_NE(log().find("[ZRV] sso preload failed: " + p.log), std::string::npos) << log();
  }
  if (p.content != "<dir>") {
    EXPECT_EQ(test::read_file(creds_file()), p.content);  // never repaired or deleted
  }
}

// Files that are no version 2 record with exactly the expected protectedWith are passed over
// silently. Once that wrapper matches, a bad payload is logged: "QUI" has three characters and
// lacks its "=", and a line break is not accepted inside base64. "Corrupted" is 4 + 60 = 64 valid
// characters, so it decodes and fails only when it is opened, hence the other code.
INSTANTIATE_TEST_SUITE_P(
    Files, AccountPreload,
    ::testing::Values(
        BadFile{"EmptyObject", "{}", ""}, BadFile{"Empty", "", ""}, BadFile{"Folder", "<dir>", ""},
        BadFile{"Garbage", "not json \xff", ""},
        // A record the size of no record (a valid one padded to 2 MiB): not read.
        BadFile{"Oversized",
                R"({"jwt":"plain-jwt","refreshToken":"plain-rt","userId":9,"deviceId":"zrv-0123456789abcdef"})" +
                    std::string(2u << 20, ' '),
                ""},
        BadFile{"Version1", R"({"version":1,"protectedWith":"windows-dpapi-current-user","payload":"QUJD"})", ""},
        BadFile{"OtherCase", R"({"version":2,"protectedWith":"Windows-DPAPI-current-user","payload":"QUJD"})", ""},
        BadFile{"LineBreak", R"({"version":2,"protectedWith":"windows-dpapi-current-user","payload":"QUJD\nQUJD"})",
                "SYSTEM.INTERNAL: credential payload is not base64: "},
        BadFile{"NoPadding", R"({"version":2,"protectedWith":"windows-dpapi-current-user","payload":"QUI"})",
                "SYSTEM.INTERNAL: credential payload is not base64: "},
        BadFile{"Corrupted",
                R"({"version":2,"protectedWith":"windows-dpapi-current-user","payload":"Wksx)" + std::string(60, 'A') +
                    R"("})",
                "AUTH.UNAUTHORIZED"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Account, FileMovedToAnotherUsersKeyCannotBeOpened) {
  ASSERT_TRUE(login().ok);
  // A copy, so that replacing its protection leaves the first user's platform as it was.
  test::FakePlatform other = fp_;
#ifdef _WIN32
  other.data_protection = std::make_shared<AnotherUsersProtection>();
#else
  other.data_protection = platform::make_user_key_protection(keys_ / "someone-else");
#endif
  // Shows that the other protection works by itself, so the failure below comes from the foreign
  // seal and not from a missing or broken key.
  ASSERT_TRUE(other.data_protection->protect("their own key"));
  auto fresh = fresh_state();
  // The platform passed here does the opening; the one inside the fresh state still belongs to the
  // first user.
  preload_session(fresh->modules.get<SessionState>(), data_.path(), other.platform());
  EXPECT_TRUE(current_credentials(*fresh).signed_out());
  EXPECT_NE(log().find("[ZRV] sso preload failed: AUTH.UNAUTHORIZED"), std::string::npos) << log();
}

// The portable key: one that cannot be used is kept under another name and a new one made, so signing
// in works again; the session the old key sealed is no longer restored.
TEST_F(Account, UnusableKeyFileIsSetAsideAndSignInWorksAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "the key file is the portable stand-in; Windows seals with DPAPI";
#else
  namespace fs = std::filesystem;
  // The path follows from SetUp, which gives user_protection the folder "me".
  const fs::path key = keys_ / "me" / "user.key";
  // One way to spoil the key: what to do to it, and the reason expected in the log. In the third
  // case the 32 bytes stay intact and only the mode is wrong, which is enough for the key to be
  // refused.
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* why;
  } cases[] = {
      {"empty", [&] { test::write_file(key, ""); }, "not 32 bytes long"},
      {"garbled", [&] { test::write_file(key, "not a key\n"); }, "not 32 bytes long"},
      {"open to others", [&] { ::chmod(key.c_str(), 0644); }, "open to other users"},
      {"a folder",
       [&] {
         fs::remove(key);
         fs::create_directories(key / "inner");
       },
       "not a regular file"},
  };
  // Lists the keys kept under another name. The folder may not exist yet in the first round, and
  // iterating over a missing one would throw.
  auto set_aside = [&] {
    std::vector<fs::path> out;
    if (!fs::exists(keys_ / "me")) return out;
    for (const auto& e : fs::directory_iterator(keys_ / "me"))
      if (e.path().filename().string().starts_with("user.key.unusable-")) out.push_back(e.path());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the keys set aside in the round before, so that exactly one is expected below.
    for (const auto& old : set_aside()) fs::remove_all(old);
    // Emptied as well, or a line from an earlier round could satisfy this round's checks.
    log_.str("");
    ASSERT_TRUE(login().ok);
    c.damage();
    // Noted before the next sign-in moves the key away; a folder has no bytes to compare later.
    const bool folder = fs::is_directory(key);
    const std::string damaged = folder ? "" : test::read_file(key);

    // A state with no session in memory, so that the preload depends on opening the file with the
    // damaged key.
    state_ = fresh_state();
    preload_session(state_->modules.get<SessionState>(), data_.path(), state_->platform);
    EXPECT_TRUE(current_credentials(*state_).signed_out());
    EXPECT_NE(log().find("[ZRV] sso preload failed: AUTH.UNAUTHORIZED"), std::string::npos) << log();

    auto r = login();
    ASSERT_TRUE(r.ok) << r.json;
    auto kept = set_aside();
    ASSERT_EQ(kept.size(), 1u);
    // The old key is kept as it was found, with the folder's content or the file's bytes
    // unchanged, not deleted or overwritten.
    if (folder) EXPECT_TRUE(fs::is_directory(kept[0] / "inner"));
    else EXPECT_EQ(test::read_file(kept[0]), damaged);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The replacement has to meet the same conditions the damaged keys failed: a regular file of
    // 32 bytes, readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_NE(log().find(" WARN zarvio_shell_lib: [ZRV] the protection key " + key.string() + " cannot be used (" +
                         c.why + "): kept as " + kept[0].filename().string()),
              std::string::npos)
        << log();

    // The new key opens what it sealed after a restart.
    const Credentials now = current_credentials(*state_);
    // Repeats the restart, now with a file sealed by the new key. A key that was only held in
    // memory or written wrongly would fail here.
    state_ = fresh_state();
    preload_session(state_->modules.get<SessionState>(), data_.path(), state_->platform);
    EXPECT_EQ(current_credentials(*state_), now);
  }
#endif
}

// A record without the wrapper, its tokens in the clear, is accepted once. The preload itself
// writes it back sealed, without waiting for a sign-in or a renewal.
TEST_F(Account, PlainFileIsLoadedAndSealedAtOnce) {
  test::write_file(creds_file(),
                   R"({"jwt":"plain-jwt","refreshToken":"plain-rt","userId":9,"deviceId":"zrv-0123456789abcdef"})");
  auto fresh = fresh_state();
  preload_session(fresh->modules.get<SessionState>(), data_.path(), fresh->platform);
  Credentials c = current_credentials(*fresh);
  EXPECT_EQ(c.jwt, "plain-jwt");
  EXPECT_EQ(c.user_id, 9u);
  std::string file = test::read_file(creds_file());
  EXPECT_EQ(file.find("plain-jwt"), std::string::npos);
  EXPECT_EQ(file.find("plain-rt"), std::string::npos);
  EXPECT_NE(file.find("\"version\": 2"), std::string::npos);
  auto again = fresh_state();
  // The second preload reads the sealed form and must give the same session, so nothing was lost
  // in the rewriting.
  preload_session(again->modules.get<SessionState>(), data_.path(), again->platform);
  EXPECT_EQ(current_credentials(*again), c);
}

// A signed-in address is got by exchanging the session for a one-time link. That happens only when
// withSso is true and someone is signed in; when the exchange fails, the plain address is opened
// and the command still succeeds.
TEST_F(Account, WebPagesOpenSignedInWhenAsked) {
  const std::string site = std::string("https://www.") + build::kWebDomain + "/my-account/view-order/7/";
  const std::string partner = "https://tools.partner.example/chart?x=1";
  // Signed out: plain, nothing sent.
  ASSERT_TRUE(call("zrv_open_web_url", {{"url", site}, {"withSso", true}}).ok);
  EXPECT_EQ(maker_.request_count(), 0u);
  ASSERT_TRUE(login().ok);
  maker_.clear_requests();

  // Whatever the address: the maker's own site, and a partner's tool.
  for (const std::string& url : {site, partner})
    ASSERT_TRUE(call("zrv_open_web_url", {{"url", url}, {"withSso", true}}).ok);
  auto sent = maker_.requests_to(account_.path("/sso/browser-token"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, json({{"redirectUrl", site}}).dump());
  EXPECT_EQ(sent[1].body, json({{"redirectUrl", partner}}).dump());
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer jwt-1");

  // No withSso: plain, and the session is not offered.
  for (auto args : {json{{"url", site}}, json{{"url", site}, {"withSso", nullptr}}, json{{"url", partner}}})
    ASSERT_TRUE(call("zrv_open_web_url", args).ok) << args;
  // Still the two from before: a missing withSso and a null one both count as no.
  EXPECT_EQ(maker_.requests_to(account_.path("/sso/browser-token")).size(), 2u);

  // The answer goes to the system as received, blanks included, once it reads as a web address trimmed.
  account_.fail_next("/sso/browser-token", test::MakerReply::json(R"({"url":" https://partner.example/in?t=1 "})"));
  ASSERT_TRUE(call("zrv_open_web_url", {{"url", partner}, {"withSso", true}}).ok);

  // Exchange failures: one WARN line each, the plain address opened.
  account_.fail_next("/sso/browser-token", test::MakerReply::status_only(500));
  ASSERT_TRUE(call("zrv_open_web_url", {{"url", site}, {"withSso", true}}).ok);
  account_.fail_next("/sso/browser-token", test::MakerReply::json(R"({"url":"   "})"));
  ASSERT_TRUE(call("zrv_open_web_url", {{"url", site}, {"withSso", true}}).ok);
  account_.fail_next("/sso/browser-token", test::MakerReply::json(R"({"url":" file:///etc/passwd"})"));
  ASSERT_TRUE(call("zrv_open_web_url", {{"url", site}, {"withSso", true}}).ok);
  // The exchange does not renew a rejected token either; it gives up and opens the plain address.
  account_.expire_access_tokens();
  ASSERT_TRUE(call("zrv_open_web_url", {{"url", site}, {"withSso", true}}).ok);
  EXPECT_NE(log().find("[ZRV] browser SSO token failed, opening plain URL: NETWORK.HTTP: HTTP 500"), std::string::npos);
  EXPECT_NE(
      log().find("[ZRV] browser SSO token failed, opening plain URL: SYSTEM.INTERNAL: empty browser SSO url returned"),
      std::string::npos);
  EXPECT_NE(log().find("[ZRV] browser SSO token failed, opening plain URL: SYSTEM.INTERNAL: browser SSO url is not a "
                       "web address"),
            std::string::npos);
  EXPECT_NE(log().find("[ZRV] browser SSO token failed, opening plain URL: AUTH.TOKEN_EXPIRED"), std::string::npos);
  EXPECT_EQ(current_credentials(*state_).jwt, "jwt-1");  // a rejected exchange changes nothing

  // In order of the calls: 0 signed out; 1 and 2 exchanged; 3 to 5 without withSso; 6 the answer
  // with blanks; 7 to 10 the failed exchanges (status 500, blank address, file address, rejected
  // token).
  auto opened = browser_addresses();
  ASSERT_EQ(opened.size(), 11u);
  EXPECT_EQ(opened[0], site);
  EXPECT_EQ(opened[1].rfind("https://www.kelvra.example/sso/enter?ticket=", 0), 0u);
  EXPECT_EQ(opened[2].rfind("https://www.kelvra.example/sso/enter?ticket=", 0), 0u);
  // Trimming serves only the check; the address itself is passed on with its blanks.
  EXPECT_EQ(opened[6], " https://partner.example/in?t=1 ");
  for (std::size_t i : {3u, 4u, 5u, 7u, 8u, 9u, 10u})
    EXPECT_EQ(opened[i].find("/sso/enter"), std::string::npos) << opened[i];
  EXPECT_EQ(opened[5], partner);
  EXPECT_EQ(opened[10], site);
}

#ifndef _WIN32
// Standard output and error of this process (the program's log), captured into a file while `fn` runs.
std::string output_while(const std::filesystem::path& file, const std::function<void()>& fn) {
  // Flushed first, so that text buffered earlier goes to the real output and not into the file.
  std::fflush(stdout);
  std::fflush(stderr);
  // The descriptors are swapped rather than the C streams, so that what a started program writes
  // to the descriptors it inherits is caught as well.
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  // Flushed again before the descriptors are put back, or the last lines of `fn` would miss the
  // file.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  return test::read_file(file);
}

#endif

TEST_F(Account, SignedInAddressNeverReachesTheLogThroughTheOpener) {
#ifdef _WIN32
  GTEST_SKIP() << "the portable opener runs xdg-open (a shell script here); Windows opens addresses with ShellExecuteW";
#else
  // A system opener that prints the address it was given, as xdg-open does when it cannot open it.
  test::TempDir bin;
  // The address is printed on both outputs and also saved beside the script. It is written under a
  // temporary name and then renamed, so once the .done file exists it is complete.
  test::write_file(bin / "xdg-open",
                   "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\"\n"
                   "echo \"cannot open $1\" >&2\nprintf '%s' \"$1\" > \"$0.done.tmp\"\n"
                   "mv \"$0.done.tmp\" \"$0.done\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The script's folder comes first in PATH, so it is found before an xdg-open installed on the
  // machine; the rest stays, as the script itself needs mv.
  test::ScopedEnv path("PATH", bin.path().string() + ":" + old_path);
  // Replaces the fake opener by the portable one with real processes, as its handling of the
  // program's output is what is tested.
  state_->platform->opener = platform::make_xdg_opener(platform::make_default_platform()->processes);
  ASSERT_TRUE(login().ok);

  const std::string site = std::string("https://www.") + build::kWebDomain + "/my-account/";
  std::string output = output_while(bin / "output", [&] {
    ASSERT_TRUE(call("zrv_open_web_url", {{"url", site}, {"withSso", true}}).ok);
    // Waits up to 500 * 20 ms = 10 s for the script. The wait belongs inside the capture: output
    // arriving after the command has replied must be caught too.
    for (int i = 0; i < 500 && !std::filesystem::exists(bin / "xdg-open.done"); ++i) std::this_thread::sleep_for(20ms);
  });
  const std::string opened = test::read_file(bin / "xdg-open.done");
  // Makes sure the script did receive the signed-in address; otherwise the two checks below would
  // pass without proving anything.
  ASSERT_EQ(opened.rfind("https://www.kelvra.example/sso/enter?ticket=", 0), 0u) << opened;
  EXPECT_EQ(output.find("ticket="), std::string::npos) << output;
  EXPECT_EQ(log().find("ticket="), std::string::npos) << log();
#endif
}

// The address is checked before anything else happens: other schemes, a missing host, blanks and
// line breaks are refused, and no browser is started.
TEST_F(Account, WebPagesRefuseAnythingButWebAddresses) {
  for (auto bad :
       {"", "kelvra.example", "file:///etc/passwd", "javascript:alert(1)", "C:\\Windows\\notepad.exe",
        "ftp://kelvra.example/", "https://", "https:///path", "https://a b.example/", "https://x.example/\n"}) {
    auto r = call("zrv_open_web_url", {{"url", bad}, {"withSso", true}});
    EXPECT_EQ(code_of(r), "DEPLOY.INVALID_PATH") << bad;
    // Every text contains the empty one, so the search would say nothing there.
    if (*bad) {
      EXPECT_NE(json::parse(r.json)["message"].get<std::string>().find(bad), std::string::npos);
    }
  }
  // A huge address is quoted by its beginning only.
  auto huge = call("zrv_open_web_url", {{"url", std::string(10u << 20, 'h')}});
  EXPECT_EQ(json::parse(huge.json)["message"], "DEPLOY.INVALID_PATH: " + std::string(kExcerptBytes, 'h') + "...");
  // Checked before the last call, which does get as far as starting a browser.
  EXPECT_TRUE(browser_addresses().empty());
  fail_browser_start(std::make_error_code(std::errc::no_such_file_or_directory));
  // A scheme in capitals, a port, a query and a fragment are all accepted. SYSTEM.IO instead of
  // DEPLOY.INVALID_PATH shows that the address passed the check and only the start failed.
  EXPECT_EQ(code_of(call("zrv_open_web_url", {{"url", "HTTP://Example.org:8080/a?b#c"}})), "SYSTEM.IO");
}

}  // namespace
