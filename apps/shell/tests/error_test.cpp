/*
 * Checks how errors turn into messages, JSON, debug text and kinds. Tables pair an AppError or a
 * std::error_code with the exact outcome, and a loop runs each row through the conversion with
 * EXPECT checks, so one failing row does not hide the rows after it. The first tests build errors
 * directly and compare their texts; the later ones start from system error codes, zip and JSON
 * error texts and standard exceptions. Platform branches swap in native codes where errno numbers
 * and Windows codes differ. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#ifdef _WIN32
#include <winerror.h>
#endif

#include "error/app_error.hpp"
#include "util/text.hpp"

using namespace zrv;

namespace {

// One expected conversion: an error and the exact text its JSON must have.
struct Row {
  AppError err;
  // Compared as a whole string, so key order and spacing count as well as values: the keys stand
  // in alphabetical order with no blanks, and details is null where an error carries no fields.
  const char* json;
};

// A new error kind gets covered here only by adding its row by hand, since nothing compares the
// table with the enum.
TEST(AppErrorTest, JsonOfEveryVariant) {
  // The expected texts are raw strings, so their backslashes are those of the JSON itself. The
  // platform M"T shows two layers of escaping: details holds the bare name, escaped once as M\"T,
  // while the message already quotes it as "M\"T" and the JSON then escapes those quotes and the
  // backslash again. Kinds built without a text have the code alone as their message. An invalid
  // path has null details when built plainly, but reason and path when built by path_refused, and
  // with_text then replaces only the text and keeps both.
  const Row rows[] = {
      {AppError(ErrorKind::NetworkOffline, "x"),
       R"({"code":"NETWORK.OFFLINE","details":null,"message":"NETWORK.OFFLINE: x","recoverable":true})"},
      {AppError(ErrorKind::NetworkTimeout, "x"),
       R"({"code":"NETWORK.TIMEOUT","details":null,"message":"NETWORK.TIMEOUT: x","recoverable":true})"},
      {AppError(ErrorKind::NetworkHttp, "x"),
       R"({"code":"NETWORK.HTTP","details":null,"message":"NETWORK.HTTP: x","recoverable":true})"},
      {AppError(ErrorKind::ManifestNotFound, "x"),
       R"({"code":"MANIFEST.NOT_FOUND","details":null,"message":"MANIFEST.NOT_FOUND: x","recoverable":true})"},
      {AppError(ErrorKind::ManifestParseError, "x"),
       R"({"code":"MANIFEST.PARSE_ERROR","details":null,"message":"MANIFEST.PARSE_ERROR: x","recoverable":false})"},
      {AppError::version_incompatible("1.2.0", "1.0.6"),
       R"({"code":"MANIFEST.VERSION_INCOMPATIBLE","details":{"current":"1.0.6","min":"1.2.0"},"message":"MANIFEST.VERSION_INCOMPATIBLE: min=1.2.0, current=1.0.6","recoverable":false})"},
      {AppError(ErrorKind::AuthUnauthorized),
       R"({"code":"AUTH.UNAUTHORIZED","details":null,"message":"AUTH.UNAUTHORIZED","recoverable":true})"},
      {AppError(ErrorKind::AuthTokenExpired),
       R"({"code":"AUTH.TOKEN_EXPIRED","details":null,"message":"AUTH.TOKEN_EXPIRED","recoverable":true})"},
      {AppError(ErrorKind::AuthWrongPassword),
       R"({"code":"AUTH.WRONG_PASSWORD","details":null,"message":"AUTH.WRONG_PASSWORD","recoverable":true})"},
      {AppError(ErrorKind::StoreIndicatorNotFound, "x"),
       R"({"code":"STORE.INDICATOR_NOT_FOUND","details":null,"message":"STORE.INDICATOR_NOT_FOUND: x","recoverable":false})"},
      {AppError(ErrorKind::StorePackageDownloadFailed, "x"),
       R"({"code":"STORE.PACKAGE_DOWNLOAD_FAILED","details":null,"message":"STORE.PACKAGE_DOWNLOAD_FAILED: x","recoverable":true})"},
      {AppError::sha256_mismatch("aa", "bb"),
       R"({"code":"STORE.SHA256_MISMATCH","details":{"actual":"bb","expected":"aa"},"message":"STORE.SHA256_MISMATCH: expected=aa, actual=bb","recoverable":true})"},
      {AppError(ErrorKind::StorePackageNotForPlatform, "MT5"),
       R"({"code":"STORE.PACKAGE_NOT_FOR_PLATFORM","details":{"platform":"MT5"},"message":"STORE.PACKAGE_NOT_FOR_PLATFORM: \"MT5\"","recoverable":false})"},
      {AppError(ErrorKind::StorePackageNotForPlatform, "M\"T"),
       R"({"code":"STORE.PACKAGE_NOT_FOR_PLATFORM","details":{"platform":"M\"T"},"message":"STORE.PACKAGE_NOT_FOR_PLATFORM: \"M\\\"T\"","recoverable":false})"},
      {AppError(ErrorKind::DeployMt4Running, "t1"),
       R"({"code":"DEPLOY.MT4_RUNNING","details":{"terminalId":"t1"},"message":"DEPLOY.MT4_RUNNING: terminal_id=t1","recoverable":true})"},
      {AppError(ErrorKind::DeployPermissionDenied, "x"),
       R"({"code":"DEPLOY.PERMISSION_DENIED","details":null,"message":"DEPLOY.PERMISSION_DENIED: x","recoverable":true})"},
      {AppError(ErrorKind::DeployDataDirUnresolved, "x"),
       R"({"code":"DEPLOY.DATA_DIR_UNRESOLVED","details":null,"message":"DEPLOY.DATA_DIR_UNRESOLVED: x","recoverable":true})"},
      {AppError(ErrorKind::DeployDataDirNotWritable, "x"),
       R"({"code":"DEPLOY.DATA_DIR_NOT_WRITABLE","details":null,"message":"DEPLOY.DATA_DIR_NOT_WRITABLE: x","recoverable":true})"},
      {AppError(ErrorKind::DeployDiskFull, "x"),
       R"({"code":"DEPLOY.DISK_FULL","details":null,"message":"DEPLOY.DISK_FULL: x","recoverable":true})"},
      {AppError(ErrorKind::DeployUnzipFailed, "x"),
       R"({"code":"DEPLOY.UNZIP_FAILED","details":null,"message":"DEPLOY.UNZIP_FAILED: x","recoverable":false})"},
      {AppError(ErrorKind::DeployBackupFailed, "x"),
       R"({"code":"DEPLOY.BACKUP_FAILED","details":null,"message":"DEPLOY.BACKUP_FAILED: x","recoverable":true})"},
      {AppError(ErrorKind::DeployTerminalNotFound, "x"),
       R"({"code":"DEPLOY.TERMINAL_NOT_FOUND","details":null,"message":"DEPLOY.TERMINAL_NOT_FOUND: x","recoverable":false})"},
      {AppError(ErrorKind::DeployInvalidPath, "x"),
       R"({"code":"DEPLOY.INVALID_PATH","details":null,"message":"DEPLOY.INVALID_PATH: x","recoverable":false})"},
      // A refusal about one folder: its reason and path, for the page to say which and what to do.
      {AppError::path_refused("folder_changed", "C:\\MT4\\MQL4", "x"),
       R"({"code":"DEPLOY.INVALID_PATH","details":{"path":"C:\\MT4\\MQL4","reason":"folder_changed"},"message":"DEPLOY.INVALID_PATH: x","recoverable":false})"},
      {AppError::path_refused("link", "/t/MQL4/a.ex4", "x").with_text("x; more"),
       R"({"code":"DEPLOY.INVALID_PATH","details":{"path":"/t/MQL4/a.ex4","reason":"link"},"message":"DEPLOY.INVALID_PATH: x; more","recoverable":false})"},
      {AppError(ErrorKind::InstallerDownloadFailed, "x"),
       R"({"code":"INSTALLER.DOWNLOAD_FAILED","details":null,"message":"INSTALLER.DOWNLOAD_FAILED: x","recoverable":true})"},
      {AppError(ErrorKind::InstallerSilentFailed, "x"),
       R"({"code":"INSTALLER.SILENT_FAILED","details":null,"message":"INSTALLER.SILENT_FAILED: x","recoverable":true})"},
      {AppError(ErrorKind::InstallerElevationDeclined, "x"),
       R"({"code":"INSTALLER.ELEVATION_DECLINED","details":null,"message":"INSTALLER.ELEVATION_DECLINED: x","recoverable":true})"},
      {AppError(ErrorKind::InstallerNotNewer, "x"),
       R"({"code":"INSTALLER.NOT_NEWER","details":null,"message":"INSTALLER.NOT_NEWER: x","recoverable":false})"},
      {AppError(ErrorKind::SettingsIo, "x"),
       R"({"code":"SETTINGS.IO","details":null,"message":"SETTINGS.IO: x","recoverable":false})"},
      {AppError(ErrorKind::SystemUnsupportedOs),
       R"({"code":"SYSTEM.UNSUPPORTED_OS","details":null,"message":"SYSTEM.UNSUPPORTED_OS","recoverable":false})"},
      {AppError(ErrorKind::SystemIo, "x"),
       R"({"code":"SYSTEM.IO","details":null,"message":"SYSTEM.IO: x","recoverable":false})"},
      {AppError(ErrorKind::Internal, "x"),
       R"({"code":"SYSTEM.INTERNAL","details":null,"message":"SYSTEM.INTERNAL: x","recoverable":false})"},
  };
  for (const auto& r : rows) {
    // Streaming the kind's name tells which row failed, which the loop's line number alone would
    // not.
    EXPECT_EQ(app_error_to_json(r.err).dump(), r.json) << error_kind_name(r.err.kind());
  }
}

// An empty text is not the same as no text: given "", the message keeps the separator after the
// code, while an error built without a text has the bare code, as the AUTH rows above show.
TEST(AppErrorTest, EmptyTextKeepsTrailingBlank) {
  EXPECT_EQ(AppError(ErrorKind::SystemIo, "").message(), "SYSTEM.IO: ");
  // The what() of the exception is the full message with its code, not the text alone.
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
  EXPECT_STREQ(AppError(ErrorKind::SystemIo, "q").what(), "SYSTEM.IO: q");
}

// The debug form uses the enumerator's name instead of the dotted code. A plain text follows in
// parentheses, named fields in braces, and an error without a text is the name alone.
TEST(AppErrorTest, DebugForm) {
  EXPECT_EQ(app_error_debug(AppError(ErrorKind::AuthUnauthorized)), "AuthUnauthorized");
  // Quotes and line breaks inside the text come out escaped, so the form stays on one line: the
  // real newline after b becomes a backslash and an n.
  EXPECT_EQ(app_error_debug(AppError(ErrorKind::SettingsIo, "a\"b\n")), "SettingsIo(\"a\\\"b\\n\")");
  EXPECT_EQ(app_error_debug(AppError::version_incompatible("1.2.0", "1.0.6")),
            "ManifestVersionIncompatible { min: \"1.2.0\", current: \"1.0.6\" }");
  EXPECT_EQ(app_error_debug(AppError(ErrorKind::DeployMt4Running, "t")), "DeployMt4Running { terminal_id: \"t\" }");
}

// An error code is a number plus a category, and both decide the kind. The same condition
// therefore appears in several rows, once through generic_category and once through
// system_category, and each must reach the same kind.
TEST(AppErrorTest, IoConversionByKind) {
  using std::errc;
  // Which rows exist depends on the platform. On Windows system_category holds Windows error
  // numbers, so ENOSPC from errno would name some other error there and the native disk-full codes
  // take its place. ENOENT needs no such branch because 2 means a file that was not found in both
  // numberings. Running out of memory and a write that stores nothing count as a full disk too;
  // codes without a rule of their own end as SystemIo.
  struct {
    std::error_code ec;
    ErrorKind want;
  } rows[] = {
      {std::make_error_code(errc::permission_denied), ErrorKind::DeployPermissionDenied},
      {make_error_code(IoErrc::write_zero), ErrorKind::DeployDiskFull},
      {std::make_error_code(errc::not_enough_memory), ErrorKind::DeployDiskFull},
#ifndef _WIN32
      {std::error_code(ENOSPC, std::system_category()), ErrorKind::DeployDiskFull},
#endif
      {std::error_code(ENOSPC, std::generic_category()), ErrorKind::DeployDiskFull},
#ifdef _WIN32
      {std::error_code(ERROR_DISK_FULL, std::system_category()), ErrorKind::DeployDiskFull},
      {std::error_code(ERROR_HANDLE_DISK_FULL, std::system_category()), ErrorKind::DeployDiskFull},
#else
      {std::error_code(EDQUOT, std::system_category()), ErrorKind::DeployDiskFull},
#endif
      {std::error_code(ENOENT, std::system_category()), ErrorKind::SystemIo},
      {std::error_code(EIO, std::generic_category()), ErrorKind::SystemIo},
#ifdef _WIN32
      // The system's error codes are Windows' own there.
      {std::error_code(ERROR_ACCESS_DENIED, std::system_category()), ErrorKind::DeployPermissionDenied},
#else
      {std::error_code(EACCES, std::system_category()), ErrorKind::DeployPermissionDenied},
#endif
  };
  for (const auto& r : rows) EXPECT_EQ(app_error_from_io(r.ec).kind(), r.want) << r.ec.message();
  // Failures with a kind of their own keep it, except for a full disk.
  EXPECT_EQ(app_error_from_io_or(ErrorKind::SettingsIo, std::error_code(ENOSPC, std::generic_category()), "x").kind(),
            ErrorKind::DeployDiskFull);
#ifdef EDQUOT
  // EDQUOT has no std::errc counterpart and not every C library defines the macro, hence the
  // guard. An exhausted quota counts as a full disk, also when the caller names a kind.
  EXPECT_EQ(app_error_from_io_or(ErrorKind::SettingsIo, std::error_code(EDQUOT, std::generic_category()), "x").kind(),
            ErrorKind::DeployDiskFull);
#endif
  // The same EACCES gives DeployPermissionDenied through app_error_from_io. Here the caller's
  // SettingsIo wins, because only the full-disk cases override the given kind.
  EXPECT_EQ(app_error_from_io_or(ErrorKind::SettingsIo, std::error_code(EACCES, std::generic_category()), "x").kind(),
            ErrorKind::SettingsIo);
  auto e = app_error_from_io(std::error_code(ENOENT, std::system_category()));
#ifdef _WIN32
  // The system's own message (its wording differs between Windows versions), without its full stop.
  ASSERT_TRUE(e.text().ends_with(" (os error 2)")) << e.text();
  // The suffix is 13 characters long, so this asks for more than 18 in all: some real wording must
  // stand before the number.
  EXPECT_GT(e.text().size(), std::string_view(" (os error 2)").size() + 5) << e.text();
  // With a suffix of 13 characters, the index size - 14 is the last character of the system's
  // wording, which must not be the full stop. The ASSERT above matters here: it ends the test on a
  // text without the suffix, before this index is computed.
  EXPECT_NE(e.text()[e.text().size() - 14], '.') << e.text();
#else
  // The wording of the C library comes first, then the number in parentheses, so a log still
  // identifies the error when the wording is translated.
  EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
#endif
  EXPECT_EQ(app_error_from_zip("bad").kind(), ErrorKind::DeployUnzipFailed);
  // The parser's text passes through unchanged, so the line and column of the mistake survive in
  // the message.
  EXPECT_EQ(app_error_from_json("bad at line 1 column 2").message(), "MANIFEST.PARSE_ERROR: bad at line 1 column 2");
}

}  // namespace

// The standard library's texts of system errors come in the ANSI code page on Windows (GBK on a
// Chinese one): what reaches a reply or the log is the system's own message as UTF-8, with the paths
// of a file-system error as UTF-8.
TEST(AppErrorTest, ExceptionTextsAreUtf8WithTheSystemsOwnMessage) {
#ifdef _WIN32
  // Any code with a system message would do; both branches use system_category so that
  // os_error_text looks the number up in the platform's own table.
  const std::error_code ec(ERROR_SHARING_VIOLATION, std::system_category());
#else
  const std::error_code ec(EACCES, std::system_category());
#endif
  // The caller's prefix is kept and only the system part is replaced. Expecting os_error_text
  // here, rather than fixed words, lets the check hold in any system language.
  EXPECT_EQ(exception_text(std::system_error(ec, "rename")), "rename: " + os_error_text(ec));
  // Without a prefix there must be no stray ": " in front.
  EXPECT_EQ(exception_text(std::system_error(ec)), os_error_text(ec));
  // The names hold characters outside ASCII on purpose: converted through a narrow code page they
  // could be lost or come out in another encoding.
  const auto from = text::path_from_text("C:/Users/张伟/备份 A.ex4.part"), to = text::path_from_text("备份 A.ex4");
  // One layout is expected on each platform, although standard libraries word this exception
  // differently: prefix, system message, then the source and the target path, each in brackets.
  EXPECT_EQ(exception_text(std::filesystem::filesystem_error("cannot rename", from, to, ec)),
            "filesystem error: cannot rename: " + os_error_text(ec) + " [C:/Users/张伟/备份 A.ex4.part] [备份 A.ex4]");
  // The byte FF can never occur in UTF-8. It is replaced by U+FFFD, whose three bytes are EF BF
  // BD, and the text around it stays as it was.
  EXPECT_EQ(exception_text(std::runtime_error("bad \xff text")), "bad \xEF\xBF\xBD text");
}
