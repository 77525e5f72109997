/*
 * Turns a failure into one AppError value and that value into its texts: the message, the JSON
 * reply and the debug form. An ErrorKind selects a row of one constant table for its name, code
 * and recoverable flag, while switches over the kind decide how the one or two stored strings are
 * laid out. System failures enter as a std::error_code or an exception, get a UTF-8 text with the
 * error number, and are sorted into a kind by the app_error_from_io functions. The code keeps no
 * mutable state; the table and the error category are constants shared by every caller.
 */
#include "error/app_error.hpp"

#include <array>
#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

#include <unicode/utf8.h>

#include "util/text.hpp"

namespace zrv {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view code;
  bool recoverable;
};

// Indexed by the enumerator's value, so the rows must stand in the order of ErrorKind:
// NetworkTimeout has value 1 and reads row 1. A row too many does not compile, but a missing one
// would leave the last row with empty texts and shift those after the gap.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"NetworkOffline", "NETWORK.OFFLINE", true},
    {"NetworkTimeout", "NETWORK.TIMEOUT", true},
    {"NetworkHttp", "NETWORK.HTTP", true},
    {"ManifestNotFound", "MANIFEST.NOT_FOUND", true},
    {"ManifestParseError", "MANIFEST.PARSE_ERROR", false},
    {"ManifestVersionIncompatible", "MANIFEST.VERSION_INCOMPATIBLE", false},
    {"AuthUnauthorized", "AUTH.UNAUTHORIZED", true},
    {"AuthTokenExpired", "AUTH.TOKEN_EXPIRED", true},
    {"AuthWrongPassword", "AUTH.WRONG_PASSWORD", true},
    {"StoreIndicatorNotFound", "STORE.INDICATOR_NOT_FOUND", false},
    {"StorePackageDownloadFailed", "STORE.PACKAGE_DOWNLOAD_FAILED", true},
    {"StoreSha256Mismatch", "STORE.SHA256_MISMATCH", true},
    {"StorePackageNotForPlatform", "STORE.PACKAGE_NOT_FOR_PLATFORM", false},
    {"DeployMt4Running", "DEPLOY.MT4_RUNNING", true},
    {"DeployPermissionDenied", "DEPLOY.PERMISSION_DENIED", true},
    {"DeployDataDirUnresolved", "DEPLOY.DATA_DIR_UNRESOLVED", true},
    {"DeployDataDirNotWritable", "DEPLOY.DATA_DIR_NOT_WRITABLE", true},
    {"DeployDiskFull", "DEPLOY.DISK_FULL", true},
    {"DeployUnzipFailed", "DEPLOY.UNZIP_FAILED", false},
    {"DeployBackupFailed", "DEPLOY.BACKUP_FAILED", true},
    {"DeployTerminalNotFound", "DEPLOY.TERMINAL_NOT_FOUND", false},
    {"DeployInvalidPath", "DEPLOY.INVALID_PATH", false},
    {"InstallerDownloadFailed", "INSTALLER.DOWNLOAD_FAILED", true},
    {"InstallerSilentFailed", "INSTALLER.SILENT_FAILED", true},
    {"InstallerElevationDeclined", "INSTALLER.ELEVATION_DECLINED", true},
    {"InstallerNotNewer", "INSTALLER.NOT_NEWER", false},
    {"SettingsIo", "SETTINGS.IO", false},
    {"SystemUnsupportedOs", "SYSTEM.UNSUPPORTED_OS", false},
    {"SystemIo", "SYSTEM.IO", false},
    {"Internal", "SYSTEM.INTERNAL", false},
}};

// No bounds check: the kind must be one of the declared enumerators.
const KindInfo& info(ErrorKind k) { return kKinds[static_cast<size_t>(k)]; }

// How a kind uses its stored strings. Only Unit is tested for by the callers below; kinds with
// named fields have their own cases in build_message, app_error_to_json and app_error_debug, so a
// new one must be added there as well as in shape_of.
enum class Shape { Unit, Text, TwoFields, OneField };

Shape shape_of(ErrorKind k) {
  switch (k) {
    case ErrorKind::AuthUnauthorized:
    case ErrorKind::AuthTokenExpired:
    case ErrorKind::AuthWrongPassword:
    case ErrorKind::SystemUnsupportedOs: return Shape::Unit;
    case ErrorKind::ManifestVersionIncompatible:
    case ErrorKind::StoreSha256Mismatch: return Shape::TwoFields;
    case ErrorKind::StorePackageNotForPlatform:
    case ErrorKind::DeployMt4Running: return Shape::OneField;
    // A kind not listed above counts as one with free text.
    default: return Shape::Text;
  }
}

