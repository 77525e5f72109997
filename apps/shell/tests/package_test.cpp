// Unpacking packages: hostile archives never write outside the stage folder, the inner manifest, the
// asset tests and the deploy-type table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "deploy/entry_paths.hpp"
#include "deploy/unpack.hpp"
#include "error/app_error.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

using namespace zrv;
using test::ZipEntry;
namespace fs = std::filesystem;

namespace {

// Reads four bytes, lowest first, so 64 00 00 00 (hex) gives 100. Each byte goes through uint8_t
// because a plain char may be signed, and a byte of 0x80 or above would then smear ones over the
// higher bits. The top byte is widened to 32 unsigned bits before its shift, which keeps it out of
// an int's sign bit. The caller must make sure that at + 3 lies inside the string.
std::uint32_t get32(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
// The counterpart of get32: overwrites four bytes in place, lowest first. The string keeps its
// length, so the offsets stored elsewhere in the archive stay right after an edit.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rewrites the archive's headers: `edit(central_header_offset, bytes)` for each central directory entry.
void edit_central(const fs::path& p, const std::function<void(std::string&, std::size_t, std::size_t)>& edit) {
  // Headers are found by their four signature bytes alone, not by walking the directory, so the
  // names and data of an archive edited here must not contain that sequence. The third argument
  // given to `edit` counts the headers from 0 in directory order.
  std::string b = test::read_file(p);
  std::size_t n = 0;
  for (std::size_t pos = b.find("PK\x01\x02"); pos != std::string::npos; pos = b.find("PK\x01\x02", pos + 4))
    edit(b, pos, n++);
  // The temporary stream is closed at the end of this statement, so the changed archive is
  // complete on disk when the function returns.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

// Every path below `root`, relative, "/"-separated; links marked with "@".
std::set<std::string> tree(const fs::path& root) {
  // A sorted set makes comparisons independent of the order in which the file system lists its
  // entries.
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The relative path is worked out from the text alone, without resolving links, and
    // generic_string gives "/" on Windows too.
    std::string rel = it->path().lexically_relative(root).generic_string();
    // The link test has to come first: is_directory follows links, so a link to a folder would
    // otherwise be marked "/" and pass for a real one. The iterator does not descend into linked
    // folders by default.
    if (it->is_symlink()) rel += "@";
    else if (it->is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// Googletest builds a new fixture for each test, so each starts with its own temporary folder and
// an empty stage. `tmp` must stay declared before the two paths, which are initialised from it.
struct Unpack : ::testing::Test {
  test::TempDir tmp;
  fs::path zip = tmp / "pkg.zip";
  // Two levels below the temporary folder, so that an escape would still land where
  // expect_contained looks: "a/../../x.ex4" would reach jobs/x.ex4, and "MQL4/../../../x.ex4"
  // would reach x.ex4 beside pkg.zip.
  fs::path stage = tmp / "jobs/stage";
  void SetUp() override { fs::create_directories(stage); }
  // Replaces the archive but does not empty the stage, so a test that calls this several times
  // finds the files of earlier calls still there.
  PackageInnerManifest run(const std::vector<ZipEntry>& entries, UnpackLimits limits = {}) {
    test::write_zip(zip, entries);
    return extract_package(zip, stage, limits);
  }
  // Nothing but the archive and the stage tree exists in the temporary folder, and no links anywhere.
  void expect_contained() {
    for (const auto& p : tree(tmp.path())) {
      EXPECT_TRUE(p == "pkg.zip" || p == "jobs/" || p == "jobs/stage/" || p.starts_with("jobs/stage/")) << p;
      EXPECT_FALSE(p.ends_with("@")) << p;
    }
  }
};

// One archive and its expected outcome. The cases are filled in by position, so the order of the
// fields matters. With neither `error` nor `damage` set, unpacking must succeed and leave exactly
// `stage_files`; otherwise it must be refused and `stage_files` is not looked at.
struct Hostile {
  const char* label;
  std::vector<ZipEntry> entries;
  std::set<std::string> stage_files;  // expected stage tree when the unpacking succeeds
  std::optional<ErrorKind> error = std::nullopt;
  std::string error_text = {};  // prefix of the error's text
  // Called on the finished archive before it is unpacked, for faults put in by changing its bytes
  // afterwards.
  std::function<void(const fs::path&)> damage = nullptr;
  UnpackLimits limits = {};
};

ZipEntry ok_entry() { return {"MQL4/Indicators/ok.ex4", "good"}; }
// Lists the parent folders as well, because tree() reports folders as entries of their own.
const std::set<std::string> kOkTree = {"MQL4/", "MQL4/Indicators/", "MQL4/Indicators/ok.ex4"};

TEST_F(Unpack, HostileArchivesNeverWriteOutsideTheStageFolder) {
  // 3 MiB of zeros, three times the 1 MiB limit set just below, and highly compressible, so the
  // archive itself stays small.
  const std::string zeros(3 << 20, '\0');
  UnpackLimits small;
  small.max_total_bytes = 1 << 20;
  std::vector<Hostile> cases = {
      {"zip-slip with slashes",
       {{"../x.ex4", "bad"}, {"a/../../x.ex4", "bad"}, {"MQL4/../../../x.ex4", "bad"}, ok_entry()},
       kOkTree},
      {"zip-slip with backslashes",
       {{"..\\x.ex4", "bad"}, {"a\\..\\..\\x.ex4", "bad"}, {"a/..\\..\\x.ex4", "bad"}, ok_entry()},
       kOkTree},
      {"absolute and UNC",
       {{"/tmp/x.ex4", "bad"}, {"\\x.ex4", "bad"}, {"\\\\srv\\share\\x.ex4", "bad"}, ok_entry()},
       kOkTree},
      {"drive letters and streams",
       {{"C:/x.ex4", "bad"}, {"C:x.ex4", "bad"}, {"c:\\x.ex4", "bad"}, {"MQL4/a.ex4:stream", "bad"}, ok_entry()},
       kOkTree},
      {"device names and dotted names",
       {{"CON", "bad"},
        {"MQL4/aux.txt", "bad"},
        {"nul.ex4", "bad"},
        {"COM1.log", "bad"},
        {".../x.ex4", "bad"},
        {"MQL4/x.ex4.", "bad"},
        ok_entry()},
       kOkTree},
      {"symlink entries",
       {{"evil", "../../outside", true, false, true}, {"MQL4/lnk", "/etc", false, false, true}, ok_entry()},
       kOkTree},
      {"duplicate names keep the later data", {{"dup.txt", "first"}, {"dup.txt", "second"}}, {"dup.txt"}},
      {"encrypted entry after good ones",
       {ok_entry(), {"../enc.ex4", "secret data", true, true}},
       {},
       ErrorKind::DeployUnzipFailed,
       "unsupported Zip archive: Password required to decrypt file"},
      {"other compression method",
       {{"b.ex4", "bzip data bzip data", true, false, false, true}},
       {},
       ErrorKind::DeployUnzipFailed,
       "unsupported Zip archive: Compression method not supported"},
      {"corrupt CRC",
       {{"crc.ex4", "CRC-CHECKED-CONTENT", false}},
       {},
       ErrorKind::SystemIo,
       "Invalid checksum",
       [](const fs::path& p) { ASSERT_TRUE(test::patch_bytes(p, "CRC-CHECKED-CONTENT", "CRC-CHECKED-CONTENX")); }},
      {"bomb by declared size",
       {{"zeros.bin", zeros}},
       {},
       ErrorKind::DeployUnzipFailed,
       "invalid Zip archive: unpacked size exceeds",
       nullptr,
       small},
      {"bomb that lies about its size",
       {{"zeros.bin", zeros}},
       {},
       ErrorKind::DeployUnzipFailed,
       "invalid Zip archive: unpacked size exceeds",
       [](const fs::path& p) {
         // Declared sizes of 100 bytes in both headers; the deflate data still holds 3 MiB.
         edit_central(p, [](std::string& b, std::size_t at, std::size_t) {
           // The uncompressed size in the central header, at offset 24.
           put32(b, at + 24, 100);
           // Offset 42 of the central header holds the position of the entry's local header, whose
           // own uncompressed size is at offset 22. Both copies are changed so that the two
           // headers agree on 100 bytes and the lie shows only when the data is inflated.
           put32(b, get32(b, at + 42) + 22, 100);
         });
       },
       small},
      {"entries that overlap each other's data",
       {{"a1.bin", zeros.substr(0, 700 << 10), false}, {"a2.bin", "x", false}, {"a3.bin", "y", false}},
       {},
       ErrorKind::DeployUnzipFailed,
       "invalid Zip archive: entries overlap each other's data",
       [](const fs::path& p) {
         // Every central entry points at the first entry's data, sizes included.
         edit_central(p, [](std::string& b, std::size_t at, std::size_t n) {
           // Static because `edit` is called once per header: the values recorded at the first
           // entry must still be there for the second and third.
           static std::uint32_t comp = 0, size = 0, crc = 0;
           if (n == 0) {
             comp = get32(b, at + 20), size = get32(b, at + 24), crc = get32(b, at + 16);
             return;
           }
           // The checksum is copied along with the sizes, so the later entries describe the first
           // entry's data consistently. One copy is 716,800 bytes, below the 1,048,576 limit,
           // while three make 2,150,400; the expected text shows that the overlap is what gets
           // reported, not the total.
           put32(b, at + 16, crc);
           put32(b, at + 20, comp);
           put32(b, at + 24, size);
           // Relies on the first entry's local header standing at the very start of the archive.
           put32(b, at + 42, 0);
         });
       },
       small},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case from an empty stage; files left by the previous one would spoil both the
    // tree comparison and the count of written bytes.
    fs::remove_all(stage);
    fs::create_directories(stage);
    test::write_zip(zip, c.entries);
    if (c.damage) c.damage(zip);
    bool refused = false;
    try {
      extract_package(zip, stage, c.limits);
    } catch (const AppError& e) {
      refused = true;
      // A refusal of a case that expects none is not judged here; the `refused` flag makes it fail
      // further down.
      if (c.error) {
        EXPECT_EQ(e.kind(), *c.error) << e.text();
        EXPECT_TRUE(e.text().starts_with(c.error_text)) << e.text();
      }
    }
    // The stage tree is compared for successful cases alone, since a refused archive may have
    // written some entries before it was stopped.
    if (c.error || c.damage) {
      EXPECT_TRUE(refused);
    } else {
      EXPECT_FALSE(refused);
      EXPECT_EQ(tree(stage), c.stage_files);
    }
    // What a refused bomb wrote stays below the limit.
    std::uintmax_t written = 0;
    // Counts what is really on disk, not what the headers declare, so it also covers the archive
    // with false sizes.
    for (auto& e : fs::recursive_directory_iterator(stage))
      if (e.is_regular_file()) written += e.file_size();
    EXPECT_LE(written, c.limits.max_total_bytes);
    expect_contained();
  }
  EXPECT_EQ(test::read_file(stage / ".." / ".." / "pkg.zip").size() > 0, true);
}

// Names Windows cannot hold are left out and named, each once, in archive order; a name that would leave
// the stage goes unmentioned. What Windows would take stays written, on every system alike.
TEST_F(Unpack, NamesWindowsCannotHoldAreLeftOutAndNamed) {
  // `holds` is the expected answer of both name checks. The pairs mark the edges: COM1 to COM9
  // style names are refused but COM10 is not, NUL but not NULL, a trailing dot or space but not a
  // leading dot, and a device name counts with an extension or as a folder ("con.d/a").
  struct Name {
    const char* name;
    bool holds;
  } names[] = {
      {"MQL4/What?.txt", false}, {"MQL4/a|b.txt", false},   {"MQL4/a<b", false},      {"MQL4/a>b", false},
      {"MQL4/a\"b\"", false},    {"MQL4/a*b", false},       {"MQL4/a:b", false},      {"MQL4/tab\t.txt", false},
      {"MQL4/cr\r.txt", false},  {"MQL4/NUL.txt", false},   {"MQL4/con", false},      {"MQL4/Com1.log", false},
      {"MQL4/LPT9", false},      {"MQL4/aux .txt", false},  {"MQL4/x.", false},       {"MQL4/x ", false},
      {"MQL4/.../x", false},     {"Bad?/x.ex4", false},     {"MQL4/COM10.txt", true}, {"MQL4/NULL.txt", true},
      {"MQL4/con.d/a", false},   {"MQL4/.hidden", true},    {"MQL4/a b.ex4", true},   {"MQL4/趋势[1].ex4", true},
      {"MQL4/a.b.c", true},      {"MQL4/x/../y.ex4", true},
  };
  // Both of these would leave the stage, one by its parent step and one by its drive letter, so
  // they are written to the archive but never added to `expected`. A colon deeper in the path, as
  // in "MQL4/a:b", is reported.
  std::vector<ZipEntry> entries = {{"../out.ex4", "bad"}, {"C:x.ex4", "bad"}};
  std::vector<std::string> expected;
  for (const auto& n : names) {
    EXPECT_EQ(windows_can_hold_entry_name(n.name), n.holds) << n.name;
    EXPECT_EQ(is_safe_entry_name(n.name), n.holds) << n.name;
    entries.push_back({n.name, "x"});
    if (!n.holds) expected.push_back(n.name);
  }
  // Repeats the first refused name without extending `expected`, so a second mention in the list
  // would fail the comparison.
  entries.push_back({"MQL4/What?.txt", "again"});
  test::write_zip(zip, entries);
  std::vector<std::string> left_out;
  extract_package(zip, stage, {}, nullptr, &left_out);
  EXPECT_EQ(left_out, expected);
  // "MQL4/x/../y.ex4" arrives as MQL4/y.ex4 and leaves no MQL4/x/ behind; the refused entries
  // leave no folders such as Bad?/ or con.d/ either.
  EXPECT_EQ(tree(stage), (std::set<std::string>{"MQL4/", "MQL4/COM10.txt", "MQL4/NULL.txt", "MQL4/.hidden",
                                                "MQL4/a b.ex4", "MQL4/趋势[1].ex4", "MQL4/a.b.c", "MQL4/y.ex4"}));
  expect_contained();
}

// Every entry to be written is shown to the check, in archive order, before anything of it is written;
// what the check throws ends the unpacking there.
TEST_F(Unpack, EntryCheckSeesEachEntryBeforeItIsWritten) {
  std::vector<std::string> seen;
  UnpackLimits limits;
  // The check receives the name as it stands in the archive and the resolved path below the stage:
  // "MQL4/./a.ex4" comes with MQL4/a.ex4, and a folder entry loses its final slash.
  limits.check_entry = [&](std::string_view name, const fs::path& rel) {
    seen.push_back(std::string(name) + " " + rel.generic_string());
    EXPECT_FALSE(fs::exists(stage / rel)) << name;
    if (name.find("stop") != std::string_view::npos) throw AppError(ErrorKind::DeployInvalidPath, "stopped");
  };
  try {
    run({{"MQL4/Folder/", ""},
         {"MQL4/./a.ex4", "a"},
         {"bad?.ex4", "x"},
         {"MQL4/stop.ex4", "s"},
         {"MQL4/later.ex4", "l"}},
        limits);
    ADD_FAILURE() << "not stopped";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "stopped");
  }
  // "bad?.ex4" is absent because names that are left out are not shown to the check, and
  // "MQL4/later.ex4" because the exception ended the run before it.
  EXPECT_EQ(seen, (std::vector<std::string>{"MQL4/Folder/ MQL4/Folder", "MQL4/./a.ex4 MQL4/a.ex4",
                                            "MQL4/stop.ex4 MQL4/stop.ex4"}));
  // What was written before the exception stays; nothing is rolled back, and the stopped entry
  // itself leaves no file.
  EXPECT_EQ(tree(stage), (std::set<std::string>{"MQL4/", "MQL4/Folder/", "MQL4/a.ex4"}));
}

TEST_F(Unpack, EncryptedEntryLeavesEarlierEntriesWritten) {
  EXPECT_THROW(run({ok_entry(), {"enc.ex4", "secret", true, true}, {"later.ex4", "x"}}), AppError);
  // Neither the encrypted entry nor the readable one after it is written, while the entry before
  // it remains.
  EXPECT_EQ(tree(stage), kOkTree);
}

// Archives of many files are written by several threads: the result, the digests of what was written
// and every refusal are those of one entry after another.
TEST_F(Unpack, ManyEntriesWrittenSideBySideKeepTheOrderAndTheChecks) {
  // 120 distinct files over seven folders, with lengths from 3000 to 3119 bytes and alternating
  // values of the third ZipEntry field, so that mixing up two entries would show in a size or a
  // digest.
  std::vector<ZipEntry> many;
  for (int i = 0; i < 120; ++i)
    many.push_back({"MQL4/Files/Set" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".csv",
                    std::string(3000 + i, static_cast<char>('a' + i % 26)), i % 2 == 0});
  const auto digest = [](const std::string& bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.final_hex();
  };

  // Repeated names keep the later data; the later valid inner manifest counts; each written file's size
  // and digest are those of its bytes on disk.
  auto entries = many;
  // The first copy of the repeated name goes near the front and the second goes after all 120
  // files, which gives threads the chance to finish them in the wrong order.
  entries.insert(entries.begin() + 3, {"MQL4/Files/dup.txt", "first"});
  entries.insert(entries.begin() + 5, {"zarvio-manifest.json", R"({"indicatorId":"first"})"});
  entries.push_back({"MQL4/Files/dup.txt", "second"});
  entries.push_back({"docs/zarvio-manifest.json", R"({"indicatorId":"second"})"});
  // The last manifest in the archive is not valid, since type names are lower case; the one before
  // it, "second", therefore has to win.
  entries.push_back({"x/zarvio-manifest.json", R"({"deployTypes":["Indicator"]})"});
  test::write_zip(zip, entries);
  UnpackedFiles files;
  EXPECT_EQ(extract_package(zip, stage, {}, &files).indicator_id, "second");
  EXPECT_EQ(test::read_file(stage / "MQL4/Files/dup.txt"), "second");
  // Five entries were added, but the two named dup.txt share one key, which leaves four more files
  // than `many`. The manifest that is not valid is still counted as a file.
  EXPECT_EQ(files.size(), many.size() + 4);
  for (const auto& e : many) {
    SCOPED_TRACE(e.name);
    const auto it = files.find(unpacked_file_key(fs::path(e.name)));
    ASSERT_NE(it, files.end());
    EXPECT_EQ(it->second.size, e.data.size());
    // The size is checked against the source data and the digest against the bytes read back from
    // disk.
    EXPECT_EQ(it->second.sha256, digest(test::read_file(stage / e.name)));
  }
  EXPECT_EQ(files.at(unpacked_file_key("MQL4/Files/dup.txt")).sha256, digest("second"));

  // An encrypted entry after many good ones: those before it are written, none after it.
  fs::remove_all(stage);
  fs::create_directories(stage);
  entries = many;
  // Exactly many[0] to many[99] now precede the encrypted entry, hence the i < 100 below.
  entries.insert(entries.begin() + 100, {"enc.ex4", "secret", true, true});
  EXPECT_THROW(run(entries), AppError);
  for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(fs::exists(stage / many[i].name), i < 100) << i;

  // Damaged data in one of many entries, and a bomb spread over many entries that lie about their sizes.
  const std::string zeros(64 << 10, '\0');
  std::vector<ZipEntry> bombs;
  // 100 files of 65,536 bytes make 6,553,600 in all. Sixteen of them already fill the 1,048,576
  // limit exactly, and no single one comes near it, so the bytes have to be added up across
  // entries.
  for (int i = 0; i < 100; ++i) bombs.push_back({"b/" + std::to_string(i) + ".bin", zeros});
  UnpackLimits small;
  small.max_total_bytes = 1 << 20;
  struct Damaged {
    const char* label;
    std::vector<ZipEntry> entries;
    std::function<void(const fs::path&)> damage;
    UnpackLimits limits;
    ErrorKind kind;
    std::string text;
  };
  auto with_crc = many;
  // Takes the place of an ordinary entry in the middle, so good entries surround the damaged one.
  // The text must stand unpacked in the archive, or patch_bytes would not find it.
  with_crc[77] = {"MQL4/Files/crc.bin", "CRC-CHECKED-CONTENT", false};
  const std::vector<Damaged> damaged = {
      {"corrupt CRC",
       with_crc,
       [](const fs::path& p) { ASSERT_TRUE(test::patch_bytes(p, "CRC-CHECKED-CONTENT", "CRC-CHECKED-CONTENX")); },
       {},
       ErrorKind::SystemIo,
       "Invalid checksum"},
      {"bomb that lies about its size", bombs,
       [](const fs::path& p) {
         edit_central(p, [](std::string& b, std::size_t at, std::size_t) {
           // With 100 bytes declared for each of the 100 files, the headers promise 10,000 bytes,
           // far below the limit; the refusal must come from the data actually unpacked.
           put32(b, at + 24, 100);
           put32(b, get32(b, at + 42) + 22, 100);
         });
       },
       small, ErrorKind::DeployUnzipFailed, "invalid Zip archive: unpacked size exceeds"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.label);
    fs::remove_all(stage);
    fs::create_directories(stage);
    test::write_zip(zip, c.entries);
    c.damage(zip);
    try {
      extract_package(zip, stage, c.limits);
      ADD_FAILURE() << "not refused";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.text();
      EXPECT_TRUE(e.text().starts_with(c.text)) << e.text();
    }
    std::uintmax_t written = 0;
    for (auto& e : fs::recursive_directory_iterator(stage))
      if (e.is_regular_file()) written += e.file_size();
    // The limit holds for all the threads together: a partly unpacked archive must not exceed it
    // because several files were being written at once.
    EXPECT_LE(written, c.limits.max_total_bytes);
    expect_contained();
  }
}

TEST_F(Unpack, DotComponentsResolveLexicallyAndFolderEntriesAreCreated) {
  run({{"MQL4/./Indicators/x.ex4", "1"},
       {"MQL4/tmp/../Indicators/y.ex4", "2"},
       {"MQL4/Images/", ""},
       {"MQL4\\Scripts\\s.ex4", "3"}});
  // "MQL4/tmp/../Indicators" creates no MQL4/tmp/, and backslashes separate folders just as
  // slashes do.
  EXPECT_EQ(tree(stage), (std::set<std::string>{"MQL4/", "MQL4/Images/", "MQL4/Indicators/", "MQL4/Indicators/x.ex4",
                                                "MQL4/Indicators/y.ex4", "MQL4/Scripts/", "MQL4/Scripts/s.ex4"}));
}

// Most zip tools write UTF-8 names without setting general-purpose bit 11 (the builder's names come out
// so): such a name is read as UTF-8; a name that is not UTF-8 as code page 437; a flagged one as UTF-8.
// Bytes shaped like UTF-8 that are not valid UTF-8 (an overlong form, a surrogate) are code page 437
// too, flagged or not.
TEST_F(Unpack, EntryNamesAreUtf8WhereTheyAreElseCodePage437) {
  test::write_zip(zip, {{"MQL4/Indicators/趋势 指标.ex4", "a"},
                        {"MQL4/Indicators/caf\x82.ex4", "b"},
                        {"MQL5/Experts/黄金.ex5", "c"},
                        {"MQL4/Indicators/a\xC0\xAE.ex4", "d"},
                        {"MQL4/Indicators/b\xED\xA0\x80.ex4", "e"}});
  edit_central(zip, [](std::string& b, std::size_t at, std::size_t n) {
    // The flags are stored low byte first, so bit 11 (0x0800) is 0x08 in the second byte, at
    // offset 9. It is set for the third entry, whose name is valid UTF-8, and for the fifth, whose
    // surrogate form is not.
    if (n == 2 || n == 4) b[at + 9] = static_cast<char>(b[at + 9] | 0x08);  // bit 11 of the flags at offset 8
  });
  UnpackedFiles files;
  extract_package(zip, stage, {}, &files);
  // Goes through path_from_text because a plain char string given to fs::path on Windows is read
  // in the system's code page, not as UTF-8.
  const auto at = [&](const char* rel) { return stage / text::path_from_text(rel); };
  EXPECT_EQ(test::read_file(at("MQL4/Indicators/趋势 指标.ex4")), "a");
  EXPECT_EQ(test::read_file(at("MQL4/Indicators/café.ex4")), "b");
  EXPECT_EQ(test::read_file(at("MQL5/Experts/黄金.ex5")), "c");
  // Byte by byte in code page 437: C0 is "└" and AE is "«". In the next name ED, A0 and 80 become
  // "φ", "á" and "Ç", although that entry carries the UTF-8 flag.
  EXPECT_EQ(test::read_file(at("MQL4/Indicators/a└«.ex4")), "d");
  EXPECT_EQ(test::read_file(at("MQL4/Indicators/bφáÇ.ex4")), "e");
  // Nothing more: two folders each holding one folder, and the five files.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(stage), fs::recursive_directory_iterator()), 9);
  // The keys are UTF-8 even for names that came in as code page 437.
  for (const auto& [key, file] : files) EXPECT_TRUE(text::is_valid_utf8(key)) << key;
}

TEST_F(Unpack, EmptyArchiveAndBrokenArchives) {
  // An archive without entries is not an error: it gives a default manifest and writes nothing.
  EXPECT_EQ(run({}), PackageInnerManifest{});
  EXPECT_TRUE(tree(stage).empty());

  test::write_file(zip, "this is not a zip archive at all");
  try {
    extract_package(zip, stage);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployUnzipFailed);
    EXPECT_TRUE(e.text().starts_with("invalid Zip archive: ")) << e.text();
  }
  try {
    // A file that cannot be opened is reported as an input/output error, distinct from a file that
    // opens but is not a Zip archive.
    extract_package(tmp / "missing.zip", stage);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SystemIo);
  }
}

TEST_F(Unpack, FailureNamingAFolderThatIsNotUtf8GivesUtf8Text) {
  // The stage's own name is not UTF-8 and a file stands where the entry's folder should be.
#ifdef _WIN32
  // A Windows name that is not Unicode holds a lone surrogate.
  const fs::path odd = tmp.path() / (std::wstring(L"st") + wchar_t(0xD800));
  // The error_code overload lets a file system that rejects such a name lead to a skipped test
  // instead of an exception.
  std::error_code ec;
  fs::create_directories(odd, ec);
  if (ec || !fs::is_directory(odd)) GTEST_SKIP() << test::kNoLoneSurrogateNames;
#else
  // The byte FF occurs nowhere in valid UTF-8, so this folder name cannot be put into a message
  // unchanged.
  const fs::path odd = tmp / "st\xff";
  fs::create_directories(odd);
#endif
  // The entry needs the folder MQL4/Indicators, which cannot be created while MQL4 is a file; this
  // forces a failure whose message names the odd folder.
  test::write_file(odd / "MQL4", "a file, not a folder");
  test::write_zip(zip, {ok_entry()});
  try {
    extract_package(zip, odd);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_TRUE(text::is_valid_utf8(e.text())) << e.text();
    // EF BF BD is the replacement character U+FFFD in UTF-8: the unreadable part is replaced and
    // the rest of the name stays legible.
    EXPECT_NE(e.text().find("st\xEF\xBF\xBD"), std::string::npos) << e.text();
    EXPECT_NO_THROW(app_error_to_json(e).dump());
  }
}

TEST_F(Unpack, InnerManifestTheLastValidOneCounts) {
  const std::string top = R"({"indicatorId":"top","deployTypes":["indicator"]})";
  const std::string sub = R"({"indicatorId":"sub","preserveFiles":["Presets/My.set"]})";
  auto m = run({{"zarvio-manifest.json", top}, {"docs/zarvio-manifest.json", sub}});
  EXPECT_EQ(m.indicator_id, "sub");
  EXPECT_EQ(m.preserve_files, std::vector<std::string>{"Presets/My.set"});

  // The later manifest fails on the capitalised "Indicator", so the earlier one stays in force.
  // The failing file is still unpacked like an ordinary one.
  m = run({{"zarvio-manifest.json", top}, {"docs/zarvio-manifest.json", R"({"deployTypes":["Indicator"]})"}});
  EXPECT_EQ(m.indicator_id, "top");
  EXPECT_TRUE(fs::exists(stage / "docs/zarvio-manifest.json"));

  // The file name is matched by exact case. `run` has not emptied the stage since the earlier
  // calls, so the default result also shows that manifests left there from before are not picked
  // up.
  m = run({{"Zarvio-Manifest.json", top}});
  EXPECT_EQ(m, PackageInnerManifest{});
  EXPECT_TRUE(fs::exists(stage / "Zarvio-Manifest.json"));

  // A manifest may also be an array, whose values fill the fields by position: package version,
  // indicator id, version. It may stop before the last field.
  m = run({{"zarvio-manifest.json", R"([3, "id", "1.0"])"}});
  EXPECT_EQ(m.package_version, 3u);
  EXPECT_EQ(m.indicator_id, "id");
  EXPECT_EQ(m.version, "1.0");

  // Unknown fields are ignored, and in the next line the text after the closing brace makes the
  // JSON malformed; both give a default manifest without failing the unpacking.
  EXPECT_EQ(run({{"zarvio-manifest.json", R"({"note": 1})"}}), PackageInnerManifest{});
  EXPECT_EQ(run({{"zarvio-manifest.json", R"({"assets":[{"path":"a"}]} x)"}}), PackageInnerManifest{});
}

// Paths are counted as Windows counts them (UTF-16 code units): a file's up to 259, a folder's up to 247.
TEST(EntryPaths, TooLongForWindowsIsRefusedByTheEntryAndTheLimit) {
  // With these 3 units in front, a file name of 256 gives 259 and passes, while 257 gives 260. For
  // a folder, 244 gives 247 and 245 gives 248. The case ending in "/f" is a file path of only 250,
  // refused because its parent folder is too long.
  const fs::path root = text::path_from_text("/t");  // 2 units, and 1 for the separator after it
  struct Case {
    std::string rel;
    bool folder;
    std::optional<std::string> refusal;  // the end of the message
  } cases[] = {
      {std::string(256, 'a'), false, std::nullopt},
      {std::string(257, 'a'), false, "a path of 260 characters, above Windows' limit of 259 for a file"},
      {std::string(244, 'd'), true, std::nullopt},
      {std::string(245, 'd'), true, "a folder path of 248 characters, above Windows' limit of 247 for a folder"},
      {std::string(245, 'd') + "/f", false,
       "a folder path of 248 characters, above Windows' limit of 247 for a folder"},
      // Three bytes of UTF-8 but one unit; a character beyond the first plane takes two.
      {"d/" +
           [] {
             // 254 characters of three bytes each are 762 bytes, but they count as 254 units: 3 +
             // 2 + 254 = 259, just accepted. In the next case the last character takes two units:
             // 3 + 2 + 253 + 2 = 260.
             std::string s;
             for (int i = 0; i < 254; ++i) s += "趋";
             return s;
           }(),
       false, std::nullopt},
      {"d/" + std::string(253, 'a') + "\U0001F600", false,
       "a path of 260 characters, above Windows' limit of 259 for a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.substr(0, 8) + "... (" + std::to_string(c.rel.size()) + " bytes)");
    const fs::path rel = text::path_from_text(c.rel);
    for (int place = 0; place < 3; ++place) {
      // Sets one of the three folders at a time and leaves the others empty, so each one alone
      // must be enough to cause the refusal.
      EntryFolders folders;
      (place == 0 ? folders.target : place == 1 ? folders.stage : folders.backup) = root;
      try {
        // The first argument serves the message: its "pkg/" prefix is not counted, since the
        // 256-character name would otherwise be refused.
        refuse_entry_path_too_long("pkg/" + c.rel, rel, c.folder, folders);
        EXPECT_FALSE(c.refusal.has_value()) << place;
      } catch (const AppError& e) {
        ASSERT_TRUE(c.refusal.has_value()) << e.message();
        EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath);
        EXPECT_TRUE(e.text().starts_with("package entry 'pkg/" + c.rel + "' is too long: ")) << e.text();
        EXPECT_TRUE(e.text().ends_with(" it takes " + *c.refusal)) << e.text();
      }
    }
  }
  // No folders, nothing checked.
  EXPECT_NO_THROW(refuse_entry_path_too_long("x", text::path_from_text(std::string(400, 'a')), false, {}));
}

TEST(InnerManifest, ReaderMessages) {
  // Turns acceptance into the text "<ok>", so accepted and refused input can be compared in the
  // same way.
  auto msg = [](const std::string& text) {
    try {
      read_package_inner_manifest(text);
      return std::string("<ok>");
    } catch (const record::RecordError& e) {
      return std::string(e.message());
    }
  };
  EXPECT_EQ(msg(R"({"assets":[["MQL4/Indicators/a.ex4"]]})"),
            "invalid length 1, expected struct PackageAssetEntry with 4 elements");
  EXPECT_EQ(msg(R"({"files":[{"sha256":"x"}]})"), "missing field `path`");
  EXPECT_EQ(msg(R"({"version":"1","version":"2"})"), "duplicate field `version`");
  // Requires a refusal without fixing its wording.
  EXPECT_NE(msg(R"({"packageVersion":-1})"), "<ok>");
  EXPECT_EQ(msg(R"({"deployTypes":[{"preset":null}]})"), "<ok>");
  // Comparing the found position with 0 checks the beginning of the message and leaves its end
  // open.
  EXPECT_EQ(msg(R"({"deployTypes":["Script"]})")
                .find("unknown variant `Script`, expected one of `indicator`, `expert`, `script`, "
                      "`include`, `library`, `template`, `profile`, `preset`, `sound`, `other`"),
            0u);
}

TEST(PackageAssets, PathsAndTypes) {
  using T = DeployType;
  struct Case {
    std::string path;
    T type;
    std::string error;  // empty: passes
  };
  // Several rows mark edges: backslashes are accepted, a folder without a file below it is not,
  // ".." is forbidden even inside a file name, and `Other` matches no folder here. An empty path
  // is refused for its type, not for its segments.
  const std::vector<Case> cases = {
      {"MQL5\\Indicators\\Trend.ex5", T::Indicator, ""},
      {"MQL5/Indicators", T::Indicator, "asset path 'MQL5/Indicators' does not match declared type 'Indicator'"},
      {"Templates/a.tpl", T::Template, ""},
      {"MQL4/templates/a.tpl", T::Template,
       "asset path 'MQL4/templates/a.tpl' does not match declared type 'Template'"},
      {"Sounds/alert.wav", T::Sound, ""},
      {"MQL4/Presets/a.set", T::Preset, ""},
      {"anything/x", T::Other, "asset path 'anything/x' does not match declared type 'Other'"},
      {"MQL4/Experts/Grid.ex4", T::Indicator,
       "asset path 'MQL4/Experts/Grid.ex4' does not match declared type 'Indicator'"},
      {"MQL4/Indicators/a..b.ex4", T::Indicator, "asset path 'MQL4/Indicators/a..b.ex4' contains forbidden segments"},
      {"/MQL4/Indicators/a.ex4", T::Indicator, "asset path '/MQL4/Indicators/a.ex4' contains forbidden segments"},
      {"C:MQL4/Indicators/a.ex4", T::Indicator, "asset path 'C:MQL4/Indicators/a.ex4' contains forbidden segments"},
      {"", T::Indicator, "asset path '' does not match declared type 'Indicator'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      check_package_assets({PackageAssetEntry{c.path, c.type, "", 0}});
      // Reached when nothing was thrown, so a row that expects an error fails here; an unexpected
      // error fails in the text comparison below.
      EXPECT_EQ(c.error, "");
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath);
      EXPECT_EQ(e.text(), c.error);
    }
  }
  EXPECT_NO_THROW(check_package_assets({}));
}

TEST(DeployTypes, OrderNamesAndLookup) {
  using T = DeployType;
  EXPECT_EQ(deploy_types_in_order({T::Profile, T::Indicator, T::Preset, T::Expert}),
            (std::vector<T>{T::Expert, T::Indicator, T::Preset, T::Profile}));
  EXPECT_EQ(deploy_type_from_name("preset"), T::Preset);
  // Lookup takes the lower-case names, so a display name such as "Indicator" cannot be fed back
  // into it.
  EXPECT_THROW(deploy_type_from_name("Indicator"), record::RecordError);
  EXPECT_EQ(deploy_type_display_name(T::Library), "Library");
  EXPECT_EQ(to_text(T::Other), "other");
  // Folder names in an asset path are compared without regard to case, unlike the type names
  // above.
  EXPECT_TRUE(asset_path_matches_type(T::Library, "mql5/LIBRARIES/x.dll"));
  // A start position with nothing left to find gives an empty result, not an exception, even
  // though a type was asked for.
  EXPECT_FALSE(next_deploy_type_in_order(10, {T::Other}).has_value());
}

}  // namespace
