// The shared helpers under util/: text on ICU, digests, Base64 and random ids on the TLS library, time
// stamps, the percent-encoding the service addresses use, and the files the program owns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>
#endif

#include <date/date.h>

#include "http/service_url.hpp"
#include "error/app_error.hpp"
#include "support/child_process.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/c_file.hpp"
#include "util/crypto.hpp"
#include "util/file_copy.hpp"
#include "util/file_identity.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

using namespace zrv;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Text, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r(kFffd);
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA4\xE6\x8C\x87\xF0\x9F\x98\x80", true, "\xC3\xA4\xE6\x8C\x87\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                  // overlong: each byte on its own
      {"\xED\xA0\x80", false, r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE6\x8C", false, r},                      // a cut character is one replacement
      {"\xF0\x9F\x98"
       "x",
       false, r + "x"},
      {"\x80\x80", false, r + r},  // stray continuation bytes
      {"\0"s, true, "\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(text::utf8_lossy(c.in), c.lossy) << c.in;
  }
  std::size_t i = 0;
  const std::string mixed =
      "\xC3\xA4\xE6\x8C"
      "z";
  EXPECT_EQ(text::next_code_point(mixed, i), U'\u00E4');
  EXPECT_EQ(text::next_code_point(mixed, i), U'\uFFFD');
  EXPECT_EQ(text::next_code_point(mixed, i), U'z');
  EXPECT_EQ(i, mixed.size());
  EXPECT_EQ(text::utf8_sequence_length("\xE6\x8C\x87", 0), 3u);
  EXPECT_EQ(text::utf8_sequence_length("\xE6\x8C", 0), 0u);

  std::string out;
  text::append_utf8(out, U'\U0001F600');
  text::append_utf8(out, static_cast<char32_t>(0xD800));
  text::append_utf8(out, static_cast<char32_t>(0x110000));
  EXPECT_EQ(out, "\xF0\x9F\x98\x80" + r + r);
}