// Starts from the dotted code and appends the fields by kind: DeployMt4Running with "t1" gives
// "DEPLOY.MT4_RUNNING: terminal_id=t1". A Unit kind gives the bare code, even when a text was
// passed.
std::string build_message(ErrorKind k, const std::string& a, const std::string& b) {
  std::string code(info(k).code);
  switch (k) {
    case ErrorKind::ManifestVersionIncompatible: return code + ": min=" + a + ", current=" + b;
    case ErrorKind::StoreSha256Mismatch: return code + ": expected=" + a + ", actual=" + b;
    case ErrorKind::StorePackageNotForPlatform: return code + ": " + debug_quoted(a);
    case ErrorKind::DeployMt4Running: return code + ": terminal_id=" + a;
    default: break;
  }
  if (shape_of(k) == Shape::Unit) return code;
  return code + ": " + a;
}

// Gives IoErrc values their own category, so that write_zero (1) does not compare equal to a
// system error that also has the value 1.
class IoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "zrv-io"; }
  std::string message(int c) const override {
    switch (static_cast<IoErrc>(c)) {
      case IoErrc::write_zero: return "failed to write whole buffer";
      case IoErrc::not_regular_file: return "not a regular file";
      case IoErrc::file_too_large: return "file too large to read";
    }
    // An error_code can carry any int, so values outside the enum need a text too.
    return "io error";
  }
};

}  // namespace

AppError::AppError(ErrorKind kind, std::string first, std::string second)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)) {
  // Built from the members, since the parameters have been moved from. Storing it lets what() hand
  // out a pointer that lives as long as the error.
  message_ = build_message(kind_, first_, second_);
}

// The message holds only the text; reason and path travel beside it and come out in the JSON
// details.
AppError AppError::path_refused(std::string reason, std::string path, std::string text) {
  AppError e(ErrorKind::DeployInvalidPath, std::move(text));
  e.reason_ = std::move(reason);
  e.path_ = std::move(path);
  return e;
}

AppError AppError::with_text(std::string text) const {
  // Going through the constructor rebuilds the message from the new text. The reason and path are
  // no constructor parameters, so they are copied by hand.
  AppError e(kind_, std::move(text), second_);
  e.reason_ = reason_;
  e.path_ = path_;
  return e;
}

std::string_view app_error_code(ErrorKind kind) noexcept { return info(kind).code; }
std::string_view error_kind_name(ErrorKind kind) noexcept { return info(kind).name; }
bool app_error_recoverable(ErrorKind kind) noexcept { return info(kind).recoverable; }
std::string app_error_message(const AppError& e) { return e.message(); }

nlohmann::json app_error_to_json(const AppError& e) {
  // Stays null for kinds without named fields.
  nlohmann::json details = nullptr;
  switch (e.kind()) {
    case ErrorKind::ManifestVersionIncompatible: details = {{"min", e.first()}, {"current", e.second()}}; break;
    case ErrorKind::StoreSha256Mismatch: details = {{"expected", e.first()}, {"actual", e.second()}}; break;
    case ErrorKind::StorePackageNotForPlatform: details = {{"platform", e.first()}}; break;
    case ErrorKind::DeployMt4Running: details = {{"terminalId", e.first()}}; break;
    case ErrorKind::DeployInvalidPath:
      // Only errors made by path_refused carry a reason; a DeployInvalidPath built directly keeps
      // null details.
      if (!e.reason().empty()) details = {{"reason", e.reason()}, {"path", e.path()}};
      break;
    default: break;
  }
  return nlohmann::json{{"code", std::string(app_error_code(e))},
                        {"message", e.message()},
                        {"details", details},
                        {"recoverable", app_error_recoverable(e.kind())}};
}

std::string excerpt(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // The text is longer than max_bytes here, so reading s[cut] is in range. With a limit of 128 and
  // a three-byte character starting at byte 127, byte 128 is a continuation byte, the cut moves to
  // 127, and the result is 127 bytes plus the dots. The limit does not count the dots.
  std::size_t cut = max_bytes;
  // Back up over continuation bytes so that the cut falls before a character's first byte.
  while (cut > 0 && U8_IS_TRAIL(static_cast<std::uint8_t>(s[cut]))) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above are not taken for negative values below 0x20; UTF-8
  // sequences pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Prints named fields in braces and a free text in parentheses, as in SystemIo("x"); a Unit kind
// is its name alone. Reason and path are not shown.
std::string app_error_debug(const AppError& e) {
  std::string name(error_kind_name(e.kind()));
  switch (e.kind()) {
    case ErrorKind::ManifestVersionIncompatible:
      return name + " { min: " + debug_quoted(e.first()) + ", current: " + debug_quoted(e.second()) + " }";
    case ErrorKind::StoreSha256Mismatch:
      return name + " { expected: " + debug_quoted(e.first()) + ", actual: " + debug_quoted(e.second()) + " }";
    case ErrorKind::StorePackageNotForPlatform: return name + " { platform: " + debug_quoted(e.first()) + " }";
    case ErrorKind::DeployMt4Running: return name + " { terminal_id: " + debug_quoted(e.first()) + " }";
    default: break;
  }
  if (shape_of(e.kind()) == Shape::Unit) return name;
  return name + "(" + debug_quoted(e.first()) + ")";
}

const std::error_category& io_category() noexcept {
  // One object for the whole program, because error categories compare by address: a second
  // instance would make equal codes differ.
  static const IoCategory cat;
  return cat;
}

std::error_code last_system_error() noexcept {
#ifdef _WIN32
  return {static_cast<int>(GetLastError()), std::system_category()};
#else
  return {errno, std::system_category()};
#endif
}

std::string os_error_text(const std::error_code& ec) {
#ifdef _WIN32
  // The library's message for a system error is in the ANSI code page; the system's own is asked for in
  // UTF-16 and turned into UTF-8.
  if (ec.category() == std::system_category()) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer; LocalFree releases it. IGNORE_INSERTS leaves placeholders in the message alone, as
    // no arguments are given for them.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // Copied before the buffer is freed. When the lookup fails n is 0, and the text ends up as
    // "error" with the number still appended.
    std::wstring w = n ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    std::string text =
        text::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
    if (text.empty()) text = "error";
    return text + " (os error " + std::to_string(ec.value()) + ")";
  }
#endif
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  // Other categories, such as IoErrc's, get no number: theirs is not a system error number.
  return ec.message();
}

