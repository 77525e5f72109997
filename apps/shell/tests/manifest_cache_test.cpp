// manifest.json: writing, reading back, and unusable files counted as no cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log.hpp"
#include "core/log_viewer.hpp"
#include "error/app_error.hpp"
#include "manifest/cache_file.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/manifest_json.hpp"
#include "support/env.hpp"
#include "support/maker_catalogue.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace zrv;
namespace fs = std::filesystem;

namespace {

Manifest small_manifest() {
  Manifest m;
  m.manifest_version = 2;
  m.etag = "v2";
  InstallerEntry e;
  e.platform = Platform::MT5;
  e.name = "setup";
  e.url = "https://example/mt5setup.exe";
  m.mt4_installers.push_back(e);
  return m;
}

TEST(ManifestCache, NoFileIsNoCacheAndTheFolderIsCreated) {
  test::TempDir tmp;
  const fs::path data = tmp / "a/b/Zarvio";
  EXPECT_EQ(read_manifest_cache(data), std::nullopt);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(manifest_cache_path(data), data / "manifest.json");
}

TEST(ManifestCache, WriteThenReadBackByteStable) {
  test::TempDir tmp;
  const Manifest m = small_manifest();
  write_manifest_cache(tmp.path(), "2026-12-14T10:00:00+00:00", "v2", true, m);
  const std::string first = test::read_file(tmp / "manifest.json");
  EXPECT_EQ(first.rfind("{\n  \"fetchedAt\": \"2026-12-14T10:00:00+00:00\",\n  \"etag\": \"v2\",\n"
                        "  \"signatureVerified\": true,\n  \"body\": {\n    \"manifestVersion\": 2,",
                        0),
            0u)
      << first;
  EXPECT_EQ(first.substr(first.size() - 2), "\n}");

  const auto env = read_manifest_cache(tmp.path());
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (ManifestCacheEnvelope{"2026-12-14T10:00:00+00:00", "v2", true, m}));

  write_manifest_cache(tmp.path(), env->fetched_at, env->etag, env->signature_verified, env->body);
  EXPECT_EQ(test::read_file(tmp / "manifest.json"), first);
  // Nothing but the cache file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
  EXPECT_EQ(files, 1);
}

// The file is written in pieces while the page's reply is made in the same pass: both come out exactly
// as the whole texts written on their own (a catalogue of several pieces, escapes and Chinese text), and
// the reply is handed on in pieces as the file's are written, never held whole.
TEST(ManifestCache, OnePassWritesTheFileAndTheReplyAsTheWholeTextsWouldBe) {
  test::TempDir tmp;
  Manifest m = manifest_from_text(test::catalogue_fixture_json(6000, false, "big"));
  m.indicators[1].description_md = "中文 \"quoted\"\n\t\\ \u2028";
  const ManifestCacheEnvelope envelope{"2026-12-14T10:00:00+00:00", "big", true, m};
  const std::string whole_file = manifest_cache_to_pretty_json(envelope);
  ASSERT_GT(whole_file.size(), 3u << 20);

  std::string reply;
  std::size_t pieces = 0, largest = 0;
  const auto kept = write_manifest_cache_shared(tmp.path(), envelope, [&](std::string_view piece) {
    reply += piece;
    ++pieces;
    largest = std::max(largest, piece.size());
  });
  EXPECT_EQ(test::read_file(tmp / "manifest.json"), whole_file);
  EXPECT_EQ(reply, manifest_to_json(m));
  EXPECT_GE(pieces, 3u);
  EXPECT_LE(largest, std::size_t{3} << 19);
  EXPECT_EQ(*kept, envelope);
  // Read back as the file it is, it is the same envelope.
  EXPECT_EQ(read_manifest_cache_shared(tmp.path()), kept);
}

// A catalogue of many megabytes is read letting go of the text already read: the records are those of
// the whole text, from a download and from manifest.json alike, and on Linux the pages of the part read
// are seen to have gone back to the system (they read as zeros).
TEST(ManifestCache, ALargeCatalogueIsReadLettingGoOfWhatWasRead) {
  const std::string body = test::catalogue_fixture_json(17000, false, "big");
  ASSERT_GT(body.size(), 12u << 20);
  const Manifest whole = parse_manifest_json(body);

  std::string downloaded = body;
  EXPECT_EQ(parse_manifest_json_consuming(downloaded), whole);
#ifdef __linux__
  EXPECT_EQ(downloaded[downloaded.size() / 3], '\0');
#endif
  EXPECT_EQ(downloaded.back(), body.back());

  test::TempDir tmp;
  write_manifest_cache(tmp.path(), "2026-12-14T10:00:00+00:00", "big", true, whole);
  forget_kept_manifest_cache();
  const auto read = read_manifest_cache_shared(tmp.path());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->body, whole);
}

