#pragma once
// credentials.json: the sign-in session kept across restarts, sealed for the current user through the
// platform's data protection, in the wrapper {version 2, protectedWith, payload (Base64)}.
//
// Every write replaces the file whole (temporary file, then rename) and swaps the record in memory
// afterwards, under the session's store mutex, so the file and the record always match.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "error/app_error.hpp"
#include "sso/records.hpp"

namespace zrv {

struct AppState;
class SessionState;
namespace platform {
struct SystemServices;
}

inline constexpr const char* kCredentialsFileName = "credentials.json";

// The data folder of `data_dir` (created with its parents) joined with "credentials.json". Throws
// AppError (app_error_from_io) when the folder cannot be created.
std::filesystem::path credentials_path(const std::filesystem::path& data_dir);
// The state's data folder (that of settings.json; data_root_dir() when the state has none).
std::filesystem::path credentials_path(const AppState& state);

// The credentials.json text for a record: plaintext JSON sealed by `protection`, Base64 in the
// wrapper. Throws AppError Internal "DPAPI protect failed" when the protection refuses. What the
// protection had to repair on the way (a damaged key set aside) is logged as a warning.
std::string seal_credentials(const platform::SystemServices* platform, const Credentials& record);

// Writes the file, then replaces the session. Throws AppError: the path's error, Internal "DPAPI
// protect failed", or the write's error (app_error_from_io); the session is unchanged then.
void save_credentials(AppState& state, const Credentials& record);

// Read-modify-write of the session: `change` sees the current record and returns the record to save,
// or nothing to leave everything as it is. Returns whether a record was saved. Errors as
// save_credentials.
bool update_credentials(AppState& state, const std::function<std::optional<Credentials>(const Credentials&)>& change);

// Sign-out: deletes credentials.json; when it cannot be deleted it is overwritten with the signed-out
// record, so the next start cannot restore the session. Then the session becomes the signed-out record.
// Throws the path's AppError (nothing changed). Returns SystemIo when the file could be neither deleted
// nor overwritten: the session in memory is signed out all the same, so that is for the log only.
std::optional<AppError> clear_credentials(AppState& state);

// The start-up task: restores the stored session once (see credential_store.cpp). Never throws; a
// failure is logged. A session already set by a sign-in or sign-out is never replaced.
void preload_session(const std::shared_ptr<SessionState>& session, const std::filesystem::path& data_dir,
                     const std::shared_ptr<platform::SystemServices>& platform);

}  // namespace zrv
