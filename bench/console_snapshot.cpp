// How long the console's heavy readers hold the state lock at a large door:
// the dashboard snapshot (every open dashboard asks for one every 2.5 s, and
// scans wait for the lock meanwhile) and the scan log export, at 100,000
// tickets, 5,000 scans in memory, 60,000 admissions and 50 scanners. Each
// handler runs whole, lock taken and reply built, as the console runs it; the
// figure is the time from taking the lock to releasing it. "snapshot,
// recounted" walks the roster and the ledger for its totals on every call, as
// the snapshot did before the totals were kept running: the two lines side by
// side are the saving, measured in one run.
//
// Usage: console_snapshot [runs = 50]   (medians and the 95th percentile are printed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/dashboard.h"
#include "console/operator_tools.h"
#include "core/door_counts.h"
#include "core/http_types.h"
#include "core/state.h"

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
  double median, p95;
  size_t bytes;
};

Figures measure(const Handler& h, int runs) {
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    HttpRequest req;
    req.method = "GET";
    HttpResponse res;
    const auto t0 = std::chrono::steady_clock::now();
    h(req, res);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bytes = res.body.size();
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], bytes};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  GateState st;
  st.appDir = "/nonexistent-bench-dir";  // the snapshot reads no file; the fingerprint is then empty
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
  const std::pair<const char*, Handler> cases[] = {{"dashboard snapshot", dashboardDataHandler(st)},
                                                   {"snapshot, recounted", recounted},
                                                   {"scan log export", exportHandler(st)},
                                                   {"lookup (q=vip)", lookupVIP}};
  for (const auto& [name, handler] : cases) {
    const Figures f = measure(handler, runs);
    std::printf("%-20s lock held: median %7.2f ms, p95 %7.2f ms, reply %zu bytes\n", name, f.median, f.p95, f.bytes);
  }
  return 0;
}
