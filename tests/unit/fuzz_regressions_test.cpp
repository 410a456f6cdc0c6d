// Inputs the fuzzing harnesses (tests/fuzz) found faults with, each kept as a
// fixture under tests/fuzz/regressions/<harness>/ and fed here through the
// entry point the harness reached it by. A fixture starts with the harness's
// own selector byte, so scripts/fuzz replays the same file; the tests skip it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/records.h"
#include "core/request.h"
#include "scanners/approval.h"
#include "storage/state_files.h"
#include "test_support.h"

namespace wm {
namespace {

using test::TestGate;

std::string fixture(const std::string& name) {
  const std::string text = test::readText(std::string(WM_FUZZ_REGRESSIONS) + "/" + name);
  if (text.empty()) ADD_FAILURE() << "fixture missing or empty: " << name;
  return text.empty() ? text : text.substr(1);
}

// A number beyond a double's range was read as infinity and written back as
// "Infinity", which is not JSON: a sync queue kept with it never loaded again.
TEST(FuzzRegressions, NumberBeyondDoubleRangeIsRefusedWhereverJSONIsRead) {
  const std::string body = fixture("json_body/number-beyond-double");

  HttpRequest req;
  req.body = body;
  SyncEnvelope env;
  EXPECT_EQ(decodeJSONWithLimit(req, env, kMaxBodyBytes, true).message(), "number out of range");
  EXPECT_FALSE(parseJSON(body).ok());
  EXPECT_FALSE(parseJSON("[-1e309]").ok());
  EXPECT_TRUE(parseJSON("[1.7976931348623157e308, -0, 1e-400]").ok());

  TestGate g;
  MutexLock lock(g.st.stateMu);
  test::writeText(g.file("sync_queue.json"), "[" + body + "]");
  loadSyncQueue(g.st);
  EXPECT_TRUE(g.st.syncQueue.empty());
  ASSERT_EQ(items(g.st.appState.IntegrityIncidents).size(), 1u);
  EXPECT_EQ(items(g.st.appState.IntegrityIncidents)[0].Kind, "sync_queue_decode_failed");
}

// The JSON library's decimal conversion can land one unit in the last place
// off; the shortest form written back then read as yet another number, so a
// payload kept across saves changed at each one. Written forms now read back
// as the same double, through both readers.
TEST(FuzzRegressions, FractionsReadBackAsTheNumberTheyWereWrittenFrom) {
  const std::string body = fixture("json_body/fraction-read-one-unit-off");

  HttpRequest req;
  req.body = body;
  SyncEnvelope env;
  ASSERT_FALSE(decodeJSONWithLimit(req, env, kMaxBodyBytes, true));
  const std::string written = encodeJSON(toJSON(env));
  auto again = parseJSON(written);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(encodeJSON(*again), written);
  EXPECT_EQ(again->at("payload").at("a").at(1).as_double(), 14e81);

  for (const char* text : {"1.3999999999999998E82", "0.1", "2.2250738585072014e-308", "123456789012345678901234.5"}) {
    auto v = parseJSON(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(v->as_double(), std::strtod(text, nullptr)) << text;
  }
}

// A scanner last seen centuries ago (scanners.json edited on disk) made the
// dashboard's age arithmetic overflow; such ages now saturate.
TEST(FuzzRegressions, ScannerSeenCenturiesAgoShowsIdleOnTheDashboard) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  test::writeText(g.file("scanners.json"), fixture("state_files/scanner-seen-centuries-ago"));
  loadScanners(g.st);
  const auto rows = scannerRowsLocked(g.st);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Connection, "idle");

  const Time now = g.now();
  Time past = now, future = now;
  past.sec -= 40'000'000'000LL;
  future.sec += 40'000'000'000LL;
  EXPECT_EQ(nanosBetween(now, past), INT64_MAX);
  EXPECT_EQ(nanosBetween(now, future), INT64_MIN);
  EXPECT_EQ(nanosBetween(now.addSeconds(1), now), 1'000'000'000LL);
}

}  // namespace
}  // namespace wm
