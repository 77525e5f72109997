#pragma once
// The signed-in account as the program keeps it: signing in and out, renewing the session when it is
// due, and the requests made on the session's behalf (profile, orders). The service's base address is
// the one the settings name.
#include <cstdint>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "sso/records.hpp"

namespace zrv {

// Asks the service with this device's id and name, saves the session it grants, and gives its answer.
LoginResponse sign_in(AppState& state, const std::string& username, const std::string& password);
// Tells the service (a failure there is only logged) and clears the stored session.
void sign_out(AppState& state);
// Renews the session now; the seconds the new token stays valid. AuthUnauthorized when signed out.
std::uint64_t renew_session_now(AppState& state);

// A session whose access token is not about to expire: renewed and saved when due (one renewal
// request shared by concurrent callers). Does not require anyone to be signed in: a signed-out session
// comes back as it is. Throws the renewal's or the save's AppError; the old session stays then.
Credentials ensure_session(AppState& state, const std::string& base);

// The user's profile (renewing once when the service rejects the token), kept with the session it was
// asked for. AuthUnauthorized when signed out.
UserProfile signed_in_profile(AppState& state);
// The user's orders. AuthUnauthorized when signed out.
std::vector<Order> signed_in_orders(AppState& state);

// The address to open in the browser for the web address `url`: when asked (`with_sso`) and someone is
// signed in, the service's signed-in address for it, exactly as the service gave it (a web address
// once trimmed); otherwise, or when the service cannot give one (only logged), `url` itself.
std::string browser_address(AppState& state, const std::string& url, bool with_sso);

}  // namespace zrv
