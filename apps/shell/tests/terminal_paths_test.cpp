// Text rules of the terminal path utilities (Windows-shaped strings) and the file-system helpers on
// real folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "util/text.hpp"
#include "sniffer/data_dir.hpp"
#include "sniffer/path_utils.hpp"
#include "sniffer/scans.hpp"
#include "sniffer/terminal_info.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;
namespace fs = std::filesystem;

namespace {

// Pins down how paths are read as text and then how the same helpers treat real folders. The text
// tests feed literal strings to one function each, mostly from tables of input and expected
// result, and print the input of a failing row. The folder tests each build their own temporary
// tree, so they share nothing and can run in any order. Where a link is needed, the link check
// comes last, because a system that refuses links skips the rest of that test. Only the memo test
// depends on the order of its steps.
TEST(TerminalPathText, ExtendedPrefixesAreDroppedOnlyForOrdinaryPaths) {
  // Where `out` equals `in`, the prefix has to stay: without it Windows would read the path
  // differently or reject it, as with device names, a trailing dot, a doubled separator or a
  // forbidden character. `com1.txt` is still a device name despite its extension, while `com0` is
  // an ordinary one.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {R"(\\?\C:\Program Files\MT4)", R"(C:\Program Files\MT4)"},
      {R"(\\?\C:\)", R"(C:\)"},
      // A share's path as the system gives it for a file opened there.
      {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
      {R"(\\?\UNC\server\share)", R"(\\server\share)"},
      {R"(\\?\UNC\server)", R"(\\?\UNC\server)"},
      {R"(\\?\UNC\server\share\a:b)", R"(\\?\UNC\server\share\a:b)"},
      {R"(\\?\UNC\server\share\nul)", R"(\\?\UNC\server\share\nul)"},
      {R"(\\?\C:\a\CON)", R"(\\?\C:\a\CON)"},
      {R"(\\?\C:\a\com1.txt)", R"(\\?\C:\a\com1.txt)"},
      {R"(\\?\C:\a\com0)", R"(C:\a\com0)"},
      {R"(\\?\C:\a\trailing.)", R"(\\?\C:\a\trailing.)"},
      {R"(\\?\C:\a\b|c)", R"(\\?\C:\a\b|c)"},
      {R"(\\?\C:\a\\b)", R"(\\?\C:\a\\b)"},
      {R"(C:\plain)", R"(C:\plain)"},
  };
  for (const auto& r : rows) EXPECT_EQ(strip_extended_prefix(r.in), r.out) << r.in;
  // The prefix with its drive root is 7 characters, so 7 + 257 - 4 leaves 260, the longest rest
  // that may lose its prefix. One more letter makes 261 and the path must come back unchanged.
  std::string long_path = R"(\\?\C:\)" + std::string(257, 'a');  // rest is 260 characters
  EXPECT_EQ(strip_extended_prefix(long_path), long_path.substr(4));
  long_path += 'a';
  EXPECT_EQ(strip_extended_prefix(long_path), long_path);
}

TEST(TerminalPathText, PathsAsWrittenCompareComponentByComponent) {
  // Separators, repeated or trailing ones and an inner `.` do not count, and neither does the case
  // of the drive letter, but the case of every other component does. `C:MT4` is relative to the
  // drive's current folder, and a leading `./` is kept as a difference.
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {R"(C:\MT4)", "C:/MT4", true},
      {R"(C:\MT4)", R"(c:\MT4\)", true},
      {R"(C:\MT4)", R"(C:\\MT4\.\)", true},
      {R"(C:\MT4)", R"(C:\mt4)", false},
      {R"(C:\MT4)", R"(D:\MT4)", false},
      {R"(C:\MT4)", R"(C:MT4)", false},
      {R"(\\srv\share\MT4)", "//srv/share/MT4", true},
      {"/opt/mt4", "/opt//mt4/", true},
      {"/opt/mt4", "opt/mt4", false},
      {"./mt4", "mt4", false},
  };
  for (const auto& r : rows) EXPECT_EQ(paths_equal_as_written(r.a, r.b), r.equal) << r.a << " vs " << r.b;

