// The back-office client over libcurl, and its one process-wide connection
// pool. The pool is a set of idle easy handles, each keeping at most one live
// connection, keyed by scheme, host and port: a call borrows the newest idle
// handle for its host (or makes one) and gives it back afterwards. Owning the
// handles ourselves is what lets us keep the idle limits per host as well as
// in all, and close idle connections on demand, neither of which libcurl's
// own shared connection cache offers.
//
// How the time limits map onto libcurl:
//  - dialling 3 s and the TLS handshake 5 s: libcurl has one connect budget
//    covering both, so it is 3 s for http and 8 s for https; for https the
//    progress callback (called about once a second while nothing moves) also
//    ends a dial still running after 3 s and a handshake still running 5 s
//    after the dial, to the nearest second;
//  - response headers within 8 s of the request being sent: the same
//    callback, again to the nearest second (so between 8 and 9 s). Low-speed
//    limits would also cut a slow body, which only the overall limit may do;
//  - 12 s for the whole call: libcurl's own transfer time-out, exact.
// Redirects are not followed: the back office answers its own paths, and
// following would turn a POST into a GET or carry the credential elsewhere;
// a redirect is an answer outside 2xx like any other.
#include "cloud/cloud_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/state.h"
#include "core/text.h"
#include "platform/platform.h"

namespace wm {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kDialTimeoutMs = 3000;
constexpr long kTLSHandshakeTimeoutMs = 5000;
constexpr long kResponseHeaderTimeoutMs = 8000;
constexpr long kExpectContinueTimeoutMs = 1000;
constexpr long kOverallTimeoutMs = 12000;
constexpr long kKeepAliveSeconds = 15;
constexpr long kIdleConnSeconds = 30;
constexpr size_t kMaxIdleConns = 4;
constexpr size_t kMaxIdleConnsPerHost = 2;

constexpr std::array<std::string_view, 5> kIntegrityLockMessages = {
    "sync rejected: qr epoch regression",
    "sync rejected: heartbeat regression",
    "sync rejected: unique_admissions disagreed",
    "sync rejected: scan hmac verification failed",
    "sync rejected: scan_event received before event_snapshot",
};

// ---------------------------------------------------------------------------
// The pool.

class CloudTransport {
 public:
  struct Lease {
    CURL* handle = nullptr;
    std::string hostKey;
    uint64_t generation = 0;
    bool fresh = false;  // made for this call, not taken from the pool
  };

  // Built on first use and never destroyed: calls may still be running on
  // other threads while the process exits.
  static CloudTransport& get() {
    static CloudTransport* t = new CloudTransport();
    return *t;
  }

  Lease acquire(const std::string& hostKey) {
    std::vector<CURL*> expired;
    Lease lease;
    lease.hostKey = hostKey;
    {
      std::lock_guard<std::mutex> g(mu_);
      const auto now = SteadyClock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->idleSince >= std::chrono::seconds(kIdleConnSeconds)) {
          expired.push_back(it->handle);
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      // Newest first: the most recently used connection is the likeliest alive.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->hostKey == hostKey) {
          lease.handle = it->handle;
          idle_.erase(std::next(it).base());
          break;
        }
      }
      lease.generation = generation_;
    }
    for (CURL* h : expired) curl_easy_cleanup(h);
    if (!lease.handle) {
      lease.handle = curl_easy_init();
      lease.fresh = true;
    }
    return lease;
  }

  // `keep` false closes the handle's connection (a failed or cut exchange
  // leaves it in an unknown state).
  void release(Lease lease, bool keep) {
    if (!lease.handle) return;
    curl_easy_reset(lease.handle);  // drops pointers into the finished call; keeps the connection
    std::vector<CURL*> closing;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!keep || lease.generation != generation_) {
        closing.push_back(lease.handle);
      } else {
        idle_.push_back(Idle{lease.handle, lease.hostKey, SteadyClock::now()});
        size_t forHost = 0;
        for (const auto& e : idle_) forHost += e.hostKey == lease.hostKey ? 1 : 0;
        for (auto it = idle_.begin(); forHost > kMaxIdleConnsPerHost && it != idle_.end();) {
          if (it->hostKey == lease.hostKey) {
            closing.push_back(it->handle);
            it = idle_.erase(it);
            --forHost;
          } else {
            ++it;
          }
        }
        while (idle_.size() > kMaxIdleConns) {
          closing.push_back(idle_.front().handle);
          idle_.erase(idle_.begin());
        }
      }
    }
    for (CURL* h : closing) curl_easy_cleanup(h);
  }

  // Closes every idle connection. Handles out on a call when this happens
  // are closed when they come back rather than pooled, so that after a
  // network change no call reuses a connection dialled before it.
  void dropIdle() {
    std::vector<Idle> closing;
    {
      std::lock_guard<std::mutex> g(mu_);
      ++generation_;
      closing.swap(idle_);
    }
    for (auto& e : closing) curl_easy_cleanup(e.handle);
  }

 private:
  struct Idle {
    CURL* handle;
    std::string hostKey;
    SteadyClock::time_point idleSince;
  };

  CloudTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  std::mutex mu_;
  std::vector<Idle> idle_;  // oldest first
  uint64_t generation_ = 0;
};