TEST(Text, TrimmingAndCase) {
  EXPECT_EQ(text::trim_unicode_space("\xE3\x80\x80 \t\xC2\xA0QUJD\r\n\xE2\x80\xA8"), "QUJD");
  // A byte that is not UTF-8 is no white space, even where its bits would spell one.
  EXPECT_EQ(text::trim_unicode_space("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");
  EXPECT_EQ(text::trim_unicode_space(" \n "), "");
  EXPECT_EQ(text::trim_chars("  a b\t", " \t"), "a b");

  EXPECT_EQ(text::unicode_lower("Ribbon-\xC3\x84\xCE\xA3-ABC"), "ribbon-\xC3\xA4\xCF\x83-abc");
  EXPECT_EQ(text::unicode_lower("A\xFF"
                                "B"),
            "a\xFF"
            "b");  // bytes that are not UTF-8 stay
  EXPECT_EQ(text::ascii_lower("\xC3\x84XyZ"), "\xC3\x84xyz");
  EXPECT_EQ(text::ascii_upper("con\xC2\xB9"), "CON\xC2\xB9");
  EXPECT_TRUE(text::ascii_iequals("Content-TYPE", "content-type"));
  EXPECT_FALSE(text::ascii_iequals("\xC3\x84", "\xC3\xA4"));
}

// Case and white space come from ICU on POSIX and from Windows (with fixed tables) on Windows: one table
// of cases that both must pass.
TEST(Text, CaseAndSpaceAgreeOnEverySystem) {
  struct Lower {
    const char* in;
    const char* out;
  };
  for (const Lower& c : std::initializer_list<Lower>{
           {"ABC xyz 09", "abc xyz 09"},
           {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // Latin-1 letters
           {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // Greek capital sigma and alpha
           {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},                  // Cyrillic
           {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // full-width A
           {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
           {"\xE6\x8C\x87\xE6\xA0\x87", "\xE6\x8C\x87\xE6\xA0\x87"},  // no case
       })
    EXPECT_EQ(text::unicode_lower(c.in), c.out) << c.in;

  struct Upper {
    std::u16string in;
    std::u16string out;
  };
  for (const Upper& c : std::initializer_list<Upper>{
           {u"c:\\program files\\mt4", u"C:\\PROGRAM FILES\\MT4"},
           {u"stra\u00DFe", u"STRASSE"},  // one letter becomes two
           {u"\uFB03x", u"FFIX"},         // a ligature becomes three
           {u"\u00E4\u03C3\u0436\uFF41", u"\u00C4\u03A3\u0416\uFF21"},
           {u"\U00010428", u"\U00010400"},
           {u"\u6307\u6807", u"\u6307\u6807"},
           {u"", u""},
       })
    EXPECT_EQ(text::unicode_upper(c.in), c.out);

  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(text::is_unicode_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'\u00AD', U'\u2060'})
    EXPECT_FALSE(text::is_unicode_space(c)) << static_cast<unsigned>(c);
}

TEST(BoundedRead, OnlyRegularFilesOfAtMostTheLimit) {
  test::TempDir dir;
  test::write_file(dir / "a.json", "12345");
  std::error_code ec;
  EXPECT_EQ(read_regular_file(dir / "a.json", 5, ec), "12345");
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_regular_file(dir / "a.json", 4, ec), "");
  EXPECT_EQ(ec, IoErrc::file_too_large);
  EXPECT_EQ(read_regular_file(dir.path(), 100, ec), "");
  EXPECT_TRUE(ec);  // the system's own error for a folder
  EXPECT_EQ(read_regular_file(dir / "missing", 100, ec), "");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  // The end of a file past the limit, from its first whole line.
  test::write_file(dir / "a.log", "first line\nsecond\nthird\n");
  EXPECT_EQ(read_regular_file_tail(dir / "a.log", 100, ec), "first line\nsecond\nthird\n");
  EXPECT_EQ(read_regular_file_tail(dir / "a.log", 12, ec), "third\n");
  EXPECT_FALSE(ec);
#ifndef _WIN32
  // A pipe is never opened: nothing here writes to it, so a read would wait for ever.
  test::make_fifo(dir / "p.json");
  EXPECT_TRUE(test::finishes_despite_fifo(dir / "p.json", [&] {
    std::error_code pec;
    EXPECT_EQ(read_regular_file(dir / "p.json", 100, pec), "");
    EXPECT_EQ(pec, IoErrc::not_regular_file);
    EXPECT_EQ(read_regular_file_tail(dir / "p.json", 100, pec), "");
    EXPECT_EQ(pec, IoErrc::not_regular_file);
  }));
#endif
}

TEST(Crypto, Base64KeepsItsStrictRulesAndMessages) {
  EXPECT_EQ(base64_encode("\x00\xff\x10"s), "AP8Q");
  EXPECT_EQ(base64_encode(""), "");
  for (const std::string& bytes : {""s, "M"s, "Ma"s, "Man"s, "\0\xFF\xFE\x01"s}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  for (const Bad& b :
       {Bad{"QUI", "invalid length 3"}, Bad{"QU\nI", "invalid symbol 10, offset 2"},
        Bad{" QUI", "invalid symbol 32, offset 0"}, Bad{"Q===", "invalid symbol 61, offset 1"},
        Bad{"QQ=A", "invalid symbol 65, offset 3"}, Bad{"QQ==QUI=", "invalid symbol 61, offset 2"},
        Bad{"QUJ=", "invalid last symbol 74, offset 2"}, Bad{"QR==", "invalid last symbol 82, offset 1"}}) {
    std::string why;
    EXPECT_FALSE(base64_decode(b.text, &why)) << b.text;
    EXPECT_EQ(why, b.message) << b.text;
  }
}

TEST(Crypto, DigestsAndHex) {
  EXPECT_EQ(hex_encode("\x00\xAB\xff"s), "00abff");
  EXPECT_EQ(hex_encode("\x00\xAB\xff"s, HexCase::Upper), "00ABFF");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("", HexCase::Upper), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Crypto, RandomIdsAreVersionFourUuids) {
  std::set<std::string> seen;
  for (int n = 0; n < 64; ++n) {
    const std::string id = random_uuid();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(random_uuid_hex().size(), 32u);
  EXPECT_EQ(random_hex(8).size(), 16u);
  unsigned char key[32] = {};
  ASSERT_TRUE(random_bytes(key, sizeof key));
}

TEST(Time, CompactStampAndRfc3339) {
  using namespace std::chrono;
  const auto t = date::sys_days(date::year{2024} / 5 / 1) + hours(8) + minutes(30) + seconds(5) + milliseconds(999);
  EXPECT_EQ(compact_utc_stamp(time_point_cast<system_clock::duration>(t)), "20240501-083005");
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(t)), "2024-05-01T08:30:05.999+00:00");
  EXPECT_EQ(parse_rfc3339(rfc3339_utc(time_point_cast<system_clock::duration>(t))), t);
}

TEST(Percent, EncodesAllButUnreservedAndDecodesBack) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f%\xC3\xA4"), "a%20b%2Fc%3Fd%3De%26f%25%C3%A4");
  EXPECT_EQ(percent_encode("\0x"s), "%00x");
  EXPECT_EQ(percent_encode(std::string_view()), "");
  EXPECT_EQ(percent_decode(std::string_view()), "");
  EXPECT_EQ(percent_decode("a%20b%2fc%C3%A4"), "a b/c\xC3\xA4");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%00"), "\0"s);
}

// ---------------------------------------------------------------------------------------------------
// Files the program owns: passing holds, read-only files, reads that let others rename

#ifdef _WIN32
const std::error_code kHeld(ERROR_SHARING_VIOLATION, std::system_category());
const std::error_code kRefused(ERROR_ACCESS_DENIED, std::system_category());  // a scanner's open, too
#else
const std::error_code kHeld(EBUSY, std::system_category());
const std::error_code kRefused(ETXTBSY, std::system_category());
#endif
const std::error_code kMissing = std::make_error_code(std::errc::no_such_file_or_directory);

TEST(OwnedFiles, OnlyAPassingHoldIsWaitedOutAndOnlyForItsBound) {
  EXPECT_TRUE(is_held_file_error(kHeld));
  EXPECT_TRUE(is_held_file_error(kRefused));
  EXPECT_FALSE(is_held_file_error(kMissing));
  EXPECT_FALSE(is_held_file_error(std::make_error_code(std::errc::no_space_on_device)));

  struct Case {
    const char* what;
    int failures;  // before success; -1: never succeeds
    std::error_code error;
    std::chrono::milliseconds bound;
    std::error_code result;
    bool retried;
  } cases[] = {
      {"a hold that passes", 3, kHeld, std::chrono::milliseconds(5000), {}, true},
      {"access refused for a moment", 2, kRefused, std::chrono::milliseconds(5000), {}, true},
      {"another error at once", 1, kMissing, std::chrono::milliseconds(5000), kMissing, false},
      {"a hold that outlasts the bound", -1, kHeld, std::chrono::milliseconds(100), kHeld, true},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const auto got = retry_while_held(c.bound, [&]() -> std::error_code {
      ++calls;
      return c.failures < 0 || calls <= c.failures ? c.error : std::error_code();
    });
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_EQ(calls > 1, c.retried) << c.what;
  }
}

// Windows refuses to replace or delete a read-only file (MetaTrader's own files may be); what the
// program owns goes all the same.
TEST(OwnedFiles, ReadOnlyFilesAreReplacedAndDeleted) {
  test::TempDir tmp;
  const fs::path from = tmp / "new.ex4", to = tmp / "installed.ex4", copy = tmp / "backup.ex4";
  test::write_file(from, "new");
  test::write_file(to, "old");
  test::make_read_only(to);
  ASSERT_TRUE(test::is_read_only(to));
  std::error_code ec;
  copy_file_replacing(from, to, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(test::read_file(to), "new");

  // A copy keeps the attribute (a roll-back puts the user's file back as it was); it still goes.
  test::make_read_only(from);
  copy_file_replacing(from, copy, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(test::is_read_only(copy));
  EXPECT_TRUE(remove_owned_file(copy, ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(remove_owned_file(copy, ec));  // gone already: no error
  EXPECT_FALSE(ec) << ec.message();
  // A finished copy takes its name whatever its attribute; a missing one is an error.
  rename_owned_file(from, copy, ec);
  EXPECT_FALSE(ec) << ec.message();
  rename_owned_file(from, copy, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(remove_owned_file(copy, ec));
  EXPECT_EQ(fs::directory_iterator(tmp.path())->path(), to);  // no part file left behind either
}

// A digest takes a while on a large file: meanwhile another program may rename or delete it.
TEST(OwnedFiles, ASharedReadLetsOthersRenameAndDelete) {
  test::TempDir tmp;
  const fs::path file = tmp / "package.zip", moved = tmp / "moved.zip";
  test::write_file(file, "abc");
  std::error_code ec;
  CFile f(open_native_file_shared(file, ec));
  ASSERT_TRUE(f) << ec.message();
  fs::rename(file, moved, ec);
  EXPECT_FALSE(ec) << ec.message();
  char buf[4] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f.get()), 3u);
  EXPECT_EQ(std::string(buf), "abc");
  EXPECT_TRUE(fs::remove(moved, ec)) << ec.message();
  f.reset();
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(open_native_file_shared(file, ec), nullptr);
  EXPECT_TRUE(ec);
}

// An on-access scanner opens every new file at once, for a moment, leaving others to read and write it
// but not to rename or delete it. Opens `file` so, says "held", keeps it 300 ms and ends.
int hold_as_scanner(const fs::path& file) {
#ifdef _WIN32
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  std::cout << "held" << std::endl;
  Sleep(300);
  CloseHandle(h);
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  std::cout << "held" << std::endl;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(fd);
#endif
  return 0;
}

// A finished copy or download takes its name, and a part file goes, while a scanner holds it (the
// backup and the download failed at once with "os error 5"). Wine shows the hold; elsewhere nothing
// stops a rename or delete of an open file, and the codes a hold gives are tested above.
TEST(OwnedFiles, AScannersHoldOnANewFileIsWaitedOut) {
  if (test::child_role() == "scan") std::exit(hold_as_scanner(text::path_from_text(*test::get_env("ZRV_TEST_HELD"))));
#ifdef _WIN32
  EXPECT_TRUE(is_held_file_error({ERROR_USER_MAPPED_FILE, std::system_category()}));
#endif
  test::TempDir tmp;
  const fs::path part = tmp.path() / text::path_from_text("备份 A.ex4.part"),
                 copy = tmp.path() / text::path_from_text("备份 A.ex4"), other = tmp / "B.ex4.part";
  test::write_file(part, "new");
  test::write_file(copy, "old");
  test::write_file(other, "left over");
  const auto while_scanned = [](const fs::path& file, const std::function<void()>& act) {
#ifdef _WIN32
    test::ChildProcess child = test::rerun_this_test("scan", {"ZRV_TEST_HELD=" + text::path_text(file)});
#else
    test::ChildProcess child([&] { return hold_as_scanner(file); });
#endif
    std::string line, seen;  // a re-run test program prints the test framework's lines first
    while (child.read_line(line) && line != "held") seen += line + "\n";
    ASSERT_EQ(line, "held") << seen;
    act();
    EXPECT_EQ(child.wait(), 0);
  };
  std::error_code ec;
  while_scanned(part, [&] { rename_owned_file(part, copy, ec); });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(test::read_file(copy), "new");
  while_scanned(other, [&] { EXPECT_TRUE(remove_owned_file(other, ec)); });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(other));
}

// A batch flushes every file and folder it holds, whichever way it takes (each file, side by side, or
// their file system at once), and reports a file that is gone.
TEST(Flush, ABatchFlushesEveryFileWhateverTheirNumberAndSize) {
  struct Case {
    const char* name;
    int files;
    std::size_t size;
  };
  for (const Case& c : {Case{"a few", 3, 100}, Case{"many small", 40, 100}, Case{"many large", 17, 1u << 20}}) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string bytes(c.size, 'x');
    FlushBatch batch;
    std::set<fs::path> files;
    for (int i = 0; i < c.files; ++i) {
      const fs::path file =
          tmp.path() / text::path_from_text("文件夹 " + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".ex4");
      fs::create_directories(file.parent_path());
      test::write_file(file, bytes);
      files.insert(file);
      batch.add_file(file);
      batch.add_folders_up_to(file, tmp.path());
    }
    std::set<fs::path> flushed, folders;
    std::mutex mu;
    set_flush_observer([&](Flushed what, const fs::path& p) {
      std::lock_guard lk(mu);
      (what == Flushed::FileData ? flushed : folders).insert(p);
    });
    EXPECT_FALSE(batch.flush());
    EXPECT_EQ(flushed, files);
    EXPECT_EQ(folders.size(), 4u);  // the three folders and the top
    flushed.clear();

    // One file removed before the flush: the batch says so and still flushes the others' folders.
    batch.add_file(*files.begin());
    batch.add_file(tmp.path() / "gone.ex4");
    batch.add_folder(tmp.path());
    EXPECT_TRUE(batch.flush());
    set_flush_observer(nullptr);
  }
}

// Names as a volume that ignores case compares them: every letter one for one, Cyrillic and Latin-1
// too, never a letter that becomes two, and never two letters the volume keeps apart: on Windows
// exactly as the system's ordinal comparison ignoring case; elsewhere as exFAT's up-case table, which
// keeps dotless ı from I, long ſ from S, the micro sign from Greek Μ, Georgian Mkhedruli from Mtavruli,
// and every letter beyond the BMP from its other case.
TEST(Text, NamesFoldAsAVolumeThatIgnoresCaseComparesThem) {
  struct Pair {
    const char* a;
    const char* b;
    bool one_name;
  };
  for (const Pair& c : std::initializer_list<Pair>{
           {"Indicators/Trend.ex4", "indicators/TREND.EX4", true},
           {"Indicators/\xD0\xA2\xD1\x80\xD0\xB5\xD0\xBD\xD0\xB4.ex4",
            "indicators/\xD1\x82\xD1\x80\xD0\xB5\xD0\xBD\xD0\xB4.ex4", true},  // Тренд, тренд
           {"\xC3\x84rger.ex4", "\xC3\xA4rger.ex4", true},                     // Ärger, ärger
           {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},                   // été, ÉTÉ
           {"\xCE\xA3\xCE\xB9\xCE\xB3\xCE\xBC\xCE\xB1", "\xCF\x83\xCE\xB9\xCE\xB3\xCE\xBC\xCE\xB1", true},  // Σιγμα
           {"\xEF\xBC\xA1.set", "\xEF\xBD\x81.set", true},  // full-width A, a
           {"Stra\xC3\x9F"
            "e.set",
            "STRASSE.set", false},                                   // ß is not SS
           {"\xF0\x90\x90\xA8.ex4", "\xF0\x90\x90\x80.ex4", false},  // Deseret 𐐨, 𐐀: beyond the BMP
           {"\xE6\x8C\x87\xE6\xA0\x87.ex4", "\xE6\x8C\x87\xE6\xA0\x87.ex4", true},  // no case
           {"a.ex4", "b.ex4", false},
       }) {
    EXPECT_EQ(text::name_case_fold(c.a) == text::name_case_fold(c.b), c.one_name) << c.a << " " << c.b;
#ifdef _WIN32
    const std::u16string a = text::utf8_to_utf16(c.a), b = text::utf8_to_utf16(c.b);
    EXPECT_EQ(CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.c_str()), -1,
                                   reinterpret_cast<const wchar_t*>(b.c_str()), -1, TRUE) == CSTR_EQUAL,
              c.one_name)
        << c.a << " " << c.b;
#endif
  }
  // The letters an exFAT volume keeps apart though Unicode gives one the other's upper case. Windows
  // may join some of them: there the system's comparison is the measure.
  for (const Pair& c : std::initializer_list<Pair>{
           {"Fiyat\xC4\xB1.ex4", "Fiyati.ex4", false},         // dotless ı
           {"Fiyat\xC4\xB1.ex4", "FIYATI.ex4", false},         //   and I
           {"Cro\xC5\xBFs.ex4", "Cross.ex4", false},           // long ſ
           {"\xC2\xB5Trend.ex4", "\xCE\x9CTrend.ex4", false},  // micro sign µ, Greek Μ
           {"\xE1\x83\x90.ex4", "\xE1\xB2\x90.ex4", false},    // Georgian ა, Ა
       }) {
#ifdef _WIN32
    const std::u16string a = text::utf8_to_utf16(c.a), b = text::utf8_to_utf16(c.b);
    const bool one_name = CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.c_str()), -1,
                                               reinterpret_cast<const wchar_t*>(b.c_str()), -1, TRUE) == CSTR_EQUAL;
#else
    const bool one_name = c.one_name;
#endif
    EXPECT_EQ(text::name_case_fold(c.a) == text::name_case_fold(c.b), one_name) << c.a << " " << c.b;
  }
  EXPECT_EQ(text::name_case_fold("MQL4/Indicators/a.ex4"), "MQL4/INDICATORS/A.EX4");
  EXPECT_EQ(text::name_case_fold("a\xFF"
                                 "b"),
            "A\xFF"
            "B");  // bytes that are not UTF-8 stay
}