  EXPECT_TRUE(paths_equal_as_written(*parent_as_written(R"(C:\MT5\terminal64.exe)"), "c:/MT5/"));
  EXPECT_TRUE(paths_equal_as_written(*parent_as_written("/opt/mt4/terminal.exe"), "/opt/mt4"));
  // A root has no parent, so the result is empty; callers must check before dereferencing it.
  EXPECT_FALSE(parent_as_written(R"(C:\)").has_value());
  EXPECT_FALSE(parent_as_written("/").has_value());
}

TEST(TerminalPathText, StripIconIndex) {
  // The tail after a comma goes only if it is a whole number, with or without a sign.
  // `a,b\terminal.exe` therefore keeps its comma, and a comma followed by blanks loses just the
  // blanks.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {R"(C:\MT4\terminal.exe,0)", R"(C:\MT4\terminal.exe)"},
      {R"(  C:\MT4\terminal.exe, -101 )", R"(C:\MT4\terminal.exe)"},
      {R"(C:\a,b\terminal.exe)", R"(C:\a,b\terminal.exe)"},
      {R"(C:\MT4\uninstall.exe,   )", R"(C:\MT4\uninstall.exe,)"},
      {R"(C:\MT4\x.exe,+1)", R"(C:\MT4\x.exe)"},
      {"plain", "plain"},
  };
  for (const auto& r : rows) EXPECT_EQ(strip_icon_index(r.in), r.out) << r.in;
}

TEST(TerminalPathText, ExpandEnvVarsInBlockOrder) {
  // The order of this list matters: the variables are applied one after another. `%A%|%B%` first
  // becomes `%B%\x|%B%`, then B fills both places.
  EnvVars vars = {{"A", "%B%\\x"}, {"B", "C:\\b"}, {"ProgramFiles", "C:\\Program Files"}};
  EXPECT_EQ(expand_env_vars("%A%|%B%", vars), "C:\\b\\x|C:\\b");
  // Names match whatever their letter case, as Windows reads them.
  EXPECT_EQ(expand_env_vars("%ProgramFiles%\\MT4 %UNSET% %programfiles% %PROGRAMFILES%", vars),
            "C:\\Program Files\\MT4 %UNSET% C:\\Program Files C:\\Program Files");
  // A later variable's value is not expanded by an earlier one.
  EnvVars rev = {{"B", "C:\\b"}, {"A", "%B%"}};
  // B has had its turn before A brings `%B%` in, so the text stays. Names that are not set stay as
  // written too.
  EXPECT_EQ(expand_env_vars("%A%", rev), "%B%");
}

TEST(TerminalPathText, DecodeWithByteOrderMark) {
  using namespace std::string_literals;
  // A mark with nothing after it is an empty text, not a failure.
  EXPECT_EQ(decode_text_with_bom("\xFF\xFE"s), "");
  // The `s` suffix keeps the zero bytes in the string, and the literal is split so that `A` is not
  // read as a further hex digit of `\xFE`. The closing zero unit is dropped from the result.
  EXPECT_EQ(decode_text_with_bom("\xFF\xFE"
                                 "A\0B\0\0\0"s),
            "AB");
  // The units are 0x0041 and 0xD800, followed by one byte that fills no unit. Damaged UTF-16 is
  // still decoded, with a single replacement character here.
  EXPECT_EQ(decode_text_with_bom("\xFF\xFE"
                                 "A\0"
                                 "\x00\xD8"
                                 "B"s),
            "A\xEF\xBF\xBD");  // lone surrogate, odd byte
  EXPECT_EQ(decode_text_with_bom("\xFE\xFF\0A\0B"s), "AB");
  EXPECT_EQ(decode_text_with_bom("\xEF\xBB\xBF"
                                 "abc\0\0"s),
            "abc");
  EXPECT_EQ(decode_text_with_bom("\0abc"s), "abc");
  // Without a mark the bytes must be valid UTF-8, where 0xFF cannot occur, so the whole text is
  // refused instead of repaired.
  EXPECT_FALSE(decode_text_with_bom("ab\xFF"s).has_value());
}