// ---------------------------------------------------------------------------
// One call.

struct CallState {
  std::string* body = nullptr;
  bool capped = false;
  bool https = false;
  bool gotHeaderByte = false;
  int lineCode = 0;    // from the last status line seen
  std::string reason;  // its reason phrase, empty over HTTP/2
  SteadyClock::time_point start;
  std::optional<SteadyClock::time_point> sentAt;
  CURL* handle = nullptr;
  const char* abortReason = nullptr;
  int requestsStarted = 0;
};

// Appends without ever leaving a copy of received bytes behind in freed
// memory: growing the buffer moves the bytes by hand and clears the old one.
void appendZeroingOld(std::string& buf, const char* data, size_t n) {
  if (buf.size() + n > buf.capacity()) {
    size_t cap = std::max({buf.capacity() * 2, buf.size() + n, size_t{16384}});
    cap = std::min(cap, std::max(cloud_detail::kBodyReadCap, buf.size() + n));
    std::string grown;
    grown.reserve(cap);
    grown.append(buf);
    secureZero(buf);
    buf.swap(grown);
  }
  buf.append(data, n);
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* cs = static_cast<CallState*>(user);
  const size_t n = size * nmemb;
  const size_t room = cloud_detail::kBodyReadCap - std::min(cloud_detail::kBodyReadCap, cs->body->size());
  const size_t take = std::min(n, room);
  if (cs->body->empty()) {
    // A large answer (a roster of tens of megabytes) in one piece of memory
    // from the start instead of growing into it copy by copy.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(cs->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
      cs->body->reserve(std::min(static_cast<size_t>(announced), cloud_detail::kBodyReadCap));
  }
  if (take > 0) appendZeroingOld(*cs->body, data, take);
  if (take < n) {
    cs->capped = true;  // stop reading here; a short count makes libcurl end the transfer
    return take;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* cs = static_cast<CallState*>(user);
  const size_t n = size * nmemb;
  cs->gotHeaderByte = true;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 503 Service Unavailable\r\n"; "HTTP/2 503 \r\n" carries no phrase.
    cs->lineCode = 0;
    cs->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::string_view code = line.substr(sp + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        cs->lineCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        std::string_view rest = line.substr(sp + 4);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
          rest.remove_suffix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        cs->reason.assign(rest);
      }
    }
  }
  return n;
}

// Set once, when the process stops.
std::atomic<bool> callsAborted{false};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* cs = static_cast<CallState*>(user);
  if (callsAborted.load()) {
    cs->abortReason = "the device is stopping";
    return 1;
  }
  const auto now = SteadyClock::now();
  auto msSince = [&](SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
  };
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(cs->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer == 0) {  // still connecting
    curl_off_t connected = 0;
    curl_easy_getinfo(cs->handle, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) {
      if (msSince(cs->start) > kDialTimeoutMs) {
        cs->abortReason = "connect timed out after 3 s";
        return 1;
      }
    } else if (cs->https) {
      curl_off_t handshaken = 0;
      curl_easy_getinfo(cs->handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      if (handshaken == 0 && msSince(cs->start) - connected / 1000 > kTLSHandshakeTimeoutMs) {
        cs->abortReason = "tls handshake timed out after 5 s";
        return 1;
      }
    }
    return 0;
  }
  if (cs->gotHeaderByte) return 0;
  if (!cs->sentAt && ulnow >= ultotal) cs->sentAt = now;
  if (cs->sentAt && msSince(*cs->sentAt) > kResponseHeaderTimeoutMs) {
    cs->abortReason = "timed out awaiting response headers after 8 s";
    return 1;
  }
  return 0;
}

