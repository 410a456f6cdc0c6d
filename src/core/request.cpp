/*
 * Turns HTTP requests into checked input and JSON replies for the console's routes. readJSONBody
 * takes one JSON value from a size-limited body and zeroes the body and its trimmed copy on the
 * way out. remoteIPOf strips the port so isLoopbackIP can parse the peer address, and
 * isConsoleOrigin compares an Origin header against kConsoleOrigins. localOnly and
 * requireLocalPost wrap a handler in a closure that answers with an error instead of calling it;
 * pageHandler and jsHandler serve fixed text.
 */
#include "core/request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/random.h"
#include "core/text.h"

namespace wm {

void writeJSON(HttpResponse& res, int status, const json::value& v) {
  res.setHeader("Content-Type", "application/json");
  res.status = status;
  res.body = encodeJSON(v);
  res.body += '\n';
}

void writeError(HttpResponse& res, int status, const std::string& msg) {
  // Every error reply carries ok false beside the message, whatever the status.
  writeJSON(res, status, json::object{{"error", msg}, {"ok", false}});
}

namespace {

// Only the four white-space bytes of the JSON grammar, used to skip the gap after the first value.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<json::value> readJSONBody(HttpRequest& req, int64_t limit) {
  // Zero or a negative limit means kMaxBodyBytes, 1 MiB.
  if (limit <= 0) limit = kMaxBodyBytes;
  if (req.bodyTooLarge) return Error::invalid("request body too large");
  // Only limit+1 bytes are ever looked at: enough to tell "too big" apart.
  const size_t readable = std::min(req.body.size(), static_cast<size_t>(limit) + 1);
  // From here on, every return leaves req.body zeroed by this destructor, so callers cannot read
  // the body afterwards.
  struct Wipe {
    std::string& s;
    ~Wipe() { secureZero(s); }
  } wipe{req.body};

  std::string_view data(req.body.data(), readable);
  // Trimmed the same way as every other text: Unicode white space at both ends.
  std::string trimmed = trimSpace(data);
  // trimmed copies the same bytes, so it is zeroed too; declared later, it is wiped before
  // req.body.
  struct WipeTrimmed {
    std::string& s;
    ~WipeTrimmed() { secureZero(s); }
  } wipeTrimmed{trimmed};
  if (trimmed.empty()) return Error::invalid("request body is empty");
  // The message rounds up to whole KB: 1048576 gives 1024 KB, 1500 gives 2 KB.
  if (trimmed.size() > static_cast<size_t>(limit))
    return Error::invalid("request body exceeds " + std::to_string((limit + 1023) / 1024) + " KB");

  size_t used = 0;
  auto first = parseJSONFront(trimmed, used);
  if (!first.ok()) return first.error();
  std::string_view rest = std::string_view(trimmed).substr(used);
  while (!rest.empty() && isJSONSpace(rest.front())) rest.remove_prefix(1);
  // Only white space after the value: it is the result, whatever its JSON type.
  if (rest.empty()) return first;
  size_t used2 = 0;
  // The trailing text is parsed only to pick the message: "{} x" returns the parse error for x,
  // while "{} {}" gets the single-object error.
  auto second = parseJSONFront(rest, used2);
  if (!second.ok()) return second.error();
  return Error::invalid("request body must contain a single JSON object");
}

std::string remoteIPOf(const HttpRequest& req) {
  std::string addr = trimSpace(req.remoteAddr);
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':')
      return addr.substr(1, close - 1);
    return addr;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;  // no port, or a bare IPv6 address
  return addr.substr(0, colon);
}

bool isLoopbackIP(std::string_view ipText) {
  // The copy supplies the terminating NUL inet_pton needs.
  std::string ip(ipText);
  unsigned char buf[16];
  // Any 127.x.y.z address counts, not just 127.0.0.1.
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return buf[0] == 127;
  // IPv6: ::1 itself, or an IPv4-mapped ::ffff:127.x.y.z.
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

bool isLoopbackRequest(const HttpRequest& req) { return isLoopbackIP(remoteIPOf(req)); }

bool isConsoleOrigin(std::string_view originText) {
  // Any other page on this machine (another local web server, a page on
  // localhost:3000) is a foreign site: only the console's own pages may post.
  const std::string origin = toLowerUnicode(trimSpace(originText));
  for (const char* own : kConsoleOrigins)
    if (origin == own) return true;
  return false;
}

Handler localOnly(Handler h) {
  return [h = std::move(h)](HttpRequest& req, HttpResponse& res) {
    if (!isLoopbackRequest(req)) {
      writeError(res, 403, "local access only");
      return;
    }
    h(req, res);
  };
}

// Order: method, then the trusted callback (an empty one trusts no one), then Origin. The peer
// address is not checked here.
Handler requireLocalPost(TrustedSender trusted, Handler h) {
  return [trusted = std::move(trusted), h = std::move(h)](HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") {
      writeError(res, 405, "POST required");
      return;
    }
    if (trusted && trusted(req)) {
      h(req, res);
      return;
    }
    const std::string origin = trimSpace(req.header("Origin"));
    if (origin.empty()) {
      writeError(res, 403, "missing origin");
      return;
    }
    if (!isConsoleOrigin(origin)) {
      writeError(res, 403, "invalid origin");
      return;
    }
    h(req, res);
  };
}

Handler pageHandler(std::string_view page) {
  // Only the view is kept, so the text must outlive the handler; each request copies it.
  return [page](HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = std::string(page);
  };
}

Handler jsHandler(std::string_view script) {
  return [script](HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.setHeader("Content-Type", "application/javascript; charset=utf-8");
    // 86400 seconds: browsers may reuse the script for a day.
    res.setHeader("Cache-Control", "public, max-age=86400");
    res.body = std::string(script);
  };
}

}  // namespace wm