TEST(TerminalPathText, ComputedFolderNameUsesFullUpperCase) {
  // This spelling and the next differ in separators and letter case yet give one name, so both are
  // evened out before the name is computed.
  EXPECT_EQ(computed_data_folder_name(R"(C:\Program Files\MetaTrader 4)"), "915566BA06ADA407569C544CC0D97611");
  EXPECT_EQ(computed_data_folder_name("C:/program files/metatrader 4"), "915566BA06ADA407569C544CC0D97611");
  // The two bytes are ß in UTF-8, whose full upper case is the two letters SS; a mapping of one
  // letter to one would give other input. The split keeps the `e` out of the hex escape.
  EXPECT_EQ(computed_data_folder_name("C:\\Users\\stra\xC3\x9F"
                                      "e\\MT4"),
            "092BFD71A53C491E55707A23B472B647");
}

TEST(TerminalPathText, UnderProgramFilesIsATextTest) {
  EXPECT_TRUE(path_text_is_under(R"(C:\Program Files\MT4)", R"(C:\Program Files)"));
  EXPECT_TRUE(path_text_is_under(R"(c:/program files/MT4)", R"(C:\Program Files\\)"));
  // A folder counts as being under itself.
  EXPECT_TRUE(path_text_is_under(R"(C:\Program Files)", R"(C:\Program Files)"));
  // A shared beginning is not enough: the match has to end at a separator or at the end of the
  // text.
  EXPECT_FALSE(path_text_is_under(R"(C:\Program Files Extra\MT4)", R"(C:\Program Files)"));
  EXPECT_FALSE(path_text_is_under(R"(C:\Program FilesX\MT4)", R"(C:\Program Files)"));
}

TEST(TerminalPathText, PortableFlagTokens) {
  EXPECT_TRUE(has_portable_flag("\"C:\\MT4\\terminal.exe\" /PORTABLE"));
  // The length is given because a plain C string would end at the first zero byte: 1 + 1 + 9 + 1 =
  // 12. Zero bytes separate arguments just as blanks do.
  EXPECT_TRUE(has_portable_flag(std::string("x\0-portable\0", 12)));
  EXPECT_TRUE(has_portable_flag("a\xE3\x80\x80/portable"));  // ideographic space separates
  // The flag must be the whole argument, so a value, a second dash or an extra letter rules it
  // out.
  EXPECT_FALSE(has_portable_flag("terminal.exe /portable=1"));
  EXPECT_FALSE(has_portable_flag("terminal.exe --portable"));
  EXPECT_FALSE(has_portable_flag("/portables"));
}

TEST(TerminalPathText, ExtractExePaths) {
  std::vector<fs::path> out;
  extract_exe_paths("junk C:\\MT4\\terminal.exe more D:/MT5/Terminal64.EXE\"", out);
  // Stops the test before the indexing below could read past the end.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].string(), "D:/MT5/Terminal64.EXE");  // terminal64.exe needle first
  EXPECT_EQ(out[1].string(), "C:\\MT4\\terminal.exe");
  out.clear();
  // Relative paths are passed over, since a path has to start at a drive.
  extract_exe_paths("MT4\\terminal.exe and ..\\terminal64.exe", out);
  EXPECT_TRUE(out.empty());
  out.clear();
  extract_exe_paths("C:\\a 'x' C:\\b\\terminal.exe", out);  // closest drive prefix wins
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].string(), "C:\\b\\terminal.exe");
}