// Called before each request goes out on a connection. libcurl sends a
// request again by itself when a kept-alive connection dies before the answer
// began, but the first copy may well have reached the back office, which
// would then act on it twice (a sync carries a heartbeat counter it may see
// only once). So a second start ends the call; the caller decides whether to
// try again, as a new attempt of its own.
int onRequestStart(void* user, char*, char*, int, int) {
  auto* cs = static_cast<CallState*>(user);
  if (++cs->requestsStarted == 1) return CURL_PREREQFUNC_OK;
  cs->abortReason = "the connection closed before any answer (the request is not sent again)";
  return CURL_PREREQFUNC_ABORT;
}

// Called once libcurl has a socket, before it connects.
int onSocketOpened(void*, curl_socket_t fd, curlsocktype) {
  platform::keepFromChildren(static_cast<std::intptr_t>(fd));
  return CURL_SOCKOPT_OK;
}

// The standard phrases, for status lines that carry none (HTTP/2 never does).
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reasonPhrase(int code) {
  for (const auto& [c, phrase] : kReasonPhrases)
    if (c == code) return phrase;
  return {};
}

bool isTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// Header values may not carry control characters (a line break would start
// a header of the sender's choosing); tab is allowed.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool isLoopbackHost(std::string_view host) {
  return equalFold(host, "localhost") || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// What we learn from the URL before sending anything.
struct ParsedURL {
  std::string hostKey;  // scheme://host:port, the pool's key
  std::string shown;    // for error texts: without any user name or password
  bool https = false;
  bool loopback = false;
};

Result<ParsedURL> parseCloudURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error::io("parse cloud url: out of memory");
  auto part = [u](CURLUPart which, unsigned flags = 0) {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u, which, &p, flags) == CURLUE_OK && p) out = p;
    curl_free(p);
    return out;
  };
  ParsedURL out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Error::invalid("parse cloud url \"" + url + "\": " + curl_url_strerror(rc));
  }
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = toLowerUnicode(part(CURLUPART_HOST));
  if (scheme != "http" && scheme != "https") {
    curl_url_cleanup(u);
    return Error::invalid("parse cloud url \"" + url + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
  out.https = scheme == "https";
  out.loopback = isLoopbackHost(host);
  out.hostKey = scheme + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  out.shown = part(CURLUPART_URL);
  curl_url_cleanup(u);
  return out;
}

// Clears the header texts (one holds the credential) before libcurl frees them.
void freeHeaders(curl_slist* list) {
  for (curl_slist* p = list; p; p = p->next) secureZero(p->data, std::strlen(p->data));
  curl_slist_free_all(list);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string CloudError::text() const {
  return Message.empty() ? "cloud request failed: " + std::to_string(Status) : Message;
}

std::string cloudURL(std::string_view baseURL, std::string_view path) {
  std::string base = trimSpace(baseURL);
  if (base.empty()) base = kDefaultCloudBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

std::string cloudURLLocked(const GateState& st, std::string_view path) {
  std::string base = st.appState.CloudBaseURL;
  if (trimSpace(base).empty()) base = st.defaultCloudBaseURL;
  return cloudURL(base, path);
}

std::string cloudQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escape = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(ch);
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  };
  std::string q;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    if (!q.empty()) q.push_back('&');
    q += escape(k) + "=" + escape(v);
  }
  return q;
}

bool isIntegrityLockMessage(std::string_view text) {
  const std::string t = toLowerUnicode(trimSpace(text));
  if (t.empty()) return false;
  return std::any_of(kIntegrityLockMessages.begin(), kIntegrityLockMessages.end(),
                     [&](std::string_view prefix) { return std::string_view(t).starts_with(prefix); });
}

void dropIdleCloudConnections() { CloudTransport::get().dropIdle(); }

void abortCloudCalls() { callsAborted.store(true); }

