// Start-up figure: how long a device takes from its files to ready, with the
// chains verified, when the operation is large: 100,000 tickets, 60,000 of
// them admitted, and 1,000,000 rows in the scan log. The files are made once
// in a temporary directory the way the door makes them (chained rows under
// real keys, mirrors in the protected store), then the start (application
// state, operation files, database, hydration, verification of both chains) is
// run several times on them, each time as a fresh process state would.
//
// Usage: startup [runs = 5] [scan-log rows = 1000000]
// Each run is followed by a cold one: the page cache dropped for the device's
// files first (posix_fadvise), as after the laptop's restart, without
// touching the rest of a shared machine's cache. Prints each run and the medians. Set TMPDIR to put local.db elsewhere, or
// WICKMERE_STARTUP_KEEP to a directory that keeps the files between runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "admission/scan_batch.h"
#include "startup/device_load.h"
#include "storage/state_files.h"
#include "core/state.h"
#include "integrity/chains.h"
#include "integrity/protected_store.h"
#include "platform/protect.h"
#include "storage/files.h"
#include "storage/local_db.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kTickets = 100'000;
constexpr int kAdmitted = 60'000;
constexpr int kRowsPerBatch = 20'000;  // one commit per so many rows while filling

using TempDir = wm::bench::ScratchDir;

void must(const wm::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

std::string code(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "TK-%06d", i);
  return buf;
}

// The operation's files as a door leaves them after a long day.
void makeDevice(const std::string& dir, int scanRows) NO_THREAD_SAFETY_ANALYSIS {
  using namespace wm;
  GateState st;
  st.appDir = dir;
  st.hostName = "bench-host";
  must(loadAppState(st), "load app state");
  MutexLock lock(st.stateMu);
  st.setupMode = false;
  st.currentEvent.ID = "op-startup-bench";
  st.currentEvent.Name = "Start-up bench";
  st.currentEvent.Gates = std::vector<std::string>{"Main Gate"};
  st.currentEvent.LogHMACKey = "startup-bench-log-key";
  must(saveEventLocked(st), "save event");
  must(ensureLocalDBOpenLocked(st), "open local.db");
  std::vector<Ticket> roster;
  roster.reserve(kTickets);
  for (int i = 0; i < kTickets; ++i) {
    Ticket t;
    t.Code = code(i);
    t.Attendee = "Guest " + std::to_string(i);
    t.TicketType = "Standard";
    t.Status = i < kAdmitted ? kTicketEntered : kTicketUnused;
    t.AllowedGates = std::vector<std::string>{"Main Gate"};
    roster.push_back(std::move(t));
  }
  must(upsertTicketRowsLocked(st, st.currentEvent.ID, roster), "roster");

  // Filled through the door's own group commit, so every row chains as at a door:
  // each row is staged on an entry of the open batch, as a scan stages its rows.
  int rows = 0;
  auto fill = [&](int n, auto&& one) NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < n; ++i) {
      if (rows % kRowsPerBatch == 0) closeScanBatchLocked(st);
      auto m = joinScanBatchLocked(st);
      if (!m) must(Error::io("no batch"), "open batch");
      m->rows.operationID = st.currentEvent.ID;
      one(*m, i);
      ++rows;
    }
    closeScanBatchLocked(st);
  };
  fill(kAdmitted, [&](BatchedScan& m, int i) NO_THREAD_SAFETY_ANALYSIS {
    UsageLedgerEntry e;
    e.ID = "usage_" + std::to_string(i);
    e.TicketCode = code(i);
    e.Attendee = "Guest " + std::to_string(i);
    e.Gate = "Main Gate";
    e.ScannerID = "phone-1";
    e.ScannerName = "Door 1";
    e.CountedAt = "2030-05-17T10:00:00Z";
    m.rows.ledger = std::move(e);
  });
  fill(scanRows, [&](BatchedScan& m, int i) NO_THREAD_SAFETY_ANALYSIS {
    ScanLog l;
    l.Time = "2030-05-17T10:00:00." + std::to_string(100000000 + i) + "Z";
    l.Code = code(i % kTickets);
    l.Attendee = "Guest " + std::to_string(i % kTickets);
    l.Gate = "Main Gate";
    l.Device = "phone-1";
    l.Result = i < kAdmitted ? "entry_granted" : "already_used";
    l.HMAC = computeLogHMAC(st, l);
    m.rows.log = std::move(l);
  });
  st.localDB->conn.exec("PRAGMA wal_checkpoint(TRUNCATE)").ignore();
  must(saveProtectedState(st), "save protected state");
  must(saveAppState(st), "save app state");
}