// Each volume compares names by its own table. exFAT's joins ς and Σ and keeps U+023F and U+2C7E apart
// (Windows' own table does the opposite); for a volume whose table is not known, both pairs are one name,
// and so is every pair that either table joins.
TEST(Text, NamesFoldByTheTableOfTheirVolume) {
  const std::string small_s_swash = "\xC8\xBF", capital_s_swash = "\xE2\xB1\xBE";  // U+023F, U+2C7E
  const std::string final_sigma = "\xCF\x82", sigma = "\xCE\xA3";                  // ς, Σ
  const auto one_name = [](const std::string& a, const std::string& b, text::NameTable table) {
    return text::name_case_fold(a + ".ex4", table) == text::name_case_fold(b + ".EX4", table);
  };
  EXPECT_TRUE(one_name(final_sigma, sigma, text::NameTable::Exfat));
  EXPECT_FALSE(one_name(small_s_swash, capital_s_swash, text::NameTable::Exfat));
  EXPECT_TRUE(one_name(final_sigma, sigma, text::NameTable::Either));
  EXPECT_EQ(one_name(small_s_swash, capital_s_swash, text::NameTable::Either),
            one_name(small_s_swash, capital_s_swash, text::NameTable::System));
  EXPECT_FALSE(one_name("a", "b", text::NameTable::Either));
#ifdef _WIN32
  EXPECT_TRUE(one_name(small_s_swash, capital_s_swash, text::NameTable::Either));
  // What Windows' own table (Wine's here) makes of the two pairs.
  std::printf("system table: U+023F/U+2C7E %s, final sigma/sigma %s\n",
              one_name(small_s_swash, capital_s_swash, text::NameTable::System) ? "one name" : "two",
              one_name(final_sigma, sigma, text::NameTable::System) ? "one name" : "two");
#endif
  // Either joins all that each joins; surrogate halves stay themselves.
  std::size_t wider = 0;
  for (char32_t u = 0; u < 0x10000; ++u) {
    const auto unit = static_cast<char16_t>(u);
    const char16_t key = text::name_unit_upper(unit, text::NameTable::Either);
    for (const auto table : {text::NameTable::System, text::NameTable::Exfat}) {
      if (text::name_unit_upper(text::name_unit_upper(unit, table), text::NameTable::Either) != key)
        ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(u);
    }
    wider +=
        text::name_unit_upper(key, text::NameTable::System) != text::name_unit_upper(unit, text::NameTable::System);
    if (u >= 0xD800 && u < 0xE000) {
      EXPECT_EQ(key, unit);
    }
  }
#ifdef _WIN32
  EXPECT_GT(wider, 0u);  // ς, at least, joins a class of the system's
#else
  EXPECT_EQ(wider, 0u);  // one table
#endif
}

