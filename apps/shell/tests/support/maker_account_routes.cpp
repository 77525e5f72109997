/*
 * Plays the account side of the web service: login, token refresh, logout, browser sign-in,
 * profile and orders. The constructor registers the routes, and their handlers share one State
 * with the MakerAccount methods, so a test can change answers while the service runs. Each handler
 * first looks for a scripted reply, then checks credentials or tokens, then answers. A login or
 * refresh issues a token pair that the later requests are checked against. All access to the state
 * happens under its mutex.
 */
#include "support/maker_account_routes.hpp"

#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

namespace zrv::test {

// Held by shared_ptr and captured by the handlers, so the routes stay usable even after the
// MakerAccount is gone.
struct MakerAccount::State {
  std::mutex mu;
  std::string username = "trader";
  std::string password = "pa55word";
  std::string user_json =
      R"({"id":42,"username":"trader","email":"trader@example.com","nickname":"T","avatarUrl":"","roles":["customer","vip"],"vip":true,"vipExpiresAt":null})";
  std::optional<std::uint64_t> expires_in = 3600;
  std::string orders = "[]";
  std::string web_site = "https://www.kelvra.example";
  int counter = 0;
  std::set<std::string> valid_jwt;
  std::set<std::string> valid_refresh;
  // Scripted replies by full path, each with the number of times it is still to be given.
  std::map<std::string, std::pair<MakerReply, int>> failures;
  std::function<void()> me_hook;

