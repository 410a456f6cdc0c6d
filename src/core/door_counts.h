// Running totals of the door, kept beside the tables they summarise: tickets
// by status and first admissions by gate. The dashboard asks for them every
// 2.5 s per open page while scans wait for the lock, and walking a 100,000-
// ticket roster for them cost tens of milliseconds of that wait each time.
//
// Every single change goes through setTicketStatusLocked and
// noteAdmissionLocked; a bulk change (a load, a preparation, a recovery)
// calls invalidateDoorCountsLocked and the next reader counts afresh. As a
// safety net a reader also counts afresh when the totals no longer add up to
// the tables' sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state.h"

namespace wm {

void invalidateDoorCountsLocked(GateState& st) REQUIRES(st.stateMu);
void setTicketStatusLocked(GateState& st, Ticket& t, const std::string& status) REQUIRES(st.stateMu);
// A first admission counted (+1) or taken back (-1) at `gate`.
void noteAdmissionLocked(GateState& st, const std::string& gate, int delta) REQUIRES(st.stateMu);
const DoorCounts& doorCountsLocked(GateState& st) REQUIRES(st.stateMu);
// Admissions at exactly this gate text.
int64_t admittedAt(const DoorCounts& c, std::string_view gate);

}  // namespace wm