TEST(TerminalPathText, BrokerFromOrigin) {
  // Lines that are paths, and blank ones, are skipped; with nothing else left there is no broker.
  EXPECT_FALSE(broker_from_origin_text("C:\\Program Files\\MT4\r\n").has_value());
  EXPECT_EQ(broker_from_origin_text("C:\\Program Files\\MT4\r\n\\\\server\\x\n   Alpha Markets  \r\n"),
            "Alpha Markets");
  EXPECT_EQ(broker_from_origin_text("\n\nZ"), "Z");
  EXPECT_EQ(broker_from_origin_text("C:"), "C:");  // too short to be a drive path
#ifndef _WIN32
  EXPECT_EQ(broker_from_origin_text("/home/u/.wine/MT4\nAlpha Markets\n"), "Alpha Markets");
#endif
}

TEST(TerminalId, HashesCanonicalPathAndLastLogin) {
  // Login 0 and no login at all must give different ids.
  EXPECT_EQ(terminal_id("/nonexistent-zrv/MT4", 0u), "b6755715b13e494e");
  EXPECT_EQ(terminal_id("/nonexistent-zrv/MT4", std::nullopt), "0d3f73c5b57db2da");
}

// ------------------------------------------------------------------------------------------------------
// On real folders

TEST(TerminalPathFs, EqualityAndKeysFollowCanonicalForms) {
  test::TempDir tmp;
  fs::create_directories(tmp / "Real/MT4");
  EXPECT_TRUE(paths_equal(tmp / "Real/MT4/", tmp / "Real/./MT4"));
  // Missing paths compare as text: a trailing separator makes them differ, ASCII case does not.
  EXPECT_FALSE(paths_equal(tmp / "Gone/MT4", tmp / "Gone/MT4/"));
  EXPECT_TRUE(paths_equal(tmp / "Gone/MT4", tmp / "GONE/mt4"));
  if (!test::try_make_symlink(tmp / "Real", tmp / "link", true)) GTEST_SKIP() << test::kNoSymlinks;
  EXPECT_EQ(normalized_path_key(tmp / "link/MT4"), normalized_path_key(tmp / "Real/MT4"));
}

TEST(TerminalPathFs, ResolveInstallDir) {
  test::TempDir tmp;
  test::write_file(tmp / "MT5/terminal64.exe", "");
  fs::create_directories(tmp / "Empty");
  // The expected path is made canonical as well, because the temporary folder may itself lie
  // behind a link.
  EXPECT_EQ(resolve_install_dir(tmp / "MT5"), fs::canonical(tmp / "MT5"));
  EXPECT_FALSE(resolve_install_dir(tmp / "Empty").has_value());
  EXPECT_FALSE(resolve_install_dir(tmp / "nothing").has_value());
  // A folder named terminal.exe does not make an installation.
  fs::create_directories(tmp / "Fake/terminal.exe");
  EXPECT_FALSE(resolve_install_dir(tmp / "Fake").has_value());
  if (!test::try_make_symlink(tmp / "MT5", tmp / "viaLink", true)) GTEST_SKIP() << test::kNoSymlinks;
  // A path to the program file stands for the folder that holds it, here with the link resolved.
  EXPECT_EQ(resolve_install_dir(tmp / "viaLink/terminal64.exe"), fs::canonical(tmp / "MT5"));
}

TEST(TerminalPathFs, ReadOriginTxtTakesFirstLineThatResolves) {
  test::TempDir tmp;
  test::write_file(tmp / "pf/MT4/terminal.exe", "");
  const std::string pf = (tmp / "pf").string();
  // The first line leads to no installation, so the second is tried: its quotes come off and
  // `%PF%` is expanded. With no variables it names no folder, and the result is empty.
  test::write_file(tmp / "data/origin.txt", "Broker Name\r\n\"%PF%/MT4\"\r\n");
  EnvVars vars = {{"PF", pf}};
  EXPECT_EQ(read_origin_txt(tmp / "data", vars), fs::canonical(tmp / "pf/MT4"));
  EXPECT_FALSE(read_origin_txt(tmp / "data", {}).has_value());
  EXPECT_FALSE(read_origin_txt(tmp / "nowhere", vars).has_value());
}

