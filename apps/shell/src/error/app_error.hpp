#pragma once
// The one error type of the back end. Every command handler either returns its reply or throws an
// AppError; the dispatcher turns it into the JSON object the page receives.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace zrv {

enum class ErrorKind {
  NetworkOffline,
  NetworkTimeout,
  NetworkHttp,
  ManifestNotFound,
  ManifestParseError,
  ManifestVersionIncompatible,  // first = min, second = current
  AuthUnauthorized,
  AuthTokenExpired,
  AuthWrongPassword,
  StoreIndicatorNotFound,
  StorePackageDownloadFailed,
  StoreSha256Mismatch,         // first = expected, second = actual
  StorePackageNotForPlatform,  // first = platform
  DeployMt4Running,            // first = terminal id
  DeployPermissionDenied,
  DeployDataDirUnresolved,
  DeployDataDirNotWritable,
  DeployDiskFull,
  DeployUnzipFailed,
  DeployBackupFailed,
  DeployTerminalNotFound,
  DeployInvalidPath,
  InstallerDownloadFailed,
  InstallerSilentFailed,
  InstallerElevationDeclined,  // the user said no to the administrator prompt of a setup program
  InstallerNotNewer,           // a self-update that would not move the program forward
  SettingsIo,
  SystemUnsupportedOs,
  SystemIo,
  Internal,
};

inline constexpr int kErrorKindCount = 30;

class AppError : public std::exception {
 public:
  // `first` is the free text of a text variant, or the first named field of a structured one;
  // `second` is the second named field (current, actual).
  explicit AppError(ErrorKind kind, std::string first = {}, std::string second = {});

  static AppError version_incompatible(std::string min, std::string current) {
    return AppError(ErrorKind::ManifestVersionIncompatible, std::move(min), std::move(current));
  }
  static AppError sha256_mismatch(std::string expected, std::string actual) {
    return AppError(ErrorKind::StoreSha256Mismatch, std::move(expected), std::move(actual));
  }
  // A change refused for a reason about one folder or file (DeployInvalidPath): the reply's details are
  // {"reason": reason, "path": path}, from which the page tells the user which one and what to do. The
  // reasons: "link" (a link or junction where the change would write), "too_long" (a path above what
  // Windows opens), "outside" (a path outside the terminal's data folder), "folder_changed" (a folder the
  // change planned in was replaced or moved while it ran), "in_use" (another program holds a folder open to
  // move, rename or delete it, past the wait for a passing hold). `text` is the message's free text.
  static AppError path_refused(std::string reason, std::string path, std::string text);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return first_; }
  const std::string& first() const noexcept { return first_; }
  const std::string& second() const noexcept { return second_; }
  // The same error with another free text (a note added): its fields, reason and path kept.
  AppError with_text(std::string text) const;
  // path_refused's reason and path; empty for any other error.
  const std::string& reason() const noexcept { return reason_; }
  const std::string& path() const noexcept { return path_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

  bool operator==(const AppError& o) const {
    return kind_ == o.kind_ && first_ == o.first_ && second_ == o.second_ && reason_ == o.reason_ && path_ == o.path_;
  }

 private:
  ErrorKind kind_;
  std::string first_;
  std::string second_;
  std::string message_;
  std::string reason_;
  std::string path_;
};

// The dotted upper-case code ("NETWORK.OFFLINE").
std::string_view app_error_code(ErrorKind kind) noexcept;
inline std::string_view app_error_code(const AppError& e) noexcept { return app_error_code(e.kind()); }
// The variant's name as the debug form prints it ("NetworkOffline").
std::string_view error_kind_name(ErrorKind kind) noexcept;
bool app_error_recoverable(ErrorKind kind) noexcept;
std::string app_error_message(const AppError& e);
// {code, details, message, recoverable}, keys sorted.
nlohmann::json app_error_to_json(const AppError& e);
std::string app_error_debug(const AppError& e);

// A text in double quotes with the usual escapes (\" \\ \n \r \t \0, other control characters as \u{..}).
std::string debug_quoted(std::string_view s);
// How an error text quotes a value that came from outside (an argument, an address): its first
// `max_bytes` bytes, cut between UTF-8 characters, and "..." when something was cut. A megabyte
// argument never comes back as a megabyte error.
inline constexpr std::size_t kExcerptBytes = 128;
std::string excerpt(std::string_view s, std::size_t max_bytes = kExcerptBytes);

// The system's message followed by " (os error N)".
std::string os_error_text(const std::error_code& ec);
// The error of the system call that has just failed on this thread: GetLastError() on Windows, errno
// elsewhere. Call it before anything else that may set either.
std::error_code last_system_error() noexcept;
// An exception's text as UTF-8, for a reply or the log. The standard library's texts of system errors
// come in the ANSI code page on Windows (GBK on a Chinese one): their system part is the system's own
// message, asked for in UTF-16 (os_error_text); a file-system error names its paths as UTF-8. Any
// other text has its ill-formed bytes replaced.
std::string exception_text(const std::exception& e);

// Extra error conditions of our own file code.
// write_zero: a write that took no byte; not_regular_file and file_too_large: a data or log file that
// is not read (a folder, a pipe or a device; or more than the reader takes).
enum class IoErrc { write_zero = 1, not_regular_file = 2, file_too_large = 3 };
const std::error_category& io_category() noexcept;
inline std::error_code make_error_code(IoErrc e) noexcept { return {static_cast<int>(e), io_category()}; }

// True when a write failed for lack of space: the disk is full or the user's quota is used up
// (ENOSPC, EDQUOT; ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL).
bool is_disk_full(const std::error_code& ec) noexcept;

// File-system failure: permission denied -> DeployPermissionDenied; a full disk, a write of zero bytes or
// out of memory -> DeployDiskFull; everything else -> SystemIo.
AppError app_error_from_io(const std::error_code& ec, std::string text);
// A failure that has its own kind (`otherwise`), except that a full disk is always DeployDiskFull.
AppError app_error_from_io_or(ErrorKind otherwise, const std::error_code& ec, std::string text);
AppError app_error_from_io(const std::error_code& ec);
AppError app_error_from_io(const std::filesystem::filesystem_error& e);
// Archive failure: always DeployUnzipFailed with the archive reader's description.
AppError app_error_from_zip(std::string text);
// JSON failure: always ManifestParseError with the reader's description.
AppError app_error_from_json(std::string text);

}  // namespace zrv

template <>
struct std::is_error_code_enum<zrv::IoErrc> : std::true_type {};