// A catalogue just under its download limit makes a file well past that limit in the indented form:
// the program reads back what it wrote (at its next start too) instead of setting it aside.
TEST(ManifestCache, ACatalogueAtItsDownloadLimitIsReadBackFromItsFile) {
  const std::size_t per_item = test::catalogue_fixture_json(1000, false, "big").size() / 1000;
  std::string body =
      test::catalogue_fixture_json(static_cast<int>((kCatalogueReplyLimit - (2u << 20)) / per_item), false, "big");
  ASSERT_LE(body.size(), kCatalogueReplyLimit);
  ASSERT_GT(body.size(), kCatalogueReplyLimit - (4u << 20));
  const Manifest whole = parse_manifest_json_consuming(body);
  std::string().swap(body);

  test::TempDir tmp;
  write_manifest_cache(tmp.path(), "2026-12-14T10:00:00+00:00", "big", true, whole);
  EXPECT_GT(fs::file_size(tmp / "manifest.json"), kCatalogueReplyLimit + (4u << 20));
  forget_kept_manifest_cache();
  const auto read = read_manifest_cache_shared(tmp.path());
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->body == whole);
  EXPECT_FALSE(fs::exists(tmp / "manifest.json.bad"));
}

// No file larger than the program writes is read: it is set aside. A catalogue whose file would be
// larger is not kept: the write fails, the file before stays, and no temporary file is left.
TEST(ManifestCache, NoFileLargerThanTheProgramWritesIsWrittenOrRead) {
  test::TempDir tmp;
  { std::ofstream(tmp / "manifest.json") << "{}"; }
  fs::resize_file(tmp / "manifest.json", kManifestCacheFileLimit + 1);
  EXPECT_EQ(read_manifest_cache_shared(tmp.path()), nullptr);
  EXPECT_EQ(fs::file_size(tmp / "manifest.json.bad"), kManifestCacheFileLimit + 1);
  fs::remove(tmp / "manifest.json.bad");

  write_manifest_cache(tmp.path(), "t", "before", true, small_manifest());
  const std::string before = test::read_file(tmp / "manifest.json");
  Manifest huge = small_manifest();
  Announcement note;
  note.id = "n";
  note.body_md.assign(std::size_t{1} << 20, 'x');
  huge.announcements.assign(kManifestCacheFileLimit / note.body_md.size() + 1, note);
  try {
    write_manifest_cache(tmp.path(), "t", "huge", true, huge);
    ADD_FAILURE() << "written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ManifestParseError);
    EXPECT_EQ(e.text(), "the catalogue is too large to keep: its file would pass " +
                            std::to_string(kManifestCacheFileLimit) + " bytes");
  }
  EXPECT_EQ(test::read_file(tmp / "manifest.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ManifestCache, UnusableFilesAreSetAsideAndCountAsNoCache) {
  const std::string bad_files[] = {
      "{\"fetchedAt\":\"f\"}",  // missing keys
      "{\"fetchedAt\":\"f\",\"etag\":\"e\",\"body\":{}} trailing",
      "not json",
      "",
      std::string("{\"fetchedAt\":\"\xff\"}"),  // not UTF-8
  };
  for (const auto& content : bad_files) {
    test::TempDir tmp;
    test::write_file(tmp / "manifest.json", content);
    // A reader that needs the catalogue is told what is wrong with it, and the file stays.
    EXPECT_THROW(read_manifest_cache(tmp.path()), AppError) << content;
    EXPECT_EQ(test::read_file(tmp / "manifest.json"), content);
    // The catalogue's loader sets it aside and goes on without a cache.
    EXPECT_EQ(read_manifest_cache_shared(tmp.path()), nullptr) << content;
    EXPECT_FALSE(fs::exists(tmp / "manifest.json")) << content;
    EXPECT_EQ(test::read_file(tmp / "manifest.json.bad"), content);
    // The next load writes a fresh cache that reads normally.
    write_manifest_cache(tmp.path(), "t", "e", false, small_manifest());
    EXPECT_TRUE(read_manifest_cache(tmp.path()).has_value());
  }
}

// A damaged cache's own text reaches the log only escaped: an item's tier that holds a line break and
// the start of a log line comes back from the log viewer inside the one warning, not as a line of its
// own.
TEST(ManifestCache, ADamagedCacheForgesNoLogLine) {
  test::TempDir tmp;
  const fs::path logs = tmp / "logs";
  std::ostringstream console;
  reset_logging();
  ASSERT_TRUE(init_logging(LogFilter::default_filter(), false,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(console), {logs / kLogFileName}));
  std::string text = test::read_file(fs::path(ZRV_TEST_FIXTURES_DIR) / "manifest_full.cache.json");
  const std::string forged = "2026-12-16T00:00:00.000000Z ERROR zarvio_shell_lib: FORGED";
  text.replace(text.find("\"tier\": \"free\""), 14, "\"tier\": \"free\\n" + forged + "\"");
  test::write_file(tmp / "manifest.json", text);
  EXPECT_EQ(read_manifest_cache_shared(tmp.path()), nullptr);
  const auto lines = newest_app_log_lines(logs, 100);
  reset_logging();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_NE(lines[0].message.find("\\n" + forged), std::string::npos) << lines[0].message;
}

TEST(ManifestCache, KeptInMemoryWhileTheFileIsTheSame) {
  test::TempDir tmp;
  const fs::path file = tmp / "manifest.json";
  write_manifest_cache(tmp.path(), "t", "v2", true, small_manifest());
  const auto first = read_manifest_cache_shared(tmp.path());
  ASSERT_TRUE(first);
  // Unchanged, or only touched: the envelope read before is handed out again.
  EXPECT_EQ(read_manifest_cache_shared(tmp.path()), first);
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(read_manifest_cache_shared(tmp.path()), first);

  // Every other change is read: in place with the same size and the old time put back, with an old
  // time, replaced by another file, removed.
  const auto old_time = fs::last_write_time(file);
  std::string text = test::read_file(file);
  text.replace(text.find("\"v2\""), 4, "\"v3\"");
  test::write_file(file, text);
  fs::last_write_time(file, old_time);
  EXPECT_EQ(read_manifest_cache_shared(tmp.path())->etag, "v3");
  text.replace(text.find("\"v3\""), 4, "\"v4\"");
  test::write_file(file, text);
  fs::last_write_time(file, old_time - std::chrono::hours(1));
  EXPECT_EQ(read_manifest_cache_shared(tmp.path())->etag, "v4");
  write_manifest_cache(tmp.path(), "t", "v5", false, small_manifest());
  EXPECT_EQ(read_manifest_cache(tmp.path())->etag, "v5");
  fs::remove(file);
  EXPECT_EQ(read_manifest_cache_shared(tmp.path()), nullptr);

  // Another data folder is another file.
  test::TempDir other;
  write_manifest_cache(other.path(), "t", "w1", true, small_manifest());
  write_manifest_cache(tmp.path(), "t", "v6", true, small_manifest());
  EXPECT_EQ(read_manifest_cache_shared(other.path())->etag, "w1");
  EXPECT_EQ(read_manifest_cache_shared(tmp.path())->etag, "v6");
}

TEST(ManifestCache, InTheProgramDataFolder) {
  test::TempDir tmp;
  test::ScopedEnv local("LOCALAPPDATA", text::path_text(tmp / "local"));
  EXPECT_EQ(manifest_cache_path(), tmp / "local" / "Zarvio" / "manifest.json");
  EXPECT_EQ(read_manifest_cache(), std::nullopt);
  write_manifest_cache("t", "e", true, small_manifest());
  const auto env = read_manifest_cache();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->body, small_manifest());
}

TEST(ManifestCache, DataFolderThatCannotBeCreated) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  try {
    read_manifest_cache(tmp / "file" / "Zarvio");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SettingsIo);
  }
  EXPECT_THROW(write_manifest_cache(tmp / "file" / "Zarvio", "t", "e", false, small_manifest()), AppError);
}

}  // namespace
