// The lifecycle table of core/lifecycle.h as data: one row per move, its
// source states as a set of classes, so adding a state is one enum value and
// the rows that mention it.
#include "core/lifecycle.h"

#include "core/records.h"

namespace wm {

namespace {

enum StateClass : unsigned {
  kEmpty = 1u << 0,
  kPrepared = 1u << 1,
  kActive = 1u << 2,
  kEnded = 1u << 3,
  kClosed = 1u << 4,
  kLocked = 1u << 5,
  kOther = 1u << 6,  // a state text the back office reported at key activation
  kAny = 0x7f,
};

unsigned classOf(std::string_view s) {
  if (s.empty()) return kEmpty;
  if (s == kOpPrepared) return kPrepared;
  if (s == kOpActive) return kActive;
  if (s == kOpEndedPendingSync) return kEnded;
  if (s == kOpClosed) return kClosed;
  if (s == kOpLocked) return kLocked;
  return kOther;
}

struct Row {
  LifecycleTrigger trigger;
  unsigned from;
  const char* to;  // nullptr: the trigger's target
};

constexpr Row kTable[] = {
    {LifecycleTrigger::keyActivated, kAny, nullptr},
    {LifecycleTrigger::bundleApplied, kAny & ~(kLocked | kEnded), nullptr},
    {LifecycleTrigger::fetchReportedLock, kAny & ~(kLocked | kEnded), kOpLocked},
    {LifecycleTrigger::endRequested, kAny & ~(kEmpty | kEnded | kClosed | kLocked), kOpEndedPendingSync},
    {LifecycleTrigger::endAnsweredClosed, kEnded | kLocked, kOpClosed},
    {LifecycleTrigger::syncAnsweredClosed, kEnded, kOpClosed},
    {LifecycleTrigger::lockReported, kAny & ~kLocked, kOpLocked},
    {LifecycleTrigger::remoteRecovery, kAny, ""},
};

}  // namespace

std::optional<std::string> lifecycleNext(std::string_view from, LifecycleTrigger trigger, std::string_view target) {
  const unsigned c = classOf(from);
  for (const Row& r : kTable) {
    if (r.trigger != trigger || !(r.from & c)) continue;
    return std::string(r.to ? std::string_view(r.to) : target);
  }
  return std::nullopt;
}

bool lifecycleAdmitsScans(std::string_view state) { return !(classOf(state) & (kEnded | kClosed | kLocked)); }

bool lifecycleAllowsPrepare(std::string_view state) { return !(classOf(state) & (kEnded | kLocked)); }

}  // namespace wm
