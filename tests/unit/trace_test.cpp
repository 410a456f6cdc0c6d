// The trace is read by hand and by awk on its column positions: a long hold
// of a traced mutex must name where it was taken, a short one must not
// clutter the file, and what was buffered must be on disk once stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/thread_annotations.h"
#include "core/trace.h"
#include "test_support.h"

namespace wm {
namespace {

TEST(Trace, LongHoldsAndEventsReachTheFileInTheirColumns) {
  test::TempDir dir;
  const std::string file = dir.file("door.trace");
  ::setenv("WICKMERE_TRACE", file.c_str(), 1);
  ASSERT_TRUE(trace::startFromEnvironment());
  ::unsetenv("WICKMERE_TRACE");

  Mutex mu;
  mu.traceAs("testMu");
  { MutexLock quick(mu); }
  {
    MutexLock slow(mu);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Mutex untraced;
  {
    MutexLock slow(untraced);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  trace::event("scan", 7, 11, 22, 33);
  trace::stop();
  EXPECT_FALSE(trace::on());

  std::ifstream in(file);
  std::string line;
  int locks = 0, scans = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> col;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) col.push_back(c);
    if (col.size() < 8 || col[0].starts_with("#")) continue;
    if (col[2] == "lock") {
      ++locks;
      EXPECT_GE(std::stoll(col[5]), 4000) << line;  // held, microseconds
      EXPECT_NE(col[7].find("trace_test.cpp"), std::string::npos) << line;
      EXPECT_EQ(col.at(8), "testMu") << line;
    }
    if (col[2] == "scan") {
      ++scans;
      EXPECT_EQ(col[3] + "/" + col[4] + "/" + col[5] + "/" + col[6], "7/11/22/33") << line;
    }
  }
  EXPECT_EQ(locks, 1);  // the slow hold of the traced mutex only
  EXPECT_EQ(scans, 1);
}

}  // namespace
}  // namespace wm
