// The event lead's decisions on scanners, the heartbeat through which phones
// learn them (and receive their device key once per approval), and the
// scanner rows the console shows.
#pragma once

#include <string>
#include <vector>

#include "core/http_types.h"
#include "core/json_form.h"
#include "core/records.h"
#include "core/state.h"
#include "core/thread_annotations.h"

namespace wm {

// A phone whose last heartbeat is at most this old is "online"; older is "idle".
inline constexpr int64_t kScannerOnlineSeconds = 15;

struct ScannerDashboardRow {
  std::string DeviceID;
  std::string Name;
  std::string Gate;
  std::string Status;
  int64_t ScanCount = 0;
  std::string FirstSeen;  // whole seconds, the time's own offset; empty when unset
  std::string LastSeen;
  std::string Connection;  // "online", "idle", "offline"
  std::string RemoteIP;
  std::string RequestState;
};
template <>
struct JsonForm<ScannerDashboardRow> {
  using R = ScannerDashboardRow;
  static constexpr auto members =
      std::make_tuple(member("device_id", &R::DeviceID), member("name", &R::Name), member("gate", &R::Gate),
                      member("status", &R::Status), member("scan_count", &R::ScanCount),
                      member("first_seen", &R::FirstSeen, kOmitEmpty), member("last_seen", &R::LastSeen, kOmitEmpty),
                      member("connection", &R::Connection), member("remote_ip", &R::RemoteIP, kOmitEmpty),
                      member("request_state", &R::RequestState));
};

// Every scanner record as a row: pending first, then approved, declined,
// blocked, other statuses; within a status by lower-cased name, then device id.
std::vector<ScannerDashboardRow> scannerRowsLocked(const GateState& st) REQUIRES(st.stateMu);

// /api/scanners/decision (console, behind localOnly + requireLocalPost).
Handler scannerDecisionHandler(GateState& st);
// /api/heartbeat (both listeners, no guard).
Handler heartbeatHandler(GateState& st);
// /api/scanners (console, behind localOnly; any method).
Handler scannerListHandler(GateState& st);

}  // namespace wm
