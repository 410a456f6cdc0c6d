// The running door totals (see door_counts.h).
#include "core/door_counts.h"

namespace wm {

namespace {

// Any status other than the four named ones is counted in `other`, so the five slots together
// cover every ticket.
int64_t* slotFor(DoorCounts& c, const std::string& status) {
  if (status == kTicketEntered) return &c.entered;
  if (status == kTicketUnused) return &c.unused;
  if (status == kTicketExited) return &c.exited;
  if (status == kTicketBlocked) return &c.blocked;
  return &c.other;
}

// This is a linear search over the gates seen so far. An unseen gate is appended with 0, and the
// returned reference stays valid only until the next append.
int64_t& gateSlot(DoorCounts& c, std::string_view gate) {
  for (auto& [g, n] : c.admittedByGate)
    if (g == gate) return n;
  c.admittedByGate.emplace_back(std::string(gate), 0);
  return c.admittedByGate.back().second;
}

// The check holds only when both sums match. For example, 10 tickets split 6 entered, 3 unused and
// 1 blocked add up to 10.
bool addsUp(const GateState& st, const DoorCounts& c) REQUIRES(st.stateMu) {
  int64_t admitted = 0;
  for (const auto& [g, n] : c.admittedByGate) admitted += n;
  return c.entered + c.unused + c.exited + c.blocked + c.other == static_cast<int64_t>(st.ticketsByCode.size()) &&
         admitted == static_cast<int64_t>(st.usageByCode.size());
}

}  // namespace

void invalidateDoorCountsLocked(GateState& st) { st.doorCountsValid = false; }

void setTicketStatusLocked(GateState& st, Ticket& t, const std::string& status) {
  // The old status's slot must be decremented before t.Status is overwritten. While the counts are
  // invalid, only the ticket changes, and the next recount picks it up.
  if (st.doorCountsValid) {
    --*slotFor(st.doorCounts, t.Status);
    ++*slotFor(st.doorCounts, status);
  }
  t.Status = status;
}

void noteAdmissionLocked(GateState& st, const std::string& gate, int delta) {
  if (st.doorCountsValid) gateSlot(st.doorCounts, gate) += delta;
}

const DoorCounts& doorCountsLocked(GateState& st) {
  // The fallback recounts both tables from scratch and marks the result valid.
  if (st.doorCountsValid && addsUp(st, st.doorCounts)) return st.doorCounts;
  DoorCounts c;
  for (const auto& [code, t] : st.ticketsByCode) ++*slotFor(c, t.Status);
  for (const auto& [code, u] : st.usageByCode) ++gateSlot(c, u.Gate);
  st.doorCounts = std::move(c);
  st.doorCountsValid = true;
  return st.doorCounts;
}

// Unlike gateSlot, this never adds an entry: an unknown gate reads as 0.
int64_t admittedAt(const DoorCounts& c, std::string_view gate) {
  for (const auto& [g, n] : c.admittedByGate)
    if (g == gate) return n;
  return 0;
}

}  // namespace wm