#ifdef _WIN32
// Every UTF-16 unit folds as the system's ordinal comparison ignoring case takes it: the units it calls
// equal, and only those, have one upper case. The comparison is a total order of the units' upper cases,
// so sorting all 65,536 by it leaves each set of equal units side by side.
TEST(Text, NameFoldIsTheSystemsOrdinalComparisonIgnoringCaseForEveryUnit) {
  const auto compare = [](wchar_t a, wchar_t b) { return CompareStringOrdinal(&a, 1, &b, 1, TRUE); };
  std::vector<wchar_t> units(0x10000);
  for (std::size_t u = 0; u < units.size(); ++u) units[u] = static_cast<wchar_t>(u);
  std::stable_sort(units.begin(), units.end(), [&](wchar_t a, wchar_t b) { return compare(a, b) == CSTR_LESS_THAN; });
  std::size_t joined = 0, wrong = 0;
  for (std::size_t i = 1; i < units.size(); ++i) {
    const bool equal = compare(units[i - 1], units[i]) == CSTR_EQUAL;
    const bool one_key = text::name_unit_upper(static_cast<char16_t>(units[i - 1])) ==
                         text::name_unit_upper(static_cast<char16_t>(units[i]));
    joined += equal;
    if (equal != one_key && ++wrong <= 10)
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(units[i - 1]) << " U+"
                    << static_cast<unsigned>(units[i]) << " equal " << equal;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(joined, 1000u);  // the system's table, not only A–Z
  for (char16_t u = 0xD800; u < 0xE000; ++u) EXPECT_EQ(text::name_unit_upper(u), u);
}
#else
// The up-case table is the one exFAT volumes carry: all 65,536 units, each mapped to itself but for the
// 874 letters of its ranges; A–Z folded, no surrogate half touched, a unit's upper case its own upper
// case, and never two letters joined that Unicode's simple upper case (ICU's) keeps apart. (Its few
// oddities, such as Ⱥ to ⱥ, join what Unicode joins too.)
TEST(Text, NameFoldIsTheExfatUpcaseTable) {
  const auto unicode_upper = [](char32_t u) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(u))); };
  std::size_t mapped = 0;
  for (char32_t u = 0; u < 0x10000; ++u) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<unsigned>(u));
    const char16_t up = text::name_unit_upper(static_cast<char16_t>(u));
    mapped += up != u;
    EXPECT_EQ(text::name_unit_upper(up), up);
    EXPECT_EQ(unicode_upper(u), unicode_upper(up));
    if (u >= 0xD800 && u < 0xE000) {
      EXPECT_EQ(up, u);
    } else if (u < 0x80) {
      EXPECT_EQ(up, u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u);
    }
  }
  EXPECT_EQ(mapped, 874u);
}
#endif

