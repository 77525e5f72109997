/*
 * Exercises the log tail scan on files written to temporary folders, from picking the files to the
 * JSON reply. Data runs one way: files are listed newest first, a window is read from the end of a
 * large file, its bytes are decoded to UTF-8, the text is split into pieces, non-empty lines are
 * matched against a pattern table, and the matches are sorted and bounded. tail_terminal_logs
 * takes that whole path from a data folder, while tail_log_files starts from a given list of
 * paths; the smaller steps also have tests of their own. Where file order matters, ages are set
 * after the writing, because a write renews a file's modification time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "log_patterns/log_tail.hpp"
#include "error/app_error.hpp"
#include "log_patterns/log_patterns.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_logs.hpp"
#include "util/text.hpp"

using namespace zrv;
using zrv::test::LogCapture;
using zrv::test::set_age;
using zrv::test::TempDir;
using zrv::test::utf16le_with_bom;
using zrv::test::write_file;
namespace fs = std::filesystem;

namespace {

// Loads the table once, on the first call, and hands out the same const object afterwards. No data
// folder is given, so these are the entries that exist without a user's log-patterns.json; tests
// that need extra entries load their own table.
const std::vector<CompiledLogPattern>& builtin() {
  static const auto t = load_log_patterns_from(std::nullopt);
  return t;
}

// An MT4 expert log: the terminal's own line form and dated lines, CR LF endings.
const std::string kMt4Log =
    "0\t10:00:01.120\tMyEA EURUSD,H1: initialized\r\n"
    "2024.05.01 09:15:02.481\tMyEA EURUSD,H1: cannot open file 'signals.csv' [5004]\r\n"
    "2024.05.01 09:15:03.002\tMyEA EURUSD,H1: OrderSend error 130: invalid stops\r\n"
    "2024.05.01 09:16:10.550\tMyEA EURUSD,H1: Cafe feed: trade context is busy\r\n"
    "\r\r\n"
    "   \r\n"
    "0\t10:17:00.000\tMyEA EURUSD,H1: zero divide in 'MyEA.mq4' (120,33)\r\n";

// An MT5 log as the terminal writes it: UTF-16LE with a byte-order mark.
const std::u16string kMt5Log =
    u"2024.04.30 22:01:44.120\tTrend (XAUUSD,M15)\tarray out of range in 'Trend.mq5' (88,17)\r\n"
    u"2024.04.30 22:05:00.003\tNetwork\t'5012345': connection to server lost\r\n"
    u"2024.05.01 08:00:00.000\t趋势 (XAUUSD,M15)\tfunction 'WebRequest' is not allowed\r\n";

TEST(LogTail, Mt4AnsiLogGivesMatchesHintsAndOrder) {
  TempDir data;
  const auto logs = data / "MQL4" / "Logs";
  write_file(logs / "20240501.log", kMt4Log);
  auto r = tail_terminal_logs("t1", false, data.path(), builtin(), std::nullopt, std::nullopt);

  EXPECT_EQ(r.terminal_id, "t1");
  ASSERT_EQ(r.scanned_files.size(), 1u);
  EXPECT_EQ(r.scanned_files[0], (logs / "20240501.log").string());
  EXPECT_EQ(r.lines_scanned, 6u);  // the CR-only line is dropped, the line of blanks is examined
  ASSERT_EQ(r.matches.size(), 4u);
  // The terminal's own line form takes its day from the file's name.
  EXPECT_EQ(r.matches[0].pattern_id, "zero_divide");
  // Milliseconds survive here because the line uses the terminal's own form. The dated lines below
  // lose theirs: 09:16:10.550 comes out as 09:16:10Z.
  EXPECT_EQ(r.matches[0].ts, "2024-05-01T10:17:00.000Z");
  // Numbers count the lines that were kept, not the physical ones: this is the seventh line of the
  // file, but the CR-only line before it was dropped, which makes it the sixth.
  EXPECT_EQ(r.matches[0].line_no, 6u);
  EXPECT_EQ(r.matches[1].pattern_id, "trade_context_busy");
  EXPECT_EQ(r.matches[1].original_line,
            "[20240501.log] 2024.05.01 09:16:10.550\tMyEA EURUSD,H1: Cafe feed: trade context is busy");
  EXPECT_EQ(r.matches[1].ts, "2024-05-01T09:16:10Z");
  EXPECT_EQ(r.matches[1].line_no, 4u);
  EXPECT_EQ(r.matches[2].pattern_id, "invalid_stops");
  EXPECT_EQ(r.matches[3].pattern_id, "cannot_open_file");
  EXPECT_EQ(r.matches[3].captures, std::vector<std::string>{"signals.csv"});
  // rfind with position 0 can only match at the very start, so this is a prefix test; the rest of
  // the hint may change without breaking it. The captured file name has been filled into the text.
  EXPECT_EQ(r.matches[3].hint_en.rfind("Cannot open file signals.csv. The file may not exist", 0), 0u);
  EXPECT_EQ(r.matches[3].hint_zh.rfind("文件 signals.csv 打不开。", 0), 0u);
  EXPECT_EQ(r.matches[3].action, (LogPatternAction{"open_mql_files", std::nullopt, "MQL4/Files"}));

  const std::string json = write_tail_logs_result(r);
  EXPECT_EQ(json.rfind(R"({"terminalId":"t1","scannedFiles":[")", 0), 0u);
  EXPECT_NE(
      json.find(
          R"("captures":["signals.csv"],"originalLine":"[20240501.log] 2024.05.01 09:15:02.481\tMyEA EURUSD,H1: cannot open file 'signals.csv' [5004]","lineNo":2,"ts":"2024-05-01T09:15:02Z"})"),
      std::string::npos);
  EXPECT_NE(
      json.find(
          R"("hintEn":"Division by zero in EA/indicator logic. The code needs a fix or version update.","captures":["zero divide"],)"),
      std::string::npos);
  // spanFrom is the earliest time, not the time of the first line: the log opens at 10:00:01.120,
  // yet the span starts with the second line at 09:15:02.
  EXPECT_NE(
      json.find(R"(],"linesScanned":6,"truncated":false,"perFileLines":500,"logFilesFound":1,)"
                R"("spanFrom":"2024-05-01T09:15:02Z","spanTo":"2024-05-01T10:17:00.000Z","olderLinesUnread":false})"),
      std::string::npos);
}

TEST(LogTail, Mt5Utf16LogIsDecodedAndDated) {
  TempDir data;
  const auto logs = data / "MQL5" / "Logs";
  write_file(logs / "20240430.log", utf16le_with_bom(kMt5Log));
  // The flag selects the folder under the data directory: true reads MQL5/Logs, false reads
  // MQL4/Logs as in the test above.
  auto r = tail_terminal_logs("t5", true, data.path(), builtin(), std::nullopt, std::nullopt);
  ASSERT_EQ(r.scanned_files.size(), 1u);
  EXPECT_EQ(r.lines_scanned, 3u);
  ASSERT_EQ(r.matches.size(), 3u);
  EXPECT_EQ(r.matches[0].pattern_id, "function_not_allowed");
  // A date inside the line wins over the one in the file name: the file is called 20240430.log,
  // but this line belongs to 1 May.
  EXPECT_EQ(r.matches[0].ts, "2024-05-01T08:00:00Z");
  EXPECT_EQ(r.matches[0].hint_en.rfind("Function WebRequest is not allowed.", 0), 0u);
  EXPECT_EQ(r.matches[0].original_line,
            "[20240430.log] 2024.05.01 08:00:00.000\t趋势 (XAUUSD,M15)\tfunction 'WebRequest' is not allowed");
  EXPECT_EQ(r.matches[1].pattern_id, "server_disconnected");
  EXPECT_EQ(r.matches[1].ts, "2024-04-30T22:05:00Z");
  EXPECT_EQ(r.matches[1].line_no, 2u);
  EXPECT_EQ(r.matches[2].pattern_id, "array_out_of_range");
  EXPECT_EQ(r.matches[2].line_no, 1u);  // first line: the byte-order mark is gone, so it has its time stamp
  EXPECT_EQ(r.matches[2].ts, "2024-04-30T22:01:44Z");
}

// Neither file name holds a date, so a line that has none of its own gets no time stamp at all and
// has to sort behind the dated ones. The shared time of 10:00:00 on 1 May forces the tie-breaks to
// decide the rest.
TEST(LogTail, OrderAcrossFilesAndEntries) {
  TempDir data;
  const auto logs = data / "MQL4" / "Logs";
  write_file(logs / "old.log",
             "2024.04.30 10:00:00 no connection\n"
             "2024.05.01 10:00:00 requote\n"
             "no connection and no date\n");
  write_file(logs / "new.log",
             "2024.05.01 10:00:00 trade timeout\n"
             "2024.05.01 10:00:00 trading is disabled, experts are disabled\n");
  set_age(logs / "old.log", 60);
  set_age(logs / "new.log", 5);
  auto r = tail_terminal_logs("t", false, data.path(), builtin(), std::nullopt, std::nullopt);
  ASSERT_EQ(r.scanned_files.size(), 2u);
  EXPECT_NE(r.scanned_files[0].find("new.log"), std::string::npos);
  std::vector<std::string> got;
  // The original line starts with the bracketed file name, so skipping the bracket and taking
  // three characters turns "[new.log] ..." into "new".
  for (const auto& m : r.matches)
    got.push_back(m.pattern_id + "@" + m.original_line.substr(1, 3) + ":" + std::to_string(m.line_no));
  // Equal time stamps: newer file first, then line order, then table order; 30 April after 1 May;
  // lines without a date last.
  EXPECT_EQ(got, (std::vector<std::string>{"trade_timeout@new:1", "trading_disabled@new:2", "experts_disabled@new:2",
                                           "requote@old:2", "no_connection@old:1", "no_connection@old:3"}));
  // One line that matches two entries yields two matches carrying the same text, while
  // lines_scanned still counts that line once: two lines in new.log and three in old.log make
  // five.
  EXPECT_EQ(r.matches[1].original_line, r.matches[2].original_line);
  EXPECT_EQ(r.lines_scanned, 5u);
}

// Ten entries or fewer are expected to shrink to three: an upper-case extension, a bare ".log"
// without a stem, other extensions and a folder named like a log are all left out. The ages run
// against the alphabet, so a listing sorted by name would fail.
TEST(LogTail, ListLogFiles) {
  TempDir dir;
  write_file(dir / "a.log", "x");
  write_file(dir / "b.log", "x");
  write_file(dir / "c.log", "x");
  write_file(dir / "UPPER.LOG", "x");
  write_file(dir / ".log", "x");
  write_file(dir / "notes.txt", "x");
  write_file(dir / "trail.log.bak", "x");
  fs::create_directory(dir / "folder.log");
  set_age(dir / "a.log", 30);
  set_age(dir / "b.log", 10);
  set_age(dir / "c.log", 20);
  auto files = list_log_files(dir.path(), 30);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename(), "b.log");
  EXPECT_EQ(files[1].filename(), "c.log");
  EXPECT_EQ(files[2].filename(), "a.log");
  EXPECT_EQ(list_log_files(dir.path(), 1).size(), 1u);
  // A missing folder, or a path that is a file, gives an empty list and no exception, so a caller
  // need not check for the folder first.
  EXPECT_TRUE(list_log_files(dir / "missing", 3).empty());
  EXPECT_TRUE(list_log_files(dir / "notes.txt", 3).empty());
}

// An absent argument takes the default, and a given one is clamped, not rejected: 1 to 30 files
// with a default of 3, and 50 to 5000 lines with a default of 500.
TEST(LogTail, BoundsOfArguments) {
  EXPECT_EQ(bound_max_files(std::nullopt), 3u);
  EXPECT_EQ(bound_max_files(0), 1u);
  EXPECT_EQ(bound_max_files(7), 7u);
  EXPECT_EQ(bound_max_files(100), 30u);
  EXPECT_EQ(bound_per_file_lines(std::nullopt), 500u);
  EXPECT_EQ(bound_per_file_lines(10), 50u);
  EXPECT_EQ(bound_per_file_lines(100000), 5000u);
  EXPECT_EQ(bound_per_file_lines(777), 777u);
}

TEST(LogTail, PiecesAndLines) {
  // Splitting is on the line feed alone, which gives "a\r", "b", "\r\r", two blanks, "c" and a
  // final empty piece. Carriage returns are still present at this stage.
  auto pieces = last_line_pieces("a\r\nb\n\r\r\n  \nc\n", 500);
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces.back(), "");
  // The cursor walks the pieces by pointer, so the vector has to outlive it. It strips carriage
  // returns and passes over what is then empty, but a line of blanks counts as content.
  LineCursor cur{&pieces, 0};
  std::vector<std::string> lines;
  while (auto l = next_nonempty_line(cur)) lines.push_back(*l);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "  ", "c"}));
  // Empty text still gives one piece, the empty one. The pieces are string views, so the text they
  // were cut from must stay alive while they are used.
  EXPECT_EQ(last_line_pieces("", 5), std::vector<std::string_view>{""});
  EXPECT_EQ(last_line_pieces("x\ny\nz", 2), (std::vector<std::string_view>{"y", "z"}));

  // A file ending in a line feed: its empty last piece takes one of the places.
  TempDir data;
  std::string content;
  for (int i = 1; i <= 60; ++i) content += "line " + std::to_string(i) + " requote\n";
  write_file(data / "MQL4" / "Logs" / "x.log", content);
  auto r = tail_terminal_logs("t", false, data.path(), builtin(), 1, 10);  // 10 -> 50 pieces
  EXPECT_EQ(r.lines_scanned, 49u);
  ASSERT_FALSE(r.matches.empty());
  EXPECT_EQ(r.matches.front().original_line, "[x.log] line 12 requote");
  EXPECT_EQ(r.matches.front().line_no, 1u);
}

TEST(LogTail, TailWindowOfLargeFiles) {
  TempDir dir;
  // Exactly 2 MiB: read whole.
  std::string whole(kLogWholeFileLimit, 'a');
  whole[0] = 'S';
  whole[kLogWholeFileLimit - 1] = '\n';
  write_file(dir / "whole.log", whole);
  auto text = read_log_tail(dir / "whole.log").text;
  EXPECT_EQ(text.size(), kLogWholeFileLimit);
  EXPECT_EQ(text[0], 'S');

  // One byte more: the last 1 MiB, less everything up to its first line feed.
  std::string big(kLogWholeFileLimit + 1, 'b');
  // Offset of the first byte in the window. With the line feed at start + 10, eleven bytes are
  // dropped, and the text begins with the F at start + 11.
  const std::size_t start = big.size() - kLogTailSize;
  big[start + 10] = '\n';
  big[start + 11] = 'F';
  write_file(dir / "big.log", big);
  text = read_log_tail(dir / "big.log").text;
  EXPECT_EQ(text.size(), kLogTailSize - 11);
  EXPECT_EQ(text[0], 'F');

  // A window that begins right at a line start still drops its first line.
  big[start - 1] = '\n';
  // The G is a complete line start, but the reader does not rely on the byte before its window. It
  // gives up one whole line here rather than risk showing half of one elsewhere.
  big[start] = 'G';
  write_file(dir / "big2.log", big);
  text = read_log_tail(dir / "big2.log").text;
  EXPECT_EQ(text[0], 'F');

  // No line feed at all: the whole window.
  write_file(dir / "flat.log", std::string(kLogWholeFileLimit + 5, 'c'));
  // Dropping up to the first line feed applies only when there is one; otherwise a single huge
  // line would leave nothing to scan.
  EXPECT_EQ(read_log_tail(dir / "flat.log").text.size(), kLogTailSize);
}

TEST(LogTail, TailWindowOfLargeUtf16File) {
  TempDir data;
  std::u16string body;
  // The loop below counts two bytes for a code unit, plus one unit for the byte-order mark, and
  // runs until the file is at least 4096 bytes over the whole-file limit. That guarantees the read
  // goes through the window.
  const std::u16string filler = u"2024.04.29 00:00:00.000\tTerminal\tping 中文 ok\r\n";
  while ((body.size() + 1) * 2 < kLogWholeFileLimit + 4096) body += filler;
  body += u"2024.05.02 07:00:00.000\tExperts\texpert Grid (EURUSD,H1) was removed\r\n";
  std::string bytes = utf16le_with_bom(body);
  bytes += '\x00';  // an odd size: a code unit cut short while being written
  const auto file = data / "MQL5" / "Logs" / "20240502.log";
  write_file(file, bytes);
  // The window size is even and the file size is odd, so the window opens in the middle of a code
  // unit. Without realigning, every following pair of bytes would be read across two units. The
  // window also lies past the byte-order mark, yet must still be decoded as UTF-16.
  const std::string text = read_log_tail(file).text;
  EXPECT_EQ(text.rfind("2024.04.29 00:00:00.000\tTerminal\tping 中文 ok\r\n", 0), 0u);
  // Neither the split unit at the front nor the lone byte at the end may leave a replacement
  // character behind.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);

  auto r = tail_terminal_logs("t", true, data.path(), builtin(), 1, 5000);
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].pattern_id, "expert_removed");
  EXPECT_EQ(r.matches[0].ts, "2024-05-02T07:00:00Z");
}

TEST(LogTail, ByteOrderMarksAndEncodings) {
  TempDir dir;
  // UTF-8 with a byte-order mark: the mark says UTF-8 and is removed, so the first line has its time.
  write_file(dir / "bom.log",
             "\xEF\xBB\xBF"
             "2024.05.01 12:34:56 requote\n2024.05.01 12:34:57 requote\n");
  auto r = tail_log_files("t", {dir / "bom.log"}, builtin(), 500);
  ASSERT_EQ(r.matches.size(), 2u);
  // Matches come newest first, so the file's first line, the one that followed the mark, is the
  // second match.
  EXPECT_EQ(r.matches[0].ts, "2024-05-01T12:34:57Z");
  EXPECT_EQ(r.matches[1].ts, "2024-05-01T12:34:56Z");
  EXPECT_EQ(r.matches[1].original_line, "[bom.log] 2024.05.01 12:34:56 requote");
  // A lone surrogate in UTF-16 becomes U+FFFD; the line still matches.
  std::string bytes = utf16le_with_bom(u"x ");
  // The length is passed because the bytes begin with a zero, which would otherwise end the string
  // at once. Together they are the unit D800, a high surrogate with no partner.
  bytes += std::string("\x00\xD8", 2);
  // The helper puts a byte-order mark in front of what it encodes; the first two bytes are cut off
  // so that no second mark lands mid-line.
  bytes += utf16le_with_bom(u" off quotes").substr(2);
  write_file(dir / "sur.log", bytes);
  r = tail_log_files("t", {dir / "sur.log"}, builtin(), 500);
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].original_line, "[sur.log] x \xEF\xBF\xBD off quotes");
}

TEST(LogTail, UnreadableFileIsListedAndSkipped) {
  TempDir dir;
  write_file(dir / "ok.log", "2024.05.01 01:02:03 not enough money\n");
  // The capture has to exist before the scan, since the failed read is reported in the log and not
  // in the result.
  LogCapture log;
  auto r = tail_log_files("t", {dir / "gone.log", dir / "ok.log"}, builtin(), 500);
  // The missing file keeps its place in scanned_files and adds nothing to lines_scanned; the scan
  // then goes on to the next path.
  ASSERT_EQ(r.scanned_files.size(), 2u);
  EXPECT_EQ(r.scanned_files[0], (dir / "gone.log").string());
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].pattern_id, "not_enough_money");
  EXPECT_EQ(r.lines_scanned, 1u);
  EXPECT_TRUE(log.contains("zarvio_shell_lib::commands::logs: [ZRV] tail log read failed for " +
                           (dir / "gone.log").string() + ": No such file or directory (os error 2)"))
      << log.text();
}

// Separates two situations: a known data folder without logs gives a normal, empty reply with
// every JSON field present, whereas a data folder that was never determined throws.
TEST(LogTail, MissingFoldersAndDataDir) {
  TempDir data;
  auto r = tail_terminal_logs("t", false, data.path(), builtin(), std::nullopt, std::nullopt);
  EXPECT_EQ(write_tail_logs_result(r),
            R"({"terminalId":"t","scannedFiles":[],"matches":[],"linesScanned":0,"truncated":false,"perFileLines":500,)"
            R"("logFilesFound":0,"spanFrom":"","spanTo":"","olderLinesUnread":false})");
  r = tail_terminal_logs("t", false, data / "nowhere", builtin(), std::nullopt, std::nullopt);
  EXPECT_TRUE(r.scanned_files.empty());
  try {
    tail_terminal_logs("t", false, std::nullopt, builtin(), std::nullopt, std::nullopt);
    // Reached only when the call above returns normally; without it a missing exception would let
    // the test pass.
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployDataDirUnresolved);
    EXPECT_EQ(e.message(), "DEPLOY.DATA_DIR_UNRESOLVED: 真实数据目录尚未确认，无法读取 MQL 日志");
  }
}

// The first two patterns would take a backtracking matcher exponential time on a megabyte of x,
// and neither can match. The test passes only if the scan gets through them and still finds the
// ordinary matches.
TEST(LogTail, LongLineAndHostilePatternFinish) {
  TempDir data;
  zrv::test::write_file(
      data / "log-patterns.json",
      R"j({"patterns":[{"id":"evil","pattern":"(x+x+)+y"},{"id":"alt","pattern":"(a|aa|aaa)*$b"},{"id":"tail","pattern":"x{500}z"}]})j");
  auto table = load_log_patterns_from(data.path());
  ASSERT_EQ(table.size(), 23u);
  std::string line(1024 * 1024, 'x');
  line += "z requote";
  write_file(data / "MQL4" / "Logs" / "big.log", "2024.05.01 00:00:00 " + line + "\nshort trade timeout\n");
  auto r = tail_terminal_logs("t", false, data.path(), table, std::nullopt, std::nullopt);
  std::vector<std::string> got;
  for (const auto& m : r.matches) got.push_back(m.pattern_id);
  // On the first line the built-in entry comes ahead of the one from the user's file, following
  // table order. The second line has no date, nor does the name big.log, so its match is last.
  EXPECT_EQ(got, (std::vector<std::string>{"requote", "tail", "trade_timeout"}));
  EXPECT_EQ(r.lines_scanned, 2u);
}

TEST(LogTail, ReplyOfAScanIsBoundedAndSaysSo) {
  // Three 2 MB logs of long lines that each match five entries: without a bound the reply carries every
  // line five times over, whole.
  TempDir data;
  // Each entry captures everything after "EA: ", so line text would be carried once as the line
  // and again as the capture, for five entries.
  std::string patterns = R"({"patterns":[)";
  for (int i = 0; i < 5; ++i)
    patterns += std::string(i ? "," : "") + R"({"id":"all)" + std::to_string(i) + R"j(","pattern":"EA: (.+)"})j";
  write_file(data / "log-patterns.json", patterns + "]}");
  const auto table = load_log_patterns_from(data.path());
  for (int f = 0; f < 3; ++f) {
    std::string log;
    for (int i = 0; i < 500; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024.05.0%d %02d:%02d:00 ", f + 1, i / 60, i % 60);
      log += ts + std::string("EA: ") + static_cast<char>('a' + f);
      // Adds 3999 bytes in three-byte characters. A line is then 4025 bytes and a file 2,012,500,
      // just under 2 MiB, so it is read whole and the limit of 500 pieces decides what is scanned.
      for (int k = 0; k < 1333; ++k) log += "\xe4\xb8\xad";
      log += "\n";
    }
    const fs::path p = data / "MQL4" / "Logs" / ("day" + std::to_string(f) + ".log");
    write_file(p, log);
    set_age(p, 10 - f);
  }
  const auto r = tail_terminal_logs("t", false, data.path(), table, std::nullopt, std::nullopt);
  EXPECT_EQ(r.lines_scanned, 3u * 499);  // the empty piece after the last line feed takes one place
  EXPECT_TRUE(r.truncated);
  ASSERT_EQ(r.matches.size(), kMaxReplyMatches);
  // The matches kept are the first of the whole reply: the newest lines, in order.
  EXPECT_EQ(r.matches.front().ts, "2024-05-03T08:19:00Z");
  // Minute 499 of the newest day is 08:19 and minute 100 is 01:40. Those 400 lines with five
  // matches each fill the reply, so nothing from the two older files gets in.
  EXPECT_EQ(r.matches.back().ts, "2024-05-03T01:40:00Z");
  for (const auto& m : r.matches) {
    EXPECT_LE(m.original_line.size(), kMaxCarriedTextBytes);
    ASSERT_EQ(m.captures.size(), 1u);
    // The three extra bytes are the UTF-8 size of one ellipsis character. The shown line above has
    // no such allowance: its bound covers the whole string.
    EXPECT_LE(m.captures[0].size(), kMaxCarriedTextBytes + 3);
    // A cut at a plain byte count could split a three-byte character, so the text must be cut at a
    // character boundary.
    EXPECT_TRUE(text::is_valid_utf8(m.captures[0]));
    EXPECT_TRUE(text::is_valid_utf8(m.original_line));
  }
  EXPECT_LT(write_tail_logs_result(r).size(), std::size_t{8} << 20);

  // A scan within the bounds says it was not cut.
  TempDir quiet;
  write_file(quiet / "MQL4" / "Logs" / "a.log", "2024.05.01 00:00:00 EA: started\n");
  const auto small = tail_terminal_logs("t", false, quiet.path(), table, std::nullopt, std::nullopt);
  EXPECT_EQ(small.matches.size(), 5u);
  EXPECT_FALSE(small.truncated);
}

// The code page passed in is a fallback and not an order: UTF-16 and UTF-8 content keep their own
// encoding even when 936 is given, and bytes that are neither are decoded with that page.
TEST(LogTail, EncodingIsDecidedPerFile) {
  struct Case {
    const char* what;
    std::string bytes;
    unsigned code_page;
    std::string line;  // as shown, without the file name
    std::string ts;
    std::string capture;  // the first capture, when the entry has one
  };
  // Two cases sit on the border. UTF-8 cut off at its very end must not be taken for GBK, and its
  // two leftover bytes become one U+FFFD. In the GBK case, a blank cannot be a trail byte, so the
  // stray lead byte alone is replaced and the blank stays.
  const Case cases[] = {
      {"MT4 log in GBK, CR LF",
       "0\t09:15:02.481\t" ZRV_GBK_GOLD_EA " XAUUSD,M5: cannot open file '" ZRV_GBK_FILE_NAME "'\r\n", 936,
       "0\t09:15:02.481\t黄金EA XAUUSD,M5: cannot open file '交易记录_黄金.csv'", "2026-05-01T09:15:02.481Z",
       "交易记录_黄金.csv"},
      {"MT4 log in 1251", "2\t10:00:00.000\t" ZRV_CP1251_ADVISER " EURUSD,H1: not enough money\r\n", 1251,
       "2\t10:00:00.000\tСоветник EURUSD,H1: not enough money", "2026-05-01T10:00:00.000Z", ""},
      {"UTF-8 without a mark stays UTF-8", "0\t11:00:00.000\t黄金EA: cannot open file '交易记录_黄金.csv'\n", 936,
       "0\t11:00:00.000\t黄金EA: cannot open file '交易记录_黄金.csv'", "2026-05-01T11:00:00.000Z",
       "交易记录_黄金.csv"},
      {"UTF-8 with a mark",
       "\xEF\xBB\xBF"
       "0\t11:00:00.000\t黄金EA: requote\r\n",
       936, "0\t11:00:00.000\t黄金EA: requote", "2026-05-01T11:00:00.000Z", ""},
      {"UTF-8 with its last character cut off while being written", "0\t08:00:00.000\t中 requote \xE4\xB8", 936,
       "0\t08:00:00.000\t中 requote \xEF\xBF\xBD", "2026-05-01T08:00:00.000Z", ""},
      {"MT5 log in UTF-16LE, CR LF",
       utf16le_with_bom(u"KO\t0\t12:00:00.003\t趋势EA (XAUUSD,M15)\tcannot open file '交易记录_黄金.csv'\r\n"), 936,
       "KO\t0\t12:00:00.003\t趋势EA (XAUUSD,M15)\tcannot open file '交易记录_黄金.csv'", "2026-05-01T12:00:00.003Z",
       "交易记录_黄金.csv"},
      {"GBK with a lead byte that starts no character", "0\t09:00:00.000\t\xD6\xD0\xD6 not enough money\r\n", 936,
       "0\t09:00:00.000\t中\xEF\xBF\xBD not enough money", "2026-05-01T09:00:00.000Z", ""},
  };
  TempDir dir;
  // One name serves all the cases, each overwriting the last, because these lines carry a time but
  // no day and take 2026-05-01 from the name.
  const auto file = dir / "20260501.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.bytes);
    const auto r = tail_log_files("t", {file}, builtin(), 500, c.code_page);
    ASSERT_EQ(r.matches.size(), 1u);
    const auto& m = r.matches[0];
    EXPECT_EQ(m.original_line, "[20260501.log] " + c.line);
    EXPECT_EQ(m.ts, c.ts);
    EXPECT_EQ(r.span_from, c.ts);
    if (!c.capture.empty()) {
      EXPECT_EQ(m.captures, std::vector<std::string>{c.capture});
      // The hint names the file that exists.
      EXPECT_EQ(m.hint_zh.rfind("文件 " + c.capture + " 打不开。", 0), 0u) << m.hint_zh;
    }
  }
}

TEST(LogTail, CodePageWindowStartingInsideACharacter) {
  // Over 2 MiB of GBK lines: the window starts 1 MiB before the end, here on the second byte of a
  // character. Only the first, partial line is lost; every line read decodes whole.
  const std::string head = "0\t10:00:00.000\t" ZRV_GBK_GOLD_EA ": ";
  std::string run;
  for (int i = 0; i < 400; ++i) run += "\xD6\xD0";  // 中
  const std::string tail = " requote\r\n";
  const std::size_t line_size = head.size() + run.size() + tail.size();
  std::string bytes;
  while (bytes.size() < kLogWholeFileLimit + 4096) bytes += head + run + tail;
  // The window's first byte: inside the run, on a trail byte (a byte more at the end moves it by one).
  auto at_trail = [&](std::size_t size) {
    // Every line before the last has the same size, so the remainder is the window's offset within
    // a line. Characters in the run take two bytes from head.size() on, which makes odd offsets
    // trail bytes.
    const std::size_t pos = (size - kLogTailSize) % line_size;
    return pos > head.size() && pos < head.size() + run.size() && (pos - head.size()) % 2 == 1;
  };
  std::string last = "0\t23:59:59.000\tEA: requote\r\n";
  while (!at_trail(bytes.size() + last.size())) last.insert(last.size() - 2, " ");
  // The last line was padded with blanks before its CR LF, one byte at a time, until the condition
  // held. Its match text is unaffected.
  bytes += last;
  TempDir dir;
  write_file(dir / "20260502.log", bytes);
  const auto window = read_log_tail(dir / "20260502.log", 936);
  EXPECT_FALSE(window.from_start);
  EXPECT_EQ(window.text.find("\xEF\xBF\xBD"), std::string::npos);
  // GBK trail bytes start at 0x40, so a line feed is never half of a character, and the text after
  // the first one starts on a character boundary.
  EXPECT_EQ(window.text.rfind("0\t10:00:00.000\t黄金EA: 中中", 0), 0u);

  const auto r = tail_log_files("t", {dir / "20260502.log"}, builtin(), 5000, 936);
  // The line limit is not the cause here: lines exceed 800 bytes, so the 1 MiB window holds fewer
  // than 1,311 of them, far below 5000. Older lines are unread because the window starts inside
  // the file.
  EXPECT_TRUE(r.older_lines_unread);
  ASSERT_FALSE(r.matches.empty());
  EXPECT_EQ(r.matches[0].ts, "2026-05-02T23:59:59.000Z");
  EXPECT_EQ(r.span_from, "2026-05-02T10:00:00.000Z");
  EXPECT_EQ(r.span_to, "2026-05-02T23:59:59.000Z");
  for (const auto& m : r.matches) EXPECT_EQ(m.original_line.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(LogTail, MatchOnALongLineShowsAroundIt) {
  const std::string filler(300 * 1024, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    // Which ends of the shown line must carry an ellipsis. A match in the middle loses text on
    // both sides.
    bool cut_front, cut_back;
  };
  const Case cases[] = {
      {"match at the end", "0\t10:00:00.000\tEA: " + filler + " not enough money\r\n", true, false},
      {"match at the start", "0\t10:00:00.000\tEA: not enough money " + filler + "\r\n", false, true},
      {"match in the middle", "0\t10:00:00.000\tEA: " + filler + " not enough money " + filler + "\r\n", true, true},
      {"UTF-16 line, match at the end",
       utf16le_with_bom(u"KO\t0\t10:00:00.000\tEA\t" + std::u16string(200 * 1024, u'中') + u" not enough money\r\n"),
       true, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "20260501.log", c.bytes);
    const auto r = tail_log_files("t", {dir / "20260501.log"}, builtin(), 500);
    ASSERT_EQ(r.matches.size(), 1u);
    const std::string& shown = r.matches[0].original_line;
    EXPECT_NE(shown.find("not enough money"), std::string::npos) << shown.substr(0, 80);
    // The bound includes the file name prefix and the ellipses, not just the excerpt.
    EXPECT_LE(shown.size(), kMaxCarriedTextBytes);
    EXPECT_TRUE(text::is_valid_utf8(shown));
    // The front ellipsis follows the file name prefix, so a shortened line still tells which file
    // it came from.
    EXPECT_EQ(shown.rfind("[20260501.log] \u2026", 0) == 0, c.cut_front);
    EXPECT_EQ(shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "\u2026") == 0, c.cut_back);
    // The time is read from the full line, so it is correct even when the cut has removed it from
    // the shown text.
    EXPECT_EQ(r.matches[0].ts, "2026-05-01T10:00:00.000Z");
    // Shortening the text of a single match is enough to set the flag; no match has to be left
    // out.
    EXPECT_TRUE(r.truncated);
  }
}

TEST(LogTail, ListingPassesOverEntriesThatCannotBeFollowed) {
  TempDir dir;
  write_file(dir / "20260501.log", "x");
  write_file(dir / "20260502.log", "x");
  std::error_code ec;
  // The error code form lets a platform or account that may not create links skip the test. The
  // two links after it use the throwing form, since links are known to work by then.
  fs::create_symlink(dir / "gone.log", dir / "dangling.log", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(dir / "loop2.log", dir / "loop1.log");
  // The two links point at each other, so resolving either one fails in a different way from the
  // dangling link, whose target simply does not exist.
  fs::create_symlink(dir / "loop1.log", dir / "loop2.log");
  LogCapture log;
  std::size_t found = 0;
  const auto files = list_log_files(dir.path(), 30, &found);
  EXPECT_EQ(files.size(), 2u);
  // The count covers usable log files only; the three broken links appear in neither the list nor
  // the count, just in the log.
  EXPECT_EQ(found, 2u);
  for (const char* name : {"dangling.log", "loop1.log", "loop2.log"})
    EXPECT_TRUE(log.contains("[ZRV] log file passed over: " + (dir / name).string() + ": ")) << log.text();
}

}  // namespace
