#include "integrity/incidents.h"

#include "integrity/protected_store.h"

namespace wm {

void recordIntegrityIncidentLocked(GateState& st, const std::string& kind, const std::string& detail) {
  const Time now = st.now().utc();
  AppState& a = st.appState;
  auto& list = a.IntegrityIncidents;
  if (list && !list->empty()) {
    const IntegrityIncident& last = list->back();
    if (last.Kind == kind && last.Detail == detail) {
      // A fault that repeats on every request must not flood the list.
      if (auto at = parseRFC3339(last.DetectedAt);
          at && nanosBetween(now, *at) < kIncidentRepeatWindowSeconds * 1'000'000'000LL)
        return;
    }
  }
  a.IntegritySeq += 1;
  if (!list) list.emplace();
  list->push_back(IntegrityIncident{a.IntegritySeq, kind, detail, formatRFC3339(now)});
  if (list->size() > kMaxIntegrityIncidents) list->erase(list->begin(), list->end() - kMaxIntegrityIncidents);
  // A failed save leaves the incident in memory for the next save.
  saveProtectedState(st).ignore();
}

void pruneIntegrityIncidentsLocked(GateState& st, int64_t ackSeq) {
  auto& list = st.appState.IntegrityIncidents;
  if (ackSeq < 1 || !list || list->empty()) return;
  std::vector<IntegrityIncident> kept;
  for (auto& inc : *list)
    if (inc.Seq > ackSeq) kept.push_back(std::move(inc));
  *list = std::move(kept);
  saveProtectedState(st).ignore();
}

}  // namespace wm