#ifndef _WIN32
// Whether a Linux folder ignores case is asked with a name that differs from one it holds in ASCII
// letters only: volumes fold other letters each their own way. A root folder named "Aı" on a volume
// that folds as exFAT does (ı is not I there) is looked up as "aı", never as "AI"; a folder whose
// names have no ASCII letter is not asked through them.
TEST(FileIdentity, AFolderIgnoresCaseWhenANameDifferingInAsciiLettersIsFound) {
  using Listed = std::set<std::string>;
  using Fold = std::string (*)(std::string_view);
  // A volume that takes a name for a listed one when the two fold alike.
  const auto volume = [](const Listed& listed, Fold fold) {
    return [&listed, fold](const std::string& name) {
      return std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return fold(l) == fold(name); });
    };
  };
  const Fold exfat = [](std::string_view n) { return text::name_case_fold(n); }, ascii_only = text::ascii_upper;
  const Fold exact = [](std::string_view n) { return std::string(n); };
  struct Case {
    Listed listed;
    std::optional<bool> on_exfat, on_ascii_only, on_exact;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{".", "..", "A\xC4\xB1"}, true, true, false},                        // Aı
           {{".", "..", "A\xC4\xB1", "MQL4"}, true, true, false},                //   beside MQL4
           {{"A\xC4\xB1", "a\xC4\xB1"}, false, false, false},                    // both spellings listed
           {{".", "..", "\xC3\xA4"}, std::nullopt, std::nullopt, std::nullopt},  // ä: no ASCII letter
           {{".", "..", "\xE6\x8C\x87\xE6\xA0\x87"}, std::nullopt, std::nullopt, std::nullopt},  // 指标
       }) {
    std::string names;
    for (const auto& n : c.listed) names += n + " ";
    EXPECT_EQ(names_ignore_case_by(c.listed, volume(c.listed, exfat)), c.on_exfat) << names;
    EXPECT_EQ(names_ignore_case_by(c.listed, volume(c.listed, ascii_only)), c.on_ascii_only) << names;
    EXPECT_EQ(names_ignore_case_by(c.listed, volume(c.listed, exact)), c.on_exact) << names;
  }
  // The temporary folder tells names apart by case: so it says, whether it holds "Aı" or nothing, and
  // the probe file that asks about an empty folder is gone afterwards.
  test::TempDir tmp;
  fs::create_directories(tmp / "root" / "A\xC4\xB1");
  fs::create_directories(tmp / "empty");
  EXPECT_FALSE(names_ignore_case(tmp / "root"));
  EXPECT_FALSE(names_ignore_case(tmp / "empty"));
  EXPECT_TRUE(fs::is_empty(tmp / "empty"));
}
#endif

