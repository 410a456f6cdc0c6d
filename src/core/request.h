// How every JSON route reads and answers: one reply writer, one strict body
// reader, the two access guards of the console, and the peer and origin tests
// they rest on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_types.h"
#include "core/json_form.h"

namespace wm {

struct GateState;

inline constexpr int64_t kMaxBodyBytes = 1 << 20;  // every JSON body: 1 MiB

// Content-Type application/json, the status, the encoding and one line feed.
void writeJSON(HttpResponse& res, int status, const json::value& v);
// {"error": msg, "ok": false} with the given status.
void writeError(HttpResponse& res, int status, const std::string& msg);

// Reads exactly one JSON value of at most `limit` bytes (0 or less: 1 MiB)
// from the request body. The body bytes are wiped afterwards on every path.
Result<json::value> readJSONBody(HttpRequest& req, int64_t limit);

// readJSONBody, then decodes into the record, refusing members it does not
// have unless allowUnknown. On a decoding error the target keeps what was read.
template <class T>
Error decodeJSONWithLimit(HttpRequest& req, T& target, int64_t limit, bool allowUnknown) {
  auto v = readJSONBody(req, limit);
  if (!v.ok()) return v.error();
  return fromJSON(*v, target, allowUnknown);
}

std::string remoteIPOf(const HttpRequest& req);
bool isLoopbackIP(std::string_view ip);
bool isLoopbackRequest(const HttpRequest& req);
// The console's own origins, the only ones its state-changing routes accept.
inline constexpr const char* kConsoleOrigins[] = {"http://127.0.0.1:8080", "http://localhost:8080"};
bool isConsoleOrigin(std::string_view origin);

// 403 "local access only" for any peer that is not a loopback address.
Handler localOnly(Handler h);
// A request that proved where it comes from some other way than its Origin
// (a process sends none): the layer that owns the proof says.
using TrustedSender = std::function<bool(const HttpRequest&)>;
// Inside localOnly: POST only; then a trusted sender, or the console's own Origin.
Handler requireLocalPost(TrustedSender trusted, Handler h);

Handler pageHandler(std::string_view page);
Handler jsHandler(std::string_view script);

}  // namespace wm
