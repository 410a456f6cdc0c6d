// The files of appDir that anyone with the laptop can edit, through the
// loaders that read them at start-up, then through what reads the loaded
// tables next (the dashboard's rows, the door counts, the sync payload).
//
// Input: one byte choosing the file, then its content. Beyond what the
// sanitizers catch: a live file (event.json, scanners.json, sync_queue.json,
// app_state.json) that was loaded is saved and loaded again, and the second
// load must find exactly what the first one did, or the device would change
// its own records by restarting.
#include "storage/state_files.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "startup/device_load.h"
#include "core/door_counts.h"
#include "fuzz_support.h"
#include "scanners/approval.h"
#include "scanners/registration.h"
#include "sync/sync_queue.h"

namespace {

using namespace wm;

[[noreturn]] void fail(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\nfirst load:  %s\nsecond load: %s\n", what, first.c_str(), second.c_str());
  std::abort();
}

template <class T>
std::string encoded(const T& v) {
  return encodeJSON(toJSON(v));
}

std::string scannersOf(const GateState& st) NO_THREAD_SAFETY_ANALYSIS { return encoded(scannerSliceLocked(st)); }

const char* const kFiles[] = {"event.json",        "scanners.json",  "sync_queue.json", "tickets.json",
                              "usage_ledger.json", "scan_log.jsonl", "app_state.json",  "config.json"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) NO_THREAD_SAFETY_ANALYSIS {
  if (size < 1) return 0;
  constexpr size_t nFiles = sizeof kFiles / sizeof kFiles[0];
  const size_t which = data[0] % nFiles;
  test::TestGate g;
  GateState& st = g.st;
  const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  test::writeText(g.file(kFiles[which]), content);
  // A file that is not JSON at all leaves the defaults, which are not a loaded record.
  const bool readable = parseJSON(content).ok();

  switch (which) {
    case 0: {
      loadEvent(st);
      const std::string first = encoded(st.currentEvent);
      buildEventSyncPayloadLocked(st, "fuzz");
      if (!readable) break;
      saveEventLocked(st).ignore();
      const Time savedAt = st.currentEvent.UpdatedAt;
      loadEvent(st);
      st.currentEvent.UpdatedAt = savedAt;
      EventConfig expected;
      fromJSON(*parseJSON(first), expected).ignore();
      expected.UpdatedAt = savedAt;
      if (encoded(expected) != encoded(st.currentEvent))
        fail("event.json changed by a restart", encoded(expected), encoded(st.currentEvent));
      break;
    }
    case 1: {
      loadScanners(st);
      scannerRowsLocked(st);
      const std::string first = scannersOf(st);
      saveScannersLocked(st).ignore();
      loadScanners(st);
      if (scannersOf(st) != first) fail("scanners.json changed by a restart", first, scannersOf(st));
      break;
    }
    case 2: {
      loadSyncQueue(st);
      const std::string first = encoded(st.syncQueue);
      saveSyncQueueLocked(st).ignore();
      loadSyncQueue(st);
      if (encoded(st.syncQueue) != first) fail("sync_queue.json changed by a restart", first, encoded(st.syncQueue));
      break;
    }
    case 3:
      loadTicketsLegacy(st);
      doorCountsLocked(st);
      ticketSliceLocked(st);
      break;
    case 4:
      loadUsageLedgerLegacy(st);
      doorCountsLocked(st);
      usageLedgerSliceLocked(st);
      break;
    case 5:
      loadLogsLegacy(st);
      deviceScanCountFromLogsLocked(st, fuzz::kApprovedDevice);
      break;
    default: {
      if (loadAppState(st)) break;  // refused at start-up: nothing was taken
      const std::string first = encoded(st.appState);
      if (loadAppState(st)) fail("app_state.json saved by the device is refused", first, "");
      if (encoded(st.appState) != first) fail("app_state.json changed by a restart", first, encoded(st.appState));
      break;
    }
  }
  return 0;
}