// What a file or folder is, however a path reaches it: through a folder link, in other letter case where
// the volume ignores case, by its short 8.3 name where the volume gives one. A link not followed is an
// entry of its own.
TEST(FileIdentity, OneFileOrFolderByEveryPathThatReachesIt) {
  test::TempDir tmp;
  const fs::path folder = tmp / "Long Folder Name";
  const fs::path file = folder / "Trend Indicator.ex4";
  fs::create_directories(folder);
  test::write_file(file, "x");
  test::write_file(folder / "Other.ex4", "y");
  const auto folder_id = volume_file_id(folder, true), file_id = volume_file_id(file, false);
  ASSERT_TRUE(folder_id && file_id);
  EXPECT_NE(file_id, folder_id);
  EXPECT_NE(file_id, volume_file_id(folder / "Other.ex4", false));
  EXPECT_FALSE(volume_file_id(folder / "None.ex4", false));

  struct Spelling {
    std::string how;
    fs::path folder, file;
  };
  std::vector<Spelling> spellings;
  if (names_ignore_case(folder))
    spellings.push_back({"letter case", tmp / "LONG FOLDER name", tmp / "long folder NAME" / "TREND indicator.EX4"});
#ifdef _WIN32
  const auto short_of = [](const fs::path& p) {
    std::wstring buf(MAX_PATH, L'\0');
    const DWORD n = GetShortPathNameW(p.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n < buf.size() ? n : 0);
    return fs::path(buf);
  };
  if (const fs::path s = short_of(file); !s.empty() && s.filename() != file.filename())
    spellings.push_back({"short name", s.parent_path(), s});
#endif
  if (test::try_make_symlink(folder, tmp / "link", true)) {
    spellings.push_back({"folder link", tmp / "link", tmp / "link" / "Trend Indicator.ex4"});
    EXPECT_NE(volume_file_id(tmp / "link", false), folder_id);
  }
  if (spellings.empty()) GTEST_SKIP() << "this volume gives a folder no other path: no link, case or short name";
  for (const auto& s : spellings) {
    EXPECT_EQ(volume_file_id(s.folder, true), folder_id) << s.how << ": " << s.folder.string();
    EXPECT_EQ(volume_file_id(s.file, false), file_id) << s.how << ": " << s.file.string();
  }
}

