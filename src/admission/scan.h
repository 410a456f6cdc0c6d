// The decision on one scanned ticket: /api/scan. An approved, signed phone
// posts the text it read; the device decides for the scanner's own gate and
// the chosen mode, counts a ticket's first admission exactly once in the
// chained usage ledger, records every decision in the chained scan log, and
// leaves marks for the sync loop instead of writing snapshots itself, so a
// decision costs memory work plus one or two short database transactions.
//
// Entry, by ticket status (after the gate check):
//   exited  + re-entry allowed -> reentry_granted (entered)   | not allowed -> reentry_not_allowed
//   unused  + already in ledger -> already_used               | stored -> entry_granted (entered, counted)
//           + store says duplicate -> already_used            | store failed -> invalid_state + incident
//   entered -> already_used    blocked -> ticket_blocked      other -> invalid_state
// Exit: entered -> exit_recorded (exited); exited -> already_exited; blocked -> ticket_blocked;
//   anything else -> not_inside.
// A status change that does not reach the disk (its write or its batch fails) is taken back in
// memory; an exit or re-entry then answers invalid_state, an admission whose ledger row is in stands.
// Memory never claims what local.db does not hold.
#pragma once

#include <string>

#include "core/http_types.h"
#include "core/state.h"

namespace wm {

inline constexpr const char* kResultEntryGranted = "entry_granted";
inline constexpr const char* kResultReentryGranted = "reentry_granted";
inline constexpr const char* kResultExitRecorded = "exit_recorded";
inline constexpr const char* kResultAlreadyUsed = "already_used";
inline constexpr const char* kResultReentryNotAllowed = "reentry_not_allowed";
inline constexpr const char* kResultAlreadyExited = "already_exited";
inline constexpr const char* kResultNotInside = "not_inside";
inline constexpr const char* kResultTicketBlocked = "ticket_blocked";
inline constexpr const char* kResultWrongGate = "wrong_gate";
inline constexpr const char* kResultWrongEvent = "wrong_event";
inline constexpr const char* kResultInvalidTicket = "invalid_ticket";
inline constexpr const char* kResultInvalidState = "invalid_state";

// The three results that let someone through (or out) and raise a scanner's count.
bool isSuccessfulScanResult(const std::string& result);

// /api/scan on both servers, unguarded: the signature is the guard.
Handler scanHandler(GateState& st);

}  // namespace wm