namespace cloud_detail {

CloudStatus exchange(std::string_view method, const std::string& url, const std::string& token, const std::string* body,
                     RawReply& reply) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(c); })) {
    return CloudStatus::fail(Error::invalid("cloud request: invalid method \"" + std::string(method) + "\""));
  }
  if (!validHeaderValue(token)) {
    return CloudStatus::fail(Error::invalid("cloud request: invalid bearer token"));
  }
  if (callsAborted.load()) return CloudStatus::fail(Error::io("cloud request: the device is stopping"));
  auto parsed = parseCloudURL(url);
  if (!parsed.ok()) return CloudStatus::fail(parsed.error());
  const std::string what = "cloud request " + std::string(method) + " " + parsed->shown;

  CloudTransport& transport = CloudTransport::get();
  CloudTransport::Lease lease = transport.acquire(parsed->hostKey);
  if (!lease.handle) return CloudStatus::fail(Error::io(what + ": cannot create a transfer"));
  CURL* h = lease.handle;

  curl_slist* headers = nullptr;
  auto addHeader = [&headers](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  };
  // Blank values take away what libcurl would add on its own.
  addHeader("Accept:");
  addHeader("Expect:");
  addHeader(body ? "Content-Type: application/json" : "Content-Type:");
  if (!token.empty()) {
    std::string auth = "Authorization: Bearer " + token;
    addHeader(auth);
    secureZero(auth);
  }

  CallState cs;
  cs.body = &reply.body;
  cs.https = parsed->https;
  cs.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string methodText(method);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   parsed->https ? kDialTimeoutMs + kTLSHandshakeTimeoutMs : kDialTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kOverallTimeoutMs);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The proxy comes from the environment (libcurl reads http_proxy,
  // HTTPS_PROXY, NO_PROXY and their spellings); this machine's own loopback
  // services are never reached through one.
  if (parsed->loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &cs);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &cs);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cs);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequestStart);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &cs);

  if (methodText == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (methodText == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (methodText != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    if (body) {
      // Sent from our buffer, not copied, so clearing it clears the request.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (methodText == "POST" || methodText == "PUT" || methodText == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }

  cs.start = SteadyClock::now();
  CURLcode rc = curl_easy_perform(h);
  // A handle's first transfer gives it a wake-up socket pair of libcurl's
  // own, made without close-on-exec and kept as long as the handle.
  if (lease.fresh) platform::keepAllFromChildren();
  const bool cut = rc == CURLE_WRITE_ERROR && cs.capped;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  transport.release(lease, rc == CURLE_OK);
  freeHeaders(headers);

  if (rc != CURLE_OK && !cut) {
    std::string detail = cs.abortReason ? cs.abortReason : errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return CloudStatus::fail(Error::io(what + ": " + detail));
  }
  reply.status = static_cast<int>(code);
  reply.cut = cut;
  std::string reason = cs.lineCode == reply.status ? cs.reason : std::string();
  if (reason.empty()) reason = reasonPhrase(reply.status);
  reply.statusText = std::to_string(reply.status);
  if (!reason.empty()) reply.statusText += " " + reason;
  return {};
}

CloudStatus finish(RawReply& reply, Error decodeErr) {
  if (decodeErr) return CloudStatus::fail(decodeErr.wrap("decode cloud response"));
  if (reply.status >= 200 && reply.status <= 299) return {};
  std::string message;
  if (auto v = parseJSON(reply.body); v.ok() && v->is_object()) {
    if (const json::value* e = v->as_object().if_contains("error"); e && e->is_string()) message = e->as_string();
  }
  if (message.empty()) message = "cloud request failed: " + reply.statusText;
  CloudError ce{reply.status, std::move(message)};
  Error err = Error::io(ce.text());
  return CloudStatus{std::move(err), std::move(ce)};
}

}  // namespace cloud_detail

CloudStatus doCloudJSONText(std::string_view method, const std::string& url, const std::string& token,
                            std::string* body, const std::function<Error(json::value&)>& decode) {
  cloud_detail::RawReply reply;
  CloudStatus out = cloud_detail::exchange(method, url, token, body, reply);
  if (out.ok()) {
    Error decodeErr;
    if (decode) {
      json::monotonic_resource arena;
      auto v = parseJSON(reply.body, json::storage_ptr(&arena));
      // A success's text is not read again once parsed: a large roster's
      // answer is let go before its records are built from the tree.
      if (v.ok() && reply.status >= 200 && reply.status <= 299) {
        secureZero(reply.body);
        std::string().swap(reply.body);
      }
      decodeErr = v.ok() ? decode(*v) : v.error();
    }
    // The decoder's own words for a cut answer ("incomplete JSON") would
    // read as a garbled reply; the size is what went wrong.
    const bool tooLarge = decodeErr && reply.cut;
    if (tooLarge)
      decodeErr = Error::io("answer larger than 64 MiB (" + std::to_string(cloud_detail::kBodyReadCap) +
                            " bytes), not read past that");
    out = cloud_detail::finish(reply, std::move(decodeErr));
    out.tooLarge = tooLarge;
  }
  if (body) secureZero(*body);
  secureZero(reply.body);
  return out;
}

}  // namespace wm