// A file's number tells it from others only where its volume keeps it: FAT and exFAT may give a file
// another (a volume in user space gives one for each spelling of a name), a redirector may give 0 for
// every file. Such an identity is unknown, equal to none, not even to itself; a 128-bit id is the whole
// id, its high half too.
TEST(FileIdentity, AnIdentityTheVolumeDoesNotKeepIsUnknownAndEqualsNone) {
  struct Case {
    std::string file_system;
    std::uint64_t high, low;
    bool known;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"NTFS", 0, 0x5000000001234, true},
           {"ReFS", 7, 0, true},
           {"", 0, 42, true},  // a file system that does not say: its number counts
           {"NTFS", 0, 0, false},
           {"", 0, 0, false},
           {"FAT32", 0, 42, false},
           {"FAT", 0, 42, false},
           {"exFAT", 0, 42, false},
           {"exfat", 0, 42, false},
           {"vfat", 0, 42, false},
           {"fuse", 0, 42, false},
       }) {
    SCOPED_TRACE(c.file_system + " " + std::to_string(c.low));
    EXPECT_EQ(file_system_keeps_file_ids(c.file_system),
              c.file_system.empty() || c.file_system == "NTFS" || c.file_system == "ReFS");
    const VolumeFileId id = volume_file_id_of(9, c.high, c.low, c.file_system);
    EXPECT_EQ(id.known, c.known);
    EXPECT_EQ(id == volume_file_id_of(9, c.high, c.low, c.file_system), c.known);
    EXPECT_FALSE(id == volume_file_id_of(8, c.high, c.low, c.file_system));
  }
  EXPECT_FALSE(volume_file_id_of(9, 1, 5, "ReFS") == volume_file_id_of(9, 2, 5, "ReFS"));

  // The temporary folder's volume, as this system gives it, keeps its numbers; one that is simulated
  // not to gives a folder a number each time it is asked, and none equals another.
  test::TempDir tmp;
  const std::string file_system = volume_file_system(tmp.path());
  std::printf("the temporary folder's file system: \"%s\"\n", file_system.c_str());
  const auto id = volume_file_id(tmp.path(), true);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->known);
  EXPECT_EQ(volume_file_id(tmp.path(), true), id);
  for (const std::string moving : {"fuse", "exfat"}) {
    simulate_volume_file_system_for_test(moving);
    const auto a = volume_file_id(tmp.path(), true), b = volume_file_id(tmp.path(), true);
    EXPECT_EQ(volume_file_system(tmp.path()), moving);
    EXPECT_EQ(names_ignore_case(tmp.path()), moving == "exfat");
    simulate_volume_file_system_for_test("");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->known || b->known);
    EXPECT_NE(a->index, b->index);
    EXPECT_FALSE(a == b);
  }
  EXPECT_EQ(volume_file_system(tmp.path()), file_system);
