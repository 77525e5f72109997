#include "sso/credential_store.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "util/text.hpp"
#include "platform/platform.hpp"
#include "util/crypto.hpp"
#include "sso/session_state.hpp"
#include "util/atomic_file.hpp"
#include "util/c_file.hpp"

namespace zrv {
namespace {

namespace fs = std::filesystem;

// Readable by the user only: the content is sealed, but nobody else needs to see even that.
void write_sealed(const fs::path& path, const std::string& text) {
  if (auto ec = try_atomic_write_file(path, text, FileAccess::OwnerOnly)) throw app_error_from_io(ec);
}

// A sealed sign-in record is a few kilobytes; a larger file is no record and is not read.
constexpr std::uintmax_t kMaxCredentialsFileBytes = 1u << 20;

// The file's text; "" when it cannot be read, is not a regular file of a sane size, or is not UTF-8.
std::string read_text_or_empty(const fs::path& path) {
  std::error_code ec;
  std::string text = read_regular_file(path, kMaxCredentialsFileBytes, ec);
  if (ec || !text::is_valid_utf8(text)) return {};
  return text;
}

// How the stored file was read.
struct Loaded {
  std::optional<Credentials> record;  // nothing: no usable record (signed out)
  bool was_plain = false;             // the file held the record without protection
};

// Reads the stored text; throws AppError for the failures the preload logs.
Loaded load_stored(const std::string& text, const platform::SystemServices* platform) {
  std::string plaintext;
  bool wrapped = false;
  try {
    auto w = protected_credentials_from_text(text);
    wrapped = w.version == kProtectedCredentialsVersion && w.protected_with == kProtectedWith;
    if (wrapped) {
      std::string why;
      auto sealed = base64_decode(w.payload, &why);
      if (!sealed) throw AppError(ErrorKind::Internal, "credential payload is not base64: " + why);
      std::optional<std::string> opened;
      if (platform && platform->data_protection) opened = platform->data_protection->unprotect(*sealed);
      if (!opened) throw AppError(ErrorKind::AuthUnauthorized);
      if (!text::is_valid_utf8(*opened))
        throw AppError(ErrorKind::Internal, "credential payload is not utf8: invalid utf-8 sequence");
      plaintext = std::move(*opened);
    }
  } catch (const record::RecordError&) {
    wrapped = false;
  }
  if (!wrapped) plaintext = text;
  Loaded out;
  try {
    out.record = credentials_from_text(plaintext);
    out.was_plain = !wrapped;
  } catch (const record::RecordError&) {
  }
  return out;
}

}  // namespace

fs::path credentials_path(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw app_error_from_io(ec);
  return data_dir / kCredentialsFileName;
}

fs::path credentials_path(const AppState& state) { return credentials_path(data_dir_of(state)); }

std::string seal_credentials(const platform::SystemServices* platform, const Credentials& record) {
  std::string plaintext = credentials_to_pretty_json(record);
  std::optional<std::string> sealed;
  if (platform && platform->data_protection) {
    sealed = platform->data_protection->protect(plaintext);
    for (const auto& notice : platform->data_protection->take_notices()) log_warn(kLibTarget, notice);
  }
  if (!sealed) throw AppError(ErrorKind::Internal, "DPAPI protect failed");
  return protected_credentials_to_pretty_json(base64_encode(*sealed));
}

bool update_credentials(AppState& state, const std::function<std::optional<Credentials>(const Credentials&)>& change) {
  fs::path path = credentials_path(state);
  SessionState& session = *state.modules.get<SessionState>();
  std::lock_guard store(session.store_mutex());
  std::optional<Credentials> next = change(session.snapshot());
  if (!next) return false;
  write_sealed(path, seal_credentials(state.platform.get(), *next));
  session.replace(std::move(*next));
  return true;
}

void save_credentials(AppState& state, const Credentials& record) {
  update_credentials(state, [&](const Credentials&) { return record; });
}

std::optional<AppError> clear_credentials(AppState& state) {
  fs::path path = credentials_path(state);
  SessionState& session = *state.modules.get<SessionState>();
  std::lock_guard store(session.store_mutex());
  std::optional<AppError> failure;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    if (!fs::remove(path, ec) && ec) {
      // The file stays: put the signed-out record in its place, so no session comes back at the next
      // start. The record holds no secret, so it is written plainly when sealing is not possible.
      std::string text;
      try {
        text = seal_credentials(state.platform.get(), Credentials{});
      } catch (const AppError&) {
        text = credentials_to_pretty_json(Credentials{});
      }
      std::error_code wec = try_atomic_write_file(path, text, FileAccess::OwnerOnly);
      if (wec) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out)
          failure =
              AppError(ErrorKind::SystemIo, "cannot remove or overwrite the stored credentials: " + os_error_text(ec));
      }
    }
  }
  session.replace(Credentials{});
  return failure;
}

void preload_session(const std::shared_ptr<SessionState>& session, const fs::path& data_dir,
                     const std::shared_ptr<platform::SystemServices>& platform) {
  constexpr std::string_view kTarget = kLibTarget;
  struct Done {
    SessionState& s;
    ~Done() { s.mark_preloaded(); }
  } done{*session};
  try {
    fs::path path = credentials_path(data_dir);
    std::lock_guard store(session->store_mutex());
    if (session->touched()) return;  // a sign-in or sign-out finished first and decides
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return;  // no stored session
    Loaded loaded = load_stored(read_text_or_empty(path), platform.get());
    if (loaded.record && loaded.was_plain) {
      // Found in the clear: seal it at once, so no token stays readable on disk.
      try {
        write_sealed(path, seal_credentials(platform.get(), *loaded.record));
      } catch (const AppError& e) {
        log_warn(kTarget, "[ZRV] could not protect the stored credentials: " + app_error_message(e));
      }
    }
    session->replace_if_untouched(loaded.record.value_or(Credentials{}));
  } catch (const AppError& e) {
    log_warn(kTarget, "[ZRV] sso preload failed: " + app_error_message(e));
  } catch (const std::exception& e) {
    log_warn(kTarget, "[ZRV] sso preload failed: " + exception_text(e));
  }
}

}  // namespace zrv
