// The event lead's tools beside the dashboard: finding a ticket, blocking or
// restoring it at the door, the scan log as CSV, the support file, and the
// small reports (ping, runtime). Every one takes stateMu for its whole reply;
// none of them ever carries the QR signing key, the log key, a device key or
// a token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http_types.h"
#include "core/state.h"

namespace wm {

inline constexpr size_t kLookupMaxResults = 25;

// Notes that a console page is alive; also how a new copy finds a running device.
Handler pingHandler(GateState& st);
// /api/lookup?q=: at most 25 tickets whose code, attendee or type contains q (any case).
Handler lookupHandler(GateState& st);
// /api/admin/block: {"code", "action": "block"|"restore"}.
Handler adminBlockHandler(GateState& st);
// /api/export: the newest scans as CSV.
Handler exportHandler(GateState& st);
// /api/account/support-export: what support needs to know about this machine.
Handler accountSupportExportHandler(GateState& st);
// /api/runtime on both listeners: what the scanner app needs (gates, pairing, trust code).
Handler runtimeHandler(GateState& st);

// One CSV field, quoted when it holds a comma, a quote, CR or LF, or begins
// with white space (inner quotes doubled); one that begins with "=", "+",
// "-", "@", a tab or CR gets a leading "'" so a spreadsheet shows it as text.
std::string csvField(std::string_view v);
// The export's file name: the operation id with every character but letters,
// digits, "-", "_" and "." made "_", then "_scan_log.csv".
std::string exportFileName(std::string_view operationID);
// The scan log export of the current state; stateMu held.
std::string scanLogCSVLocked(const GateState& st) REQUIRES(st.stateMu);

// The first value of `name` in a URL query, percent-decoded ("+" is a space).
std::string queryValue(std::string_view query, std::string_view name);

// Wraps every console route: a Host header other than the console's own
// addresses (any letter case) is answered 403 "forbidden host", so a page on
// another site that rebinds its name to 127.0.0.1 cannot read the console.
Handler consoleHostOnly(std::vector<std::string> allowedHosts, Handler h);

}  // namespace wm