#ifdef _WIN32
  // Two handles of one folder hold one folder; of two folders, two.
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  const auto open = [](const fs::path& p) {
    return CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  HANDLE a = open(tmp / "a"), a2 = open(tmp / "a"), b = open(tmp / "b");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(same_open_file(a, a2));
  EXPECT_FALSE(same_open_file(a, b));
  EXPECT_EQ(open_volume_file_id(a), volume_file_id(tmp / "a", true));
  CloseHandle(a);
  CloseHandle(a2);
  CloseHandle(b);
#endif
}

// A rename of the program's own files never copies: across volumes it fails, names the cause, and the
// file stays where it was (MinGW's std::filesystem::rename copies there, and leaves the copy unflushed).
// Another volume here is /dev/shm, a file system of its own on Linux, and under Wine as Z:\dev\shm.
TEST(OwnedFiles, ARenameAcrossVolumesFailsAndMovesNothing) {
  test::TempDir tmp;
  const auto shm = test::other_volume_folder();
  if (!shm) GTEST_SKIP() << "no second volume here (/dev/shm)";
  const test::TempDir elsewhere(*shm);
  test::write_file(tmp / "a.ex4", "a");
  std::error_code ec;
  rename_in_volume(tmp / "a.ex4", elsewhere / "a.ex4", ec);
  if (!ec && !fs::exists(tmp / "a.ex4")) GTEST_SKIP() << shm->string() << " lies on the temporary folder's volume";
  EXPECT_TRUE(is_other_volume(ec)) << ec.message();
  EXPECT_EQ(test::read_file(tmp / "a.ex4"), "a");
  EXPECT_FALSE(fs::exists(elsewhere / "a.ex4"));
  // On one volume it renames, replacing the file there.
  test::write_file(tmp / "b.ex4", "b");
  rename_in_volume(tmp / "a.ex4", tmp / "b.ex4", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(test::read_file(tmp / "b.ex4"), "a");
}

// A file written while its writeback runs on another thread ends whole, also with the thread poked
// after every write and stopped before the file is closed.
TEST(Flush, AFileWrittenBackMeanwhileEndsWhole) {
  test::TempDir tmp;
  const fs::path file = tmp / "package.zip.part";
  std::string expected;
  {
    CFile out(open_native_file(file, "wb"));
    ASSERT_TRUE(out);
    Writeback writeback(out.get(), file);
    for (int i = 0; i < 64; ++i) {
      const std::string block(64u << 10, static_cast<char>('a' + i % 26));
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), out.get()), block.size());
      expected += block;
      writeback.poke();
    }
    writeback.stop();
  }
  EXPECT_EQ(test::read_file(file), expected);
}

// A file replaced piece by piece: the target changes only at the commit, and holds then exactly what was
// written (pieces past the writeback step included); a writer dropped unfinished or failed leaves the
// old file and no temporary file behind.
TEST(AtomicFile, WrittenInPiecesReplacedOnlyWhenCommitted) {
  test::TempDir tmp;
  const fs::path file = tmp / "manifest.json";
  test::write_file(file, "old");
  auto only_the_file = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++n;
    return n == 1;
  };
  {
    AtomicFileWriter out(file);
    out.write("new ");
    out.write("text");
    EXPECT_EQ(test::read_file(file), "old");
  }  // not committed
  EXPECT_EQ(test::read_file(file), "old");
  EXPECT_TRUE(only_the_file());

  std::string expected;
  AtomicFileWriter out(file);
  for (int i = 0; i < 40; ++i) {
    const std::string block((1u << 20) / 3, static_cast<char>('a' + i % 26));
    out.write(block);
    expected += block;
  }
  EXPECT_EQ(test::read_file(file), "old");
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(test::read_file(file), expected);
  EXPECT_TRUE(only_the_file());

  AtomicFileWriter nowhere(tmp / "missing" / "manifest.json");
  nowhere.write("x");
  EXPECT_TRUE(nowhere.commit());
  EXPECT_EQ(test::read_file(file), expected);
  EXPECT_TRUE(only_the_file());
}

}  // namespace