// The process's resident memory now. Only the first run of a process that did
// not make the files itself says what a started device holds.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// The kernel forgets what it cached of every file under `dir`; the files are
// clean (made and synced before), so nothing is lost and all is read again.
void dropPageCache(const std::string& dir) {
#ifdef POSIX_FADV_DONTNEED
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
#else
  (void)dir;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wm;
  const int runs = std::clamp(argc > 1 ? std::atoi(argv[1]) : 5, 1, 50);
  const int scanRows = std::clamp(argc > 2 ? std::atoi(argv[2]) : 1'000'000, 1, 10'000'000);

  // Making the files takes minutes; WICKMERE_STARTUP_KEEP names a directory
  // that keeps them for the next run (to profile the start, not the making).
  const char* keep = std::getenv("WICKMERE_STARTUP_KEEP");
  std::optional<TempDir> scratch;
  if (!keep || !*keep) scratch.emplace("wm-startup");
  const std::string root = scratch ? scratch->path() : std::string(keep);
  // The protection key stays inside the run's directory, never the user's own.
  platform::setProtectKeyDirForTesting(joinPath(root, "user-key"));
  const std::string appDir = joinPath(root, "app");
  if (std::filesystem::exists(joinPath(appDir, "local.db"))) {
    std::printf("files kept in %s (their scan-log size, not the argument's)\n", appDir.c_str());
  } else {
    std::filesystem::create_directories(appDir);
    const auto prepStart = SteadyClock::now();
    makeDevice(appDir, scanRows);
    std::printf("%d tickets, %d admitted, %d scan-log rows; made in %.1f s in %s\n", kTickets, kAdmitted, scanRows,
                std::chrono::duration<double>(SteadyClock::now() - prepStart).count(), appDir.c_str());
  }
  std::fflush(stdout);

  std::vector<double> seconds, coldSeconds;
  for (int r = 0; r < 2 * runs; ++r) {
    const bool cold = r % 2 == 1;
    if (cold) dropPageCache(root);
    const auto t0 = SteadyClock::now();
    GateState st;
    st.appDir = appDir;
    st.hostName = "bench-host";
    must(loadAppState(st), "load app state");
    const bool ready = tryLoad(st);
    const double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    MutexLock lock(st.stateMu);
    const size_t incidents = items(st.appState.IntegrityIncidents).size();
    std::printf("%srun %d: %.3f s (ready=%d, tickets %zu, admitted %zu, recent logs %zu, incidents %zu, resident %.0f MiB)\n",
                cold ? "cold " : "", r / 2 + 1, s, ready, st.ticketsByCode.size(), st.usageByCode.size(), st.recentLogs.size(), incidents,
                residentMiB());
    if (!ready || incidents != 0) {
      for (const auto& i : items(st.appState.IntegrityIncidents))
        std::fprintf(stderr, "incident %s: %s\n", i.Kind.c_str(), i.Detail.c_str());
      return 1;
    }
    (cold ? coldSeconds : seconds).push_back(s);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(coldSeconds.begin(), coldSeconds.end());
  std::printf("start-up to ready, chains verified: median %.3f s over %d runs (target: under 2 s)\n",
              seconds[seconds.size() / 2], runs);
  std::printf("cold start-up, page cache dropped for the device's files: median %.3f s over %d runs\n",
              coldSeconds[coldSeconds.size() / 2], runs);
  return 0;
}
