// The runtime log: the line format in the laptop's own zone, the name of a
// rotated log, the blanking of lines that may carry secrets, pruning to the
// five newest, and the cases where rotation must leave things alone.
#include "core/runtime_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace wm {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::writeText;

// The offset is in seconds and is added for local display: 17:00Z with 3600 prints as 18:00.
Time zoned(int64_t sec, int32_t offset) {
  Time t;
  t.sec = sec;
  t.offset = offset;
  t.set = true;
  return t;
}

const Time kAt = zoned(1797354000, 3600);  // 2026-12-15T17:00:00Z, shown as 18:00:00+01:00

// Only the file names in the top directory, as a set so the comparison ignores listing order.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets both access and modification time. The pruning test orders files by these times.
void setMtime(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST(RuntimeLog, LinePrefixIsTheLocalDateAndTime) {
  test::TempDir dir;
  const std::string path = dir.file("wickmere.log");
  // This text is absent from the expected output, so openFile truncates the existing file.
  writeText(path, "left over from the last run\n");
  Logger log;
  log.setStderr(false);
  Time t = kAt;
  log.setClock([&t] { return t; });
  ASSERT_FALSE(log.openFile(path));
  EXPECT_EQ(test::fileMode(path), 0600u);
  log.print("ready");
  // 18:00:00.999999999 still prints 18:00:00: the fraction is dropped, not rounded.
  t.nsec = 999999999;
  // A message that ends in its own line feed gets no second one.
  log.print("with its own line feed\n");
  // The local date falls on the previous day: 03:04:05Z minus five hours is 22:04:05 on 31
  // December.
  t = zoned(1767236645, -5 * 3600);  // 2026-01-01T03:04:05Z is still New Year's Eve at -05:00
  log.printf("scanners at %s:%d", "192.168.1.9", 8091);
  EXPECT_EQ(readText(path),
            "2026/12/15 18:00:00 ready\n"
            "2026/12/15 18:00:00 with its own line feed\n"
            "2025/12/31 22:04:05 scanners at 192.168.1.9:8091\n");
}

TEST(RuntimeLog, TheFileStopsAtItsCapWithOneLineSayingSo) {
  test::TempDir dir;
  const std::string path = dir.file("wickmere.log");
  Logger log;
  log.setStderr(false);
  log.setClock([] { return kAt; });
  log.setFileCap(100);
  ASSERT_FALSE(log.openFile(path));
  for (int i = 0; i < 1000; ++i) log.printf("line %d", i);
  // Each line is 27 bytes, so three lines make 81. A fourth would reach 108, past the cap of 100,
  // so the notice is written instead, even though the notice itself takes the file past 100 bytes.
  EXPECT_EQ(readText(path),
            "2026/12/15 18:00:00 line 0\n"
            "2026/12/15 18:00:00 line 1\n"
            "2026/12/15 18:00:00 line 2\n"
            "2026/12/15 18:00:00 runtime log reached its size cap of 100 bytes; later lines go to standard error "
            "only\n");
  // A new file (the next start) has the whole cap again.
  ASSERT_FALSE(log.openFile(path));
  // The reopened file is truncated and its byte count starts again.
  log.print("fresh");
  EXPECT_EQ(readText(path), "2026/12/15 18:00:00 fresh\n");
}

TEST(RuntimeLog, RotatedNameCarriesTheLocalTimeStamp) {
  // The local time stamp is inserted before the last extension only; a name without one gets it
  // appended.
  EXPECT_EQ(rotatedLogName("/d/wickmere.log", kAt), "/d/wickmere.20261215_180000.log");
  EXPECT_EQ(rotatedLogName("/d/wickmere.log", zoned(1767236645, -5 * 3600)), "/d/wickmere.20251231_220405.log");
  EXPECT_EQ(rotatedLogName("/d/run.old.log", kAt), "/d/run.old.20261215_180000.log");
  EXPECT_EQ(rotatedLogName("/d/runlog", kAt), "/d/runlog.20261215_180000");
}

TEST(RuntimeLog, RotationBlanksSecretLinesOnly) {
  test::TempDir dir;
  const std::string path = dir.file("wickmere.log");
  writeText(path,
            "2026/12/15 18:00:00 ready\r\n"
            "GET / HTTP/1.1 AUTHORIZATION: Bearer abc\r\n"
            "plain line\n"
            "Set-Cookie: s=1\n"
            "app_secret=00ff\n"
            "X-Admin-Key: k\n"
            "PayMob_Secret\n"
            "authorisation is a different word\n"
            "\n"
            "last line without a line feed");
  ::chmod(path.c_str(), 0644);
  rotateRuntimeLog(path, kAt);
  EXPECT_FALSE(fs::exists(path));
  const std::string rotated = dir.file("wickmere.20261215_180000.log");
  const std::string r = std::string(kRedactedLine);
  // Each blanked line ends in a bare line feed even where the original had "\r\n". Matches ignore
  // case, "authorisation" with an s is kept, and empty and unterminated lines pass through
  // unchanged.
  EXPECT_EQ(readText(rotated), "2026/12/15 18:00:00 ready\r\n" + r + "\nplain line\n" + r + "\n" + r + "\n" + r + "\n" +
                                   r + "\nauthorisation is a different word\n\nlast line without a line feed");
  EXPECT_EQ(test::fileMode(rotated), 0600u);
}

TEST(RuntimeLog, PrunesToTheFiveNewestRotatedLogs) {
  test::TempDir dir;
  const int64_t day = 86400;
  const int64_t base = 1796083200;  // 2026-12-01
  for (int i = 1; i <= 7; ++i) {
    const std::string name = dir.file("wickmere.2026120" + std::to_string(i) + "_120000.log");
    writeText(name, "old\n");
    setMtime(name, base + i * day);
  }
  writeText(dir.file("wickmere.notes.log"), "counts as rotated\n");
  setMtime(dir.file("wickmere.notes.log"), base);
  writeText(dir.file("other.log"), "x");
  setMtime(dir.file("other.log"), base - day);
  writeText(dir.file("wickmere.txt"), "x");
  setMtime(dir.file("wickmere.txt"), base - day);
  fs::create_directory(dir.file("wickmere.dir.log"));
  setMtime(dir.file("wickmere.dir.log"), base - day);
  writeText(dir.file("wickmere.log"), "this run\n");
  setMtime(dir.file("wickmere.log"), base + 10 * day);

  // Nine rotated candidates: the new one, seven dated files and wickmere.notes.log. The five
  // newest by mtime stay, so days 1 to 3 and notes.log, the oldest, are removed. Names outside the
  // wickmere.*.log pattern, and the directory, are left alone even though they are older.
  rotateRuntimeLog(dir.file("wickmere.log"), kAt);
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{
                                     "wickmere.20261215_180000.log",
                                     "wickmere.20261207_120000.log",
                                     "wickmere.20261206_120000.log",
                                     "wickmere.20261205_120000.log",
                                     "wickmere.20261204_120000.log",
                                     "other.log",
                                     "wickmere.txt",
                                     "wickmere.dir.log",
                                 }));
}

TEST(RuntimeLog, EmptyOrMissingLogIsNotRotated) {
  test::TempDir dir;
  rotateRuntimeLog(dir.file("wickmere.log"), kAt);
  EXPECT_TRUE(namesIn(dir.path()).empty());

  // An empty log is left in place and no rotated copy is made.
  writeText(dir.file("wickmere.log"), "");
  rotateRuntimeLog(dir.file("wickmere.log"), kAt);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"wickmere.log"});
}

TEST(RuntimeLog, TwoRotationsInOneSecondKeepTheLatest) {
  test::TempDir dir;
  const std::string path = dir.file("wickmere.log");
  writeText(path, "first run\n");
  rotateRuntimeLog(path, kAt);
  writeText(path, "second run\n");
  Time later = kAt;
  later.nsec = 900000000;
  // Nanoseconds do not appear in the name, so the second rotation takes the same name and replaces
  // the first file.
  rotateRuntimeLog(path, later);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"wickmere.20261215_180000.log"});
  EXPECT_EQ(readText(dir.file("wickmere.20261215_180000.log")), "second run\n");
}

}  // namespace
}  // namespace wm
