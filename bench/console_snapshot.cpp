// How long the console's heavy readers and the back office's snapshot keep the
// door waiting at a large event: the dashboard snapshot (every open dashboard
// asks for one every 2.5 s), the scan log export, a lookup, at 100,000
// tickets, 5,000 scans in memory, 60,000 admissions and 50 scanners. Each
// handler runs whole, as the console runs it, while a probe thread standing
// for the door takes the state lock every 0.2 ms; the figures are the call's
// time and the longest the probe waited during it. "snapshot, recounted"
// walks the roster and the ledger for its totals on every call, as the
// snapshot did before the totals were kept running.
//
// The back office's snapshot is measured both ways: built, encoded and written
// whole under the lock (as preparing and ending an operation do, and as every
// scanner registration and decision did), and as the sync pass does it now
// (a picture of what changed under the lock, the rest after).
//
// Usage: console_snapshot [runs = 50]   (medians and the 95th percentile are printed)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "console/dashboard.h"
#include "console/operator_tools.h"
#include "core/door_counts.h"
#include "core/http_types.h"
#include "core/state.h"
#include "sync/sync_queue.h"

using namespace wm;

namespace {

void fill(GateState& st) NO_THREAD_SAFETY_ANALYSIS {
  const Time now = systemNow();
  st.setupMode = false;
  st.currentEvent.ID = "op_bench";
  st.currentEvent.Name = "Bench Night";
  st.currentEvent.Gates = std::vector<std::string>{"Main Gate", "North Gate", "South Gate"};
  st.localIPs = {"127.0.0.1", "192.168.1.20"};
  const std::vector<std::string>& gates = *st.currentEvent.Gates;
  for (int i = 0; i < 100'000; ++i) {
    Ticket t;
    t.Code = "TK-" + std::to_string(1'000'000 + i);
    t.Attendee = "Guest " + std::to_string(i);
    t.TicketType = i % 5 ? "General Admission" : "VIP";
    t.Status = i < 60'000 ? (i % 7 ? kTicketEntered : kTicketExited) : kTicketUnused;
    t.AllowedGates = gates;
    if (i < 60'000) {
      UsageLedgerEntry u;
      u.ID = "usage_" + std::to_string(i);
      u.EventID = st.currentEvent.ID;
      u.TicketCode = t.Code;
      u.Gate = gates[static_cast<size_t>(i) % gates.size()];
      u.CountedAt = formatRFC3339(now.addSeconds(-(60'000 - i) / 100));
      st.usageByCode[t.Code] = u;
    }
    st.ticketsByCode[t.Code] = std::move(t);
  }
  for (int i = 0; i < 5'000; ++i) {
    ScanLog l;
    l.Time = formatRFC3339Nano(now.addNanos(-static_cast<int64_t>(5'000 - i) * 150'000'000LL));
    l.Code = "TK-" + std::to_string(1'000'000 + 55'000 + i);
    l.Attendee = "Guest, " + std::to_string(i);
    l.Gate = gates[static_cast<size_t>(i) % gates.size()];
    l.Device = "phone-" + std::to_string(i % 50);
    l.Result = i % 9 ? "entry_granted" : "exit_recorded";
    l.HMAC = std::string(64, 'a');
    st.recentLogs.push_back(std::move(l));
  }
  for (int i = 0; i < 50; ++i) {
    Scanner s;
    s.DeviceID = "phone-" + std::to_string(i);
    s.Name = "Door " + std::to_string(i);
    s.Gate = gates[static_cast<size_t>(i) % gates.size()];
    s.Status = kScannerApproved;
    s.LastSeen = now;
    st.scannersByID[s.DeviceID] = s;
  }
}

struct Figures {
  double median, p95;  // the whole call
  double waitMedian;   // the door's longest wait for the lock during a call
  size_t bytes;
};

// Stands for the door: takes the lock every 0.2 ms, as a scan would, and
// keeps the longest wait since it was last asked.
class DoorProbe {
 public:
  explicit DoorProbe(GateState& st) : st_(st), thread_([this] { run(); }) {}
  ~DoorProbe() {
    stop_ = true;
    thread_.join();
  }
  double takeLongestMs() { return longestNs_.exchange(0) / 1e6; }

 private:
  void run() {
    while (!stop_) {
      const auto t0 = std::chrono::steady_clock::now();
      { MutexLock lock(st_.stateMu); }
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      int64_t seen = longestNs_.load();
      while (ns > seen && !longestNs_.compare_exchange_weak(seen, ns)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  GateState& st_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longestNs_{0};
  std::thread thread_;
};

Figures measure(GateState& st, const Handler& h, int runs) {
  std::vector<double> ms, waits;
  size_t bytes = 0;
  DoorProbe door(st);
  for (int i = 0; i < runs; ++i) {
    HttpRequest req;
    req.method = "GET";
    HttpResponse res;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the probe's wait before this call is not counted
    door.takeLongestMs();
    const auto t0 = std::chrono::steady_clock::now();
    h(req, res);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the probe's last wait ends
    waits.push_back(door.takeLongestMs());
    bytes = res.body.size();
  }
  std::sort(ms.begin(), ms.end());
  std::sort(waits.begin(), waits.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], waits[waits.size() / 2], bytes};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  GateState st;
  // The snapshot reads no file from here (the fingerprint is then empty); the
  // sync queue is written here, as on a real device.
  char dir[] = "/tmp/wm-console-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  st.appDir = dir;
  fill(st);
  std::printf("100,000 tickets, 60,000 admissions, 5,000 scans in memory, 50 scanners; %d runs each\n", runs);
  // What every poll cost before the door's totals were kept running.
  const Handler recounted = [&st](HttpRequest& req, HttpResponse& res) {
    {
      MutexLock lock(st.stateMu);
      invalidateDoorCountsLocked(st);
    }
    dashboardDataHandler(st)(req, res);
  };
  const Handler lookupVIP = [&st](HttpRequest& req, HttpResponse& res) {
    req.query = "q=vip";
    lookupHandler(st)(req, res);
  };
  // A snapshot for the back office carries the whole roster. Built whole
  // under the lock (what preparing and ending an operation still do, and what
  // every scanner registration and decision did), against the picture the
  // sync pass now takes under the lock, encoding and writing it afterwards.
  const Handler wholeSnapshot = [&st](HttpRequest&, HttpResponse& res) {
    MutexLock lock(st.stateMu);
    queueSyncLocked(st, "scanner_registered");
    res.body.assign(std::to_string(st.syncQueue.size()));
  };
  const Handler snapshotPicture = [&st](HttpRequest&, HttpResponse& res) {
    std::optional<OwedSnapshot> owed;
    {
      MutexLock lock(st.stateMu);
      markSnapshotOwedLocked(st, "scanner_registered");
      owed = takeOwedSnapshotLocked(st);
    }
    if (owed) queueOwedSnapshot(st, std::move(*owed));
    res.body.assign("1");
  };
  const std::pair<const char*, Handler> cases[] = {{"snapshot, whole", wholeSnapshot},
                                                   {"snapshot, picture", snapshotPicture},
                                                   {"dashboard snapshot", dashboardDataHandler(st)},
                                                   {"snapshot, recounted", recounted},
                                                   {"scan log export", exportHandler(st)},
                                                   {"lookup (q=vip)", lookupVIP}};
  for (const auto& [name, handler] : cases) {
    const Figures f = measure(st, handler, runs);
    std::printf("%-20s call: median %7.2f ms, p95 %7.2f ms; the door waited at most %7.2f ms (median); reply %zu bytes\n",
                name, f.median, f.p95, f.waitMedian, f.bytes);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
