// Two phones scanning the same ticket at the same moment must never both be
// admitted. Many threads post signed scans through the real handler on a real
// local.db, some fighting over shared tickets and some with tickets of their
// own; afterwards every ticket was granted exactly once, the unique admission
// count equals the ledger's rows, and both chains verify cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "integrity/chains.h"
#include "scan_fixture.h"

namespace wm {
namespace {

using test::rosterTicket;
using test::ScanGate;
using test::ScanReply;

int64_t count(SqliteDB& db, const char* sql) {
  auto q = db.prepare(sql);
  auto r = q->step();
  return r.ok() && *r ? q->int64(0) : -1;
}

TEST(ScanConcurrency, EveryTicketIsGrantedExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kShared = 40;  // scanned by every thread
  constexpr int kOwn = 15;     // scanned by one thread only, twice
  ScanGate s;

  // One approved phone per thread, all at the same gate.
  std::vector<std::string> devices;
  {
    MutexLock lock(s.g.st.stateMu);
    const Scanner base = s.g.st.scannersByID.at(test::kScanDevice);
    for (int t = 0; t < kThreads; ++t) {
      Scanner sc = base;
      sc.DeviceID = "phone-" + std::to_string(t);
      sc.DeviceKey = randomHex(32);
      s.g.st.scannersByID[sc.DeviceID] = sc;
      devices.push_back(sc.DeviceID);
    }
  }
  std::vector<Ticket> roster;
  for (int i = 0; i < kShared; ++i) roster.push_back(rosterTicket("S-" + std::to_string(i)));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kOwn; ++i) roster.push_back(rosterTicket("O-" + std::to_string(t) + "-" + std::to_string(i)));
  s.addTickets(roster);

  std::mutex mu;
  std::map<std::string, int> granted;  // code -> "entry_granted" replies
  std::map<std::string, int> replies;  // code -> replies of any result
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};

  auto worker = [&](int t) {
    const std::string device = devices[t];
    std::string key;
    {
      MutexLock lock(s.g.st.stateMu);
      key = s.g.st.scannersByID.at(device).DeviceKey;
    }
    std::vector<std::string> codes;
    // Each thread walks the shared tickets from its own starting point, and its own tickets twice.
    for (int i = 0; i < kShared; ++i) codes.push_back("S-" + std::to_string((i + t * 5) % kShared));
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < kOwn; ++i) codes.push_back("O-" + std::to_string(t) + "-" + std::to_string(i));
    while (!go.load()) std::this_thread::yield();
    for (const std::string& code : codes) {
      const std::string raw = ScanGate::body(code, "", device);
      const ScanReply r = s.post(raw, s.signatureFor(raw, device, key));
      std::lock_guard<std::mutex> g(mu);
      if (r.status != 200 || (r.result() != "entry_granted" && r.result() != "already_used")) ++failures;
      if (r.result() == "entry_granted") {
        ++granted[code];
        if (!r.flag("counted_this_scan")) ++failures;
      }
      ++replies[code];
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  go = true;
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(replies.size(), roster.size());
  for (const Ticket& t : roster) EXPECT_EQ(granted[t.Code], 1) << t.Code;

  GateState& st = s.g.st;
  MutexLock lock(st.stateMu);
  SqliteDB& db = st.localDB->conn;
  const int64_t totalScans = kThreads * (kShared + 2 * kOwn);
  EXPECT_EQ(static_cast<int64_t>(st.usageByCode.size()), static_cast<int64_t>(roster.size()));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM usage_ledger"), static_cast<int64_t>(st.usageByCode.size()));
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT ticket_code) FROM usage_ledger"), static_cast<int64_t>(roster.size()));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM scan_log"), totalScans);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tickets WHERE status <> 'entered'"), 0);
  int64_t scanCounts = 0;
  for (const auto& d : devices) scanCounts += st.scannersByID.at(d).ScanCount;
  EXPECT_EQ(scanCounts, static_cast<int64_t>(roster.size()));
  EXPECT_EQ(st.pendingHotPathScans.load(), static_cast<int64_t>(roster.size()));

  // What a restart would check: both chains against the protected mirror.
  ASSERT_FALSE(chainHMACKey(st).empty());  // real MACs, not the keyless shortcut
  EXPECT_EQ(st.appState.UsageChainTailSeq, static_cast<int64_t>(roster.size()));
  EXPECT_EQ(st.appState.ScanLogChainTailSeq, totalScans);
  verifyChainsOnLoadLocked(st);
  for (const auto& inc : items(st.appState.IntegrityIncidents)) ADD_FAILURE() << inc.Kind << ": " << inc.Detail;
}

}  // namespace
}  // namespace wm