TEST(TerminalPathFs, AnswersAreRememberedOnlyWhileAMemoLives) {
  test::TempDir tmp;
  test::write_file(tmp / "MT4/terminal.exe", "");
  test::write_file(tmp / "data/origin.txt", "Broker A");
  auto broker = [&] { return broker_from_origin(tmp / "data").value_or(""); };
  {
    const FileSystemMemo memo;
    EXPECT_TRUE(has_terminal_exe(tmp / "MT4"));
    EXPECT_EQ(broker(), "Broker A");
    // Both answers are already held by the memo, so changing the disk now shows whether later
    // calls ask again.
    fs::remove(tmp / "MT4/terminal.exe");
    test::write_file(tmp / "data/origin.txt", "Broker B");
    EXPECT_TRUE(has_terminal_exe(tmp / "MT4"));
    EXPECT_EQ(broker(), "Broker A");
    {
      const FileSystemMemo inner;  // a memo of its own asks afresh
      EXPECT_FALSE(has_terminal_exe(tmp / "MT4"));
      EXPECT_EQ(broker(), "Broker B");
    }
    // The inner memo has ended and the outer one is in force again with its old answers, untouched
    // by what the inner one found.
    EXPECT_TRUE(has_terminal_exe(tmp / "MT4"));
  }
  EXPECT_FALSE(has_terminal_exe(tmp / "MT4"));
  EXPECT_EQ(broker(), "Broker B");
}

TEST(TerminalPathFs, ProbeReportsCreationErrorAndLeavesNothing) {
  test::TempDir tmp;
  fs::create_directories(tmp / "ok");
  // The result is an error code, so false means the folder can be written to.
  EXPECT_FALSE(probe_dir_writable(tmp / "ok"));
  EXPECT_TRUE(fs::is_empty(tmp / "ok"));
  EXPECT_EQ(probe_dir_writable(tmp / "missing"), std::errc::no_such_file_or_directory);
  test::write_file(tmp / "file", "x");
#ifdef _WIN32
  // Windows names a file on the way as a missing path (ERROR_PATH_NOT_FOUND).
  EXPECT_EQ(probe_dir_writable(tmp / "file"), std::errc::no_such_file_or_directory);
#else
  EXPECT_EQ(probe_dir_writable(tmp / "file"), std::errc::not_a_directory);
#endif
}

TEST(TerminalPathFs, DetectPlatform) {
  test::TempDir tmp;
  // This folder alone speaks for MT5, so an MT4 answer below can come only from the name, which is
  // looked at first. A name that says nothing leaves the decision to the folder.
  fs::create_directories(tmp / "a/MQL5");
  EXPECT_EQ(detect_platform(tmp / "a", "MetaTrader 4 by X"), Platform::MT4);
  EXPECT_EQ(detect_platform(tmp / "a", "MT4 / MetaTrader 5"), Platform::MT4);
  EXPECT_EQ(detect_platform(tmp / "a", "Something"), Platform::MT5);
  // With signs of both platforms present, MT4 wins, just as it does when a name mentions both.
  fs::create_directories(tmp / "b/MQL4");
  fs::create_directories(tmp / "b/MQL5");
  test::write_file(tmp / "b/terminal.exe", "");
  test::write_file(tmp / "b/terminal64.exe", "");
  EXPECT_EQ(detect_platform(tmp / "b"), Platform::MT4);
  test::write_file(tmp / "c/terminal64.exe", "");
  EXPECT_EQ(detect_platform(tmp / "c"), Platform::MT5);
}

}  // namespace
