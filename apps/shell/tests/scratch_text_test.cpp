// The scratch text: a large text kept in an anonymous file in a given folder and read back in chunks
// that end between characters; kept in memory, whole, wherever no file can be made or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "error/app_error.hpp"
#include "platform/scratch_text.hpp"
#include "support/scratch_files.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace zrv;
namespace fs = std::filesystem;

namespace {

// `prefix` then `character` until the text is at least `bytes` long.
std::string text_of(std::string_view prefix, std::string_view character, std::size_t bytes) {
  std::string out(prefix);
  while (out.size() < bytes) out += character;
  return out;
}

// Appends `text` in pieces of uneven sizes (the last ones cut inside characters).
void append_in_pieces(ScratchText& scratch, std::string_view text) {
  for (std::size_t at = 0, piece = 100'003; at < text.size(); at += piece, piece = piece * 3 / 2)
    scratch.append(text.substr(at, piece));
}

std::vector<std::string> chunks_of(const ScratchText& scratch) {
  std::vector<std::string> chunks;
  scratch.for_each_chunk([&](std::string_view chunk) { chunks.emplace_back(chunk); });
  return chunks;
}

std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// A few MB of characters of each length, the 1 MiB chunk edges falling inside them; read back from the
// file and from memory alike: whole, in chunks of at most 1 MiB that are each UTF-8 on their own.
TEST(ScratchText, ChunksEndBetweenCharactersAndMakeUpTheWholeText) {
  test::TempDir tmp;
  for (const std::string_view character : {"\xC3\xA9", "\xE4\xB8\xAD", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"}) {
    const std::string text = text_of("{", character, 3'500'000);
    for (const bool in_file : {true, false}) {
      ScratchText scratch(in_file ? tmp.path() : fs::path());
      ASSERT_EQ(scratch.in_memory(), !in_file);
      append_in_pieces(scratch, text);
      scratch.finish();
      EXPECT_EQ(scratch.size(), text.size());
      const std::vector<std::string> chunks = chunks_of(scratch);
      ASSERT_EQ(chunks.size(), 4u) << character.size();
      std::string joined;
      for (const std::string& chunk : chunks) {
        EXPECT_LE(chunk.size(), ScratchText::kChunkBytes);
        EXPECT_TRUE(text::is_valid_utf8(chunk)) << character.size() << " bytes, chunk of " << chunk.size();
        joined += chunk;
      }
      EXPECT_TRUE(joined == text) << character.size();
      EXPECT_TRUE(scratch.read_all() == text);
    }
  }
}

// The file has no name while it lives (Linux: made nameless; Windows: its name goes at once where the
// volume allows, else when the file is closed), and none is left after it.
TEST(ScratchText, LeavesNoNameInItsFolder) {
  test::TempDir tmp;
  {
    ScratchText scratch(tmp.path());
    scratch.append("text");
    ASSERT_FALSE(scratch.in_memory());
#ifdef _WIN32
    EXPECT_LE(entries_in(tmp.path()), 1u);  // Wine keeps the name: it has no deletion at once
#else
    EXPECT_EQ(entries_in(tmp.path()), 0u);
    EXPECT_EQ(test::open_files_in(tmp.path()), 1);
#endif
  }
  EXPECT_EQ(entries_in(tmp.path()), 0u);
#ifndef _WIN32
  EXPECT_EQ(test::open_files_in(tmp.path()), 0);
#endif
}

// No file can be made there: the text is kept in memory, whole, and the reason told once.
TEST(ScratchText, KeptInMemoryWhereNoFileCanBeMade) {
  test::TempDir tmp;
  test::write_file(tmp / "a file", "");
  fs::create_directory(tmp / "read-only");
  fs::permissions(tmp / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
#ifdef _WIN32
  const bool read_only_holds = false;  // a folder's read-only attribute does not stop new files
#else
  const bool read_only_holds = ::geteuid() != 0;  // nor does a mode stop the superuser
#endif
  const std::string text = text_of("", "\xE4\xB8\xAD", 1'500'000);
  for (const fs::path& folder : {tmp / "missing", tmp / "a file", tmp / "read-only"}) {
    if (folder.filename() == "read-only" && !read_only_holds) continue;
    std::vector<std::string> warnings;
    ScratchText scratch(folder, [&](std::string_view why) { warnings.emplace_back(why); });
    append_in_pieces(scratch, text);
    scratch.finish();
    EXPECT_TRUE(scratch.in_memory()) << folder;
    ASSERT_EQ(warnings.size(), 1u) << folder;
    EXPECT_NE(warnings[0].find(text::path_text(folder)), std::string::npos) << warnings[0];
    EXPECT_TRUE(scratch.read_all() == text) << folder;
  }
  fs::permissions(tmp / "read-only", fs::perms::owner_all);
}

// Writes that fail part way (here the file-size limit, as a full disk would) move the text to memory
// with everything written before: it stays whole.
TEST(ScratchText, AFileThatCannotGrowFallsBackToMemoryWhole) {
#ifdef _WIN32
  GTEST_SKIP() << "a write limit of the process exists on POSIX systems only";
#else
  test::TempDir tmp;
  const std::string text = text_of("[", "\xF0\x9F\x98\x80", 2'000'000);
  std::vector<std::string> warnings;
  ScratchText scratch(tmp.path(), [&](std::string_view why) { warnings.emplace_back(why); });
  ASSERT_FALSE(scratch.in_memory());
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  limited.rlim_cur = 700'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  append_in_pieces(scratch, text);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  scratch.finish();
  EXPECT_TRUE(scratch.in_memory());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cannot write its file"), std::string::npos) << warnings[0];
  EXPECT_EQ(scratch.size(), text.size());
  EXPECT_TRUE(scratch.read_all() == text);
  EXPECT_EQ(test::open_files_in(tmp.path()), 0);
#endif
}

// Several sends read the same text at once, each from its own offsets.
TEST(ScratchText, ThreadsReadAtOnce) {
  test::TempDir tmp;
  const std::string text = text_of("", "ab\xE4\xB8\xAD", 5'000'000);
  ScratchText scratch(tmp.path());
  append_in_pieces(scratch, text);
  scratch.finish();
  std::vector<std::string> read(4);
  std::vector<std::thread> readers;
  for (std::string& out : read) readers.emplace_back([&] { out = scratch.read_all(); });
  for (std::thread& t : readers) t.join();
  for (const std::string& r : read) EXPECT_TRUE(r == text);
}

// A file that lost its end is an error once the reader reaches it, after the chunks before; never a
// short text handed on as whole.
TEST(ScratchText, AFileFoundShortIsAReadError) {
  test::TempDir tmp;
  const std::string text = text_of("", "x", 2'500'000);
  ScratchText scratch(tmp.path());
  scratch.append(text);
  scratch.finish();
  if (test::cut_open_files_in(tmp.path(), 1'500'000) != 1) GTEST_SKIP() << "only Linux lets a test cut the file";
  std::size_t handed = 0;
  try {
    scratch.for_each_chunk([&](std::string_view chunk) { handed += chunk.size(); });
    ADD_FAILURE() << "a short file read as whole";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SystemIo);
    EXPECT_NE(e.message().find("could not be read back"), std::string::npos) << e.message();
  }
  EXPECT_EQ(handed, ScratchText::kChunkBytes);
  EXPECT_THROW((void)scratch.read_all(), AppError);
}

}  // namespace
