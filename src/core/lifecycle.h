// The operation lifecycle as one table. Every change of
// AppState.Operation.State asks lifecycleNext for the state a trigger leads
// to; the steps that go with each move (times, status lines, the archive,
// the wipe of a recovery) live in cloud/operation_lifecycle.h, and every
// caller goes through those, so the whole machine is readable here:
//
//   from                                    trigger                       to
//   any                                     key activated                 the state the back office reports
//   any but locked, ended_pending_sync      bundle applied                prepared, or active as the bundle says
//   any but locked, ended_pending_sync      fetch answered "locked"       locked
//   any non-empty but ended_pending_sync,   end requested                 ended_pending_sync
//     closed and locked
//   ended_pending_sync, locked              end report answered "closed"  closed
//   ended_pending_sync                      sync answered "closed"        closed
//   any but locked                          "locked" answer or an         locked
//                                             integrity-lock message
//   any                                     remote recovery               (empty)
//
// A trigger in a state the table does not list changes nothing: ending a
// closed operation only answers, and a late "closed" never archives twice.
//
// What each state allows:
//   state                 scans decided   a new operation prepared
//   (empty)               (no event)      yes
//   prepared, active,     yes             yes
//     any other text
//   ended_pending_sync    no              no: its results are not delivered yet
//   closed                no              yes
//   locked                no              no: wait for a recovery
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wm {

enum class LifecycleTrigger {
  keyActivated,   // target: the state the back office reported
  bundleApplied,  // target: "prepared" or "active"
  fetchReportedLock,
  endRequested,
  endAnsweredClosed,
  syncAnsweredClosed,
  lockReported,
  remoteRecovery,
};

// The state `trigger` leads to from `from`, or nullopt when the table has no
// move (the state stays as it is). `target` is the state a trigger carries
// (key activation, bundle applied); other triggers ignore it.
std::optional<std::string> lifecycleNext(std::string_view from, LifecycleTrigger trigger, std::string_view target = {});

bool lifecycleAdmitsScans(std::string_view state);
bool lifecycleAllowsPrepare(std::string_view state);

}  // namespace wm
