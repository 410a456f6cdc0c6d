// The one way to call the back office. Every call builds its URL from the
// configured base, sends JSON with an optional Bearer credential, decodes the
// answer before looking at the status (so an error answer's record is filled
// too) and turns anything outside 2xx into a cloud error carrying the back
// office's own `error` text, which callers show to the operator verbatim.
//
// The client holds no lock and keeps no state besides one shared connection
// pool; callers read what they need under `stateMu`, release it, call, and
// take it again to apply the answer. It never retries: callers decide.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_form.h"
#include "core/random.h"
#include "core/state.h"
#include "core/thread_annotations.h"

namespace wm {

// An answer outside 2xx. Its text is the back office's message, or
// "cloud request failed: <status>" when there is none.
struct CloudError {
  int Status = 0;
  std::string Message;
  std::string text() const;
};

// The outcome of one call: success, or an error whose message is what the
// operator sees. `cloud` is set only when the back office answered outside
// 2xx; transport, encoding and decoding failures leave it empty.
struct CloudStatus {
  Error err;
  std::optional<CloudError> cloud;
  // The answer went past the 64 MiB read limit and could not be decoded from
  // what was read: the back office answered, so callers must not call it
  // unreachable.
  bool tooLarge = false;

  bool ok() const { return err.ok(); }
  explicit operator bool() const { return !ok(); }  // true on failure, like Error
  const std::string& text() const { return err.message(); }
  static CloudStatus fail(Error e) { return CloudStatus{std::move(e), std::nullopt}; }
};

// Full URL for `path` (which begins with "/"): the base trimmed, the default
// base when blank, every trailing "/" removed, then the path. No query here.
std::string cloudURL(std::string_view baseURL, std::string_view path);
// Same, with the base read from the application state (and the process's
// default base when the state names none).
std::string cloudURLLocked(const GateState& st, std::string_view path) REQUIRES(st.stateMu);

// "k1=v1&k2=v2": keys in alphabetical order, values percent-encoded, empty
// values left out. Empty string when nothing is left.
std::string cloudQuery(std::vector<std::pair<std::string, std::string>> params);

// True when the text, trimmed and lower-cased, begins with one of the
// back office's integrity-lock refusals.
bool isIntegrityLockMessage(std::string_view text);

// Drops the pool's idle connections so the next call dials afresh (operator
// asked for an immediate retry, or the network changed). Safe at any time.
void dropIdleCloudConnections();

// For the end of the process: every call in flight gives up within a moment
// and every later one fails at once, so no thread waits out a time-out.
void abortCloudCalls();

// Stands for "no request record" or "no response record" in doCloudJSON's
// template arguments; pass nullptr for it.
struct NoRecord {};

namespace cloud_detail {
inline constexpr size_t kBodyReadCap = 64u << 20;  // 67,108,864 bytes
// One HTTP exchange through the shared pool. A null `body` means no body and
// no Content-Type. Fills the status code, the status line text
// ("503 Service Unavailable") and at most 64 MiB of body: a longer answer is
// cut there and the rest is never read, so the decoder sees the first
// 64 MiB (and, for JSON, normally fails on the cut). Transport failures,
// a malformed URL and time-outs come back as the error.
struct RawReply {
  int status = 0;
  std::string statusText;
  std::string body;
  bool cut = false;  // the body reached kBodyReadCap and the rest was dropped
};
CloudStatus exchange(std::string_view method, const std::string& url, const std::string& token, const std::string* body,
                     RawReply& reply);
// The status rule after the record was decoded: a decoding failure wins over
// any status; then 2xx is success; else the body's `error` text, or
// "cloud request failed: " + the status line text.
CloudStatus finish(RawReply& reply, Error decodeErr);
}  // namespace cloud_detail

// The call with the request body already encoded (null: no body) and the
// answer's decoding left to `decode(json::value&)`, which returns the
// decoding error; a null `decode` leaves the answer unread. The parsed answer
// lives in one arena for the call: one allocation instead of one per node,
// freed at once. For bodies of tens of megabytes (a large event's roster),
// written or read straight from records instead of through a tree. The body
// is overwritten with zeros before returning.
CloudStatus doCloudJSONText(std::string_view method, const std::string& url, const std::string& token,
                            std::string* body, const std::function<Error(json::value&)>& decode);

// The same with the request encoded from a record (`req` may be null).
template <class Req>
CloudStatus doCloudJSONWith(std::string_view method, const std::string& url, const std::string& token, const Req* req,
                            const std::function<Error(json::value&)>& decode) {
  if constexpr (!std::is_same_v<Req, NoRecord>) {
    if (req) {
      std::string body = encodeJSONOf(*req);
      return doCloudJSONText(method, url, token, &body, decode);
    }
  }
  return doCloudJSONText(method, url, token, nullptr, decode);
}

// The call. `req` and `resp` may be null. Both the encoded request body and
// the received body are overwritten with zeros before returning.
template <class Req, class Resp>
CloudStatus doCloudJSON(std::string_view method, const std::string& url, const std::string& token, const Req* req,
                        Resp* resp) {
  std::function<Error(json::value&)> decode;
  if constexpr (!std::is_same_v<Resp, NoRecord>) {
    if (resp) decode = [resp](json::value& v) { return fromJSON(v, *resp); };
  }
  return doCloudJSONWith(method, url, token, req, decode);
}

}  // namespace wm