std::string exception_text(const std::exception& e) {
  const auto* se = dynamic_cast<const std::system_error*>(&e);
  if (!se) return text::utf8_lossy(e.what());
  // what() is "<context>: <the library's message>", a file-system error's followed by its paths; the
  // context is the program's or the library's own words.
  const std::string_view what = se->what();
  const std::string library_message = se->code().message();
  // The last occurrence is taken, because the context before it may contain the same words. From
  // "open: No such file or directory" the part "open: " is kept, and os_error_text supplies the
  // rest with the number.
  const auto at = library_message.empty() ? std::string_view::npos : what.rfind(library_message);
  std::string out = text::utf8_lossy(at == std::string_view::npos ? what : what.substr(0, at));
  // Without a match the whole what() stays as context and needs its own separator.
  if (at == std::string_view::npos && !out.empty()) out += ": ";
  out += os_error_text(se->code());
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    // The library's what() names the paths in the ANSI code page too: they were cut with its message.
    if (!fe->path1().empty()) out += " [" + text::path_text(fe->path1()) + "]";
    if (!fe->path2().empty()) out += " [" + text::path_text(fe->path2()) + "]";
  }
  return out;
}

bool is_disk_full(const std::error_code& ec) noexcept {
  if (!ec) return false;
  if (ec == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
  // No portable condition names a used-up quota: the errno value itself is compared.
  if (ec.category() == std::generic_category() && ec.value() == EDQUOT) return true;
#ifndef _WIN32
  // Outside Windows the system category holds errno values as well. On Windows it holds Win32
  // codes, where the same number means something else.
  if (ec.category() == std::system_category() && ec.value() == EDQUOT) return true;
#endif
#endif
#ifdef _WIN32
  if (ec.category() == std::system_category() &&
      (ec.value() == ERROR_DISK_FULL || ec.value() == ERROR_HANDLE_DISK_FULL))
    return true;
#endif
  return false;
}

// Permission is tested first, then lack of space; the other IoErrc values fall through to
// SystemIo.
AppError app_error_from_io(const std::error_code& ec, std::string text) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return AppError(ErrorKind::DeployPermissionDenied, std::move(text));
  if (is_disk_full(ec) || ec == IoErrc::write_zero || ec == std::errc::not_enough_memory)
    return AppError(ErrorKind::DeployDiskFull, std::move(text));
  return AppError(ErrorKind::SystemIo, std::move(text));
}

// Unlike app_error_from_io, a permission failure is not singled out: with SystemIo as `otherwise`,
// EACCES stays SystemIo.
AppError app_error_from_io_or(ErrorKind otherwise, const std::error_code& ec, std::string text) {
  return AppError(is_disk_full(ec) ? ErrorKind::DeployDiskFull : otherwise, std::move(text));
}

AppError app_error_from_io(const std::error_code& ec) { return app_error_from_io(ec, os_error_text(ec)); }

AppError app_error_from_io(const std::filesystem::filesystem_error& e) {
  std::string text = os_error_text(e.code());
  // Only the first path is named, also for operations on two paths such as a rename.
  if (!e.path1().empty()) text += ": " + text::path_text(e.path1());
  return app_error_from_io(e.code(), std::move(text));
}

// With a text and no error code there is nothing to classify by, so a full disk is not told apart
// here.
AppError app_error_from_zip(std::string text) { return AppError(ErrorKind::DeployUnzipFailed, std::move(text)); }
AppError app_error_from_json(std::string text) { return AppError(ErrorKind::ManifestParseError, std::move(text)); }

}  // namespace zrv