  // Uses up one scripted reply; the caller holds mu. With times 2, two requests get the reply and
  // the third reaches the normal handler, because the entry then stands at 0.
  std::optional<MakerReply> scripted(const std::string& path) {
    auto it = failures.find(path);
    if (it == failures.end() || it->second.second <= 0) return std::nullopt;
    --it->second.second;
    return it->second.first;
  }
  // Issues a new pair; the caller holds mu.
  nlohmann::ordered_json issue() {
    ++counter;
    std::string jwt = "jwt-" + std::to_string(counter);
    std::string rt = "rt-" + std::to_string(counter);
    valid_jwt.insert(jwt);
    valid_refresh.insert(rt);
    nlohmann::ordered_json j;
    j["jwt"] = jwt;
    j["refreshToken"] = rt;
    // Without a lifetime the field is left out altogether. The number is only reported: no clock
    // runs here, and a token stays valid until it is removed from its set.
    if (expires_in) j["expiresIn"] = *expires_in;
    return j;
  }
  // The caller holds mu. The scheme must be spelled exactly "Bearer " (7 characters), and what
  // follows must be an access token still in the set.
  bool bearer_ok(const MakerRequest& r) {
    auto h = r.headers.get("Authorization");
    return h && h->rfind("Bearer ", 0) == 0 && valid_jwt.count(h->substr(7)) > 0;
  }
};

MakerAccount::MakerAccount(MakerService& maker, std::string base_path)
    : state_(std::make_shared<State>()), base_(std::move(base_path)), maker_(maker) {
  auto st = state_;
  // Takes and releases the mutex on its own. Handlers must call it before they lock, since
  // std::mutex cannot be locked twice by one thread.
  auto scripted = [st](const std::string& full) {
    std::lock_guard lk(st->mu);
    return st->scripted(full);
  };

  maker.route("POST", path("/sso/login"), [st, scripted, p = path("/sso/login")](const MakerRequest& r) {
    if (auto s = scripted(p)) return *s;
    // With exceptions turned off, a malformed body parses to a discarded value, which fails
    // is_object() and is answered like a wrong password.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::lock_guard lk(st->mu);
    if (!body.is_object() || body.value("username", "") != st->username || body.value("password", "") != st->password)
      return MakerReply::json(R"({"message":"bad credentials"})", 401);
    auto j = st->issue();
    // The user object is spliced in as text: the closing brace is cut off and the rest appended,
    // giving {"jwt":"jwt-1","refreshToken":"rt-1","expiresIn":3600,"user":{...}}. The user text is
    // never parsed, so it goes out exactly as the test set it.
    return MakerReply::json(j.dump().substr(0, j.dump().size() - 1) + ",\"user\":" + st->user_json + "}");
  });
  maker.route("POST", path("/sso/refresh"), [st, scripted, p = path("/sso/refresh")](const MakerRequest& r) {
    if (auto s = scripted(p)) return *s;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::lock_guard lk(st->mu);
    if (!body.is_object() || !body.contains("refreshToken") || !body["refreshToken"].is_string())
      return MakerReply::status_only(400);
    std::string rt = body["refreshToken"];
    // Erasing the token makes it good for one use: sending rt-1 again after a successful refresh
    // gives 401. Access tokens issued earlier are not withdrawn.
    if (st->valid_refresh.erase(rt) == 0) return MakerReply::json(R"({"message":"refresh token rejected"})", 401);
    return MakerReply::json(st->issue().dump());
  });
  maker.route("POST", path("/sso/logout"), [st, scripted, p = path("/sso/logout")](const MakerRequest& r) {
    if (auto s = scripted(p)) return *s;
    std::lock_guard lk(st->mu);
    if (!st->bearer_ok(r)) return MakerReply::status_only(401);
    // The header can be dereferenced because bearer_ok has just found it, under the same lock.
    st->valid_jwt.erase(r.headers.get("Authorization")->substr(7));
    return MakerReply::json("{}");
  });
  maker.route("POST", path("/sso/browser-token"),
              [st, scripted, p = path("/sso/browser-token")](const MakerRequest& r) {
                if (auto s = scripted(p)) return *s;
                auto body = nlohmann::json::parse(r.body, nullptr, false);
                std::lock_guard lk(st->mu);
                if (!st->bearer_ok(r)) return MakerReply::status_only(401);
                nlohmann::json answer;
                // Tickets draw on the counter that issue() uses: after one login the ticket is t2,
                // and the next pair is jwt-3 and rt-3.
                answer["url"] = st->web_site + "/sso/enter?ticket=t" + std::to_string(++st->counter) +
                                "&to=" + (body.is_object() ? body.value("redirectUrl", "") : "");
                return MakerReply::json(answer.dump());
              });
  maker.route("GET", path("/me"), [st, scripted, p = path("/me")](const MakerRequest& r) {
    if (auto s = scripted(p)) return *s;
    std::function<void()> hook;
    {
      std::lock_guard lk(st->mu);
      // The hook is copied under the lock but run outside it, so it may call MakerAccount's own
      // methods, which lock mu. The token is checked afterwards: a hook that calls
      // expire_access_tokens() turns this very request into a 401.
      hook = st->me_hook;
    }
    if (hook) hook();
    std::lock_guard lk(st->mu);
    if (!st->bearer_ok(r)) return MakerReply::status_only(401);
    return MakerReply::json(st->user_json);
  });
  maker.route("GET", path("/me/orders"), [st, scripted, p = path("/me/orders")](const MakerRequest& r) {
    if (auto s = scripted(p)) return *s;
    std::lock_guard lk(st->mu);
    if (!st->bearer_ok(r)) return MakerReply::status_only(401);
    return MakerReply::json(st->orders);
  });
}

std::string MakerAccount::manifest_endpoint() const { return maker_.url(base_ + "/manifest"); }
std::string MakerAccount::path(const std::string& account_path) const { return base_ + account_path; }

void MakerAccount::set_login(std::string username, std::string password) {
  std::lock_guard lk(state_->mu);
  state_->username = std::move(username);
  state_->password = std::move(password);
}
void MakerAccount::set_user_json(std::string json) {
  std::lock_guard lk(state_->mu);
  state_->user_json = std::move(json);
}
void MakerAccount::set_expires_in(std::optional<std::uint64_t> seconds) {
  std::lock_guard lk(state_->mu);
  state_->expires_in = seconds;
}
void MakerAccount::set_orders_body(std::string json) {
  std::lock_guard lk(state_->mu);
  state_->orders = std::move(json);
}
void MakerAccount::set_web_site(std::string base) {
  std::lock_guard lk(state_->mu);
  state_->web_site = std::move(base);
}
void MakerAccount::expire_access_tokens() {
  std::lock_guard lk(state_->mu);
  // Refresh tokens are kept, so a client can recover through /sso/refresh.
  state_->valid_jwt.clear();
}
void MakerAccount::fail_next(const std::string& account_path, MakerReply reply, int times) {
  std::lock_guard lk(state_->mu);
  // Stored under the full path, the same key the handlers look up. A second call for a path
  // replaces the first, and times of 0 cancels it.
  state_->failures[path(account_path)] = {std::move(reply), times};
}
void MakerAccount::on_me(std::function<void()> hook) {
  std::lock_guard lk(state_->mu);
  state_->me_hook = std::move(hook);
}
int MakerAccount::issued_tokens() const {
  std::lock_guard lk(state_->mu);
  return state_->counter;
}

}  // namespace zrv::test
