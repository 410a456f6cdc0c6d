// The back-office client against real loopback servers written here on raw
// sockets, so each test controls the exact bytes and timing of the answer:
// URL and query building, the decode-before-status rule and its error texts,
// the headers actually sent, the time limits, the read cap, certificate
// verification and the shared pool.
#include "cloud/cloud_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "startup/device_load.h"
#include "storage/state_files.h"
#include "core/text.h"
#include "net/certs.h"
#include "test_support.h"

namespace wm {

struct CloudTestAnswer {
  bool Ok = false;
  std::string Error;
  int64_t AcceptedUsageCount = 0;
};
template <>
struct JsonForm<CloudTestAnswer> {
  using S = CloudTestAnswer;
  static constexpr auto members = std::make_tuple(member("ok", &S::Ok), member("error", &S::Error),
                                                  member("accepted_usage_count", &S::AcceptedUsageCount));
};

struct CloudTestRequest {
  std::string Note;
};
template <>
struct JsonForm<CloudTestRequest> {
  static constexpr auto members = std::make_tuple(member("note", &CloudTestRequest::Note));
};

namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a write to a hung-up peer
// into an error return rather than a SIGPIPE, so a client that gave up cannot end the test
// process. Returns false on an error or a zero-byte write.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits until the peer hangs up (or `ms` pass), reading and discarding.
void waitForHangUp(int fd, int ms) {
  // The deadline is fixed once. Each poll waits at most 100 ms, so the deadline is checked about
  // that often. The function returns as soon as recv reports 0 (an orderly hang-up) or an error.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Accepts on an ephemeral loopback port; each connection gets its own thread
// running `onConnection`, which owns nothing but the exchange (the server
// closes the socket afterwards).
class LoopbackServer {
 public:
  // The zeroed address leaves sin_port at 0, so the kernel picks a free port, which getsockname
  // reads back below.
  explicit LoopbackServer(std::function<void(int)> onConnection) : onConnection_(std::move(onConnection)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Throws when either bind or listen fails, so a constructed server is always listening. The
    // backlog is 64.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the loop uses listenFd_ and onConnection_, which must already be set.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Order matters. Joining the acceptor first stops workers_ from growing. Shutting down every
  // still-open socket then makes handlers blocked in recv or poll see a hang-up and return.
  // Without that, a handler such as the silent one's 20 s wait would hold up destruction.
  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
  }

  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Counts accepted connections, which lets a test tell connection reuse from a fresh dial.
  int connections() const { return accepted_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 50 ms poll lets the loop notice stop_ promptly instead of blocking inside accept.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted before the handler runs, so connections() already includes a connection that is
      // still being served.
      ++accepted_;
      // The lock guards open_ against the worker's erase. A worker that finishes at once waits
      // here until the acceptor has recorded it.
      std::lock_guard<std::mutex> g(mu_);
      open_.insert(fd);
      workers_.emplace_back([this, fd] {
        // The handler runs without the lock. The fd leaves open_ before close, so the destructor
        // never shuts down a descriptor number that may already be reused.
        onConnection_(fd);
        {
          std::lock_guard<std::mutex> g2(mu_);
          open_.erase(fd);
        }
        ::close(fd);
      });
    }
  }

  std::function<void(int)> onConnection_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  // Descriptors whose handler is still running. The destructor shuts these down to unblock them.
  std::set<int> open_;
  // Only grows. Every worker is joined in the destructor.
  std::vector<std::thread> workers_;
};

struct SeenRequest {
  std::string method;
  std::string target;
  // Duplicate names stay as separate entries here.
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // A set, so duplicates collapse and order is lost. Tests compare it against the exact set of
  // header names they allow.
  std::set<std::string> headerNames() const {
    std::set<std::string> out;
    for (const auto& h : headers) out.insert(h.first);
    return out;
  }
  // Returns the first value for a lower-case name, or an empty string when the name is absent.
  std::string header(const std::string& name) const {
    for (const auto& h : headers)
      if (h.first == name) return h.second;
    return {};
  }
};

// Reads one HTTP/1.1 request (headers and a Content-Length body) from `buf`
// topped up from the socket; false when the peer hung up first.
bool readRequest(int fd, std::string& buf, SeenRequest& out) {
  char chunk[65536];
  size_t end;
  // On a kept-alive connection buf may already hold bytes of the next request, so it is searched
  // before reading more.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  // Drops the head and the blank line. What remains is the start of the body and possibly the next
  // request.
  buf.erase(0, end + 4);
  out = SeenRequest{};
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  out.method = first.substr(0, first.find(' '));
  // The target is the text between the first and last spaces: "GET /a?b HTTP/1.1" gives "/a?b".
  out.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  size_t contentLength = 0;
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The last header line has no CRLF after it inside head, so npos means take the rest.
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    // Names are lower-cased so checks do not depend on the casing the client used.
    std::string name = toLowerUnicode(line.substr(0, colon));
    std::string value = trimSpace(line.substr(colon + 1));
    // Without Content-Length the body is taken as empty. Chunked bodies are not parsed.
    if (name == "content-length") contentLength = std::stoul(value);
    out.headers.emplace_back(name, value);
  }
  while (buf.size() < contentLength) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // Anything after the body stays in buf for the next readRequest on the same connection.
  out.body = buf.substr(0, contentLength);
  buf.erase(0, contentLength);
  return true;
}

// The Content-Length lets the client find the end of the body and keep the connection open. For
// example, answer("200 OK","{}") yields "HTTP/1.1 200 OK\r\nContent-Type:
// application/json\r\nContent-Length: 2\r\n\r\n{}".
std::string answer(const std::string& statusLine, const std::string& body,
                   const std::string& contentType = "application/json") {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An HTTP server with keep-alive that records every request and answers
// each with what `respond` returns.
class RecordingServer {
 public:
  // Each connection loops, so every keep-alive request on it is recorded. The loop ends when the
  // peer hangs up or a send fails.
  explicit RecordingServer(std::function<std::string(const SeenRequest&)> respond)
      : respond_(std::move(respond)), server_([this](int fd) {
          std::string buf;
          SeenRequest req;
          while (readRequest(fd, buf, req)) {
            {
              // Recorded before answering, so once a client has its reply, seen() already contains
              // the request.
              std::lock_guard<std::mutex> g(mu_);
              seen_.push_back(req);
            }
            if (!sendAll(fd, respond_(req))) return;
          }
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  int connections() const { return server_.connections(); }
  // Returns a copy taken under the lock, safe to use while handlers still run.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  std::function<std::string(const SeenRequest&)> respond_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  LoopbackServer server_;  // last: its threads use the members above
};

// ---------------------------------------------------------------------------

TEST(CloudURL, JoinsTrimmedBaseWithoutTrailingSlashes) {
  const std::string def = kDefaultCloudBaseURL;
  struct Case {
    std::string base, want;
  };
  // Surrounding whitespace is trimmed and all trailing slashes are removed, while a path prefix
  // such as /v2 is kept. A blank base falls back to kDefaultCloudBaseURL.
  const std::vector<Case> cases = {
      {"  https://bo.example/ \t", "https://bo.example/api/client/sync"},
      {"https://bo.example", "https://bo.example/api/client/sync"},
      {"https://bo.example///", "https://bo.example/api/client/sync"},
      {"https://bo.example/v2/", "https://bo.example/v2/api/client/sync"},
      {"", def + "/api/client/sync"},
      {"   ", def + "/api/client/sync"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudURL(c.base, "/api/client/sync"), c.want) << "[" << c.base << "]";

  test::TestGate g;
  // cloudURLLocked reads from state guarded by stateMu, hence the lock. Only URLs are built; no
  // request is made.
  MutexLock lock(g.st.stateMu);
  g.st.defaultCloudBaseURL = "http://127.0.0.1:9/";
  // A base of only whitespace counts as unset, so the default stored in state is used.
  g.st.appState.CloudBaseURL = " ";
  EXPECT_EQ(cloudURLLocked(g.st, "/api/client/account"), "http://127.0.0.1:9/api/client/account");
  g.st.appState.CloudBaseURL = "https://configured.example/";
  EXPECT_EQ(cloudURLLocked(g.st, "/api/client/account"), "https://configured.example/api/client/account");
}

TEST(CloudQuery, SortsKeysEncodesValuesAndDropsEmptyOnes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string want;
  };
  // Keys come out sorted, and a space becomes %20. Each UTF-8 byte is encoded separately, as "ë"
  // becomes %C3%AB. Unreserved -_.~ stay as they are. Pairs with an empty value are dropped, and
  // when all are empty the result is "".
  const std::vector<Case> cases = {
      {{{"machine_name", "Gate laptop/2 & co"}, {"machine_hash", "ab12"}},
       "machine_hash=ab12&machine_name=Gate%20laptop%2F2%20%26%20co"},
      {{{"machine_name", "Zoë's=PC?"}, {"machine_hash", ""}}, "machine_name=Zo%C3%AB%27s%3DPC%3F"},
      {{{"b", ""}, {"a", ""}}, ""},
      {{{"z", "-_.~"}, {"a", "1"}}, "a=1&z=-_.~"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudQuery(c.params), c.want);
}

TEST(IntegrityLockMessage, MatchesOnlyTheKnownRefusalsAsPrefixes) {
  struct Case {
    std::string text;
    bool want;
  };
  // Matching ignores case and surrounding whitespace but is anchored at the start: text before
  // "sync rejected" fails. The bare prefix fails, and so does a refusal with another reason, such
  // as payload too large.
  const std::vector<Case> cases = {
      {"sync rejected: qr epoch regression", true},
      {"  SYNC Rejected: QR Epoch Regression\n", true},
      {"sync rejected: heartbeat regression (scanner s-1: 12 < 14)", true},
      {"sync rejected: unique_admissions disagreed", true},
      {"sync rejected: scan hmac verification failed for seq 9", true},
      {"sync rejected: scan_event received before event_snapshot", true},
      {"sync rejected: payload too large", false},
      {"sync rejected: ", false},
      {"error: sync rejected: qr epoch regression", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIntegrityLockMessage(c.text), c.want) << "[" << c.text << "]";
}

TEST(CloudAnswer, DecodesBeforeLookingAtTheStatus) {
  RecordingServer server([](const SeenRequest& r) {
    if (r.target == "/refused") return answer("403 Forbidden", R"({"ok":false,"error":"operation key revoked"})");
    if (r.target == "/html") return answer("502 Bad Gateway", "<html><body>bad gateway</body></html>", "text/html");
    if (r.target == "/empty-object") return answer("500 Internal Server Error", "{}");
    if (r.target == "/own-phrase") return answer("503 Back Office Asleep", "");
    if (r.target == "/empty-ok") return answer("200 OK", "");
    if (r.target == "/redirect") return answer("302 Found", "");
    return answer("200 OK", R"({"ok":true,"accepted_usage_count":7,"extra":[1,2]})");
  });
  // One row per path, and for each path whether a record is asked for.
  struct Case {
    std::string path;
    bool withRecord;
    bool wantOK;
    std::string wantText;  // exact, or a prefix when it ends in ": "
    int wantCloudStatus;   // 0: not an answer outside 2xx
    bool wantRecordOk;
    std::string wantRecordError;
  };
  // /refused: the record is decoded despite the 403, and its error becomes the text. /html decodes
  // only when a record is wanted, so without one the status line is the text. /empty-object
  // decodes but has no error, so the status line is used. An empty 200 body fails only when a
  // record is wanted. A 302 is reported, not followed.
  const std::vector<Case> cases = {
      {"/refused", true, false, "operation key revoked", 403, false, "operation key revoked"},
      {"/refused", false, false, "operation key revoked", 403, false, ""},
      {"/html", true, false, "decode cloud response: ", 0, false, ""},
      {"/html", false, false, "cloud request failed: 502 Bad Gateway", 502, false, ""},
      {"/empty-object", true, false, "cloud request failed: 500 Internal Server Error", 500, false, ""},
      {"/own-phrase", false, false, "cloud request failed: 503 Back Office Asleep", 503, false, ""},
      {"/empty-ok", true, false, "decode cloud response: ", 0, false, ""},
      {"/empty-ok", false, true, "", 0, false, ""},
      {"/redirect", false, false, "cloud request failed: 302 Found", 302, false, ""},
      {"/fine", true, true, "", 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.withRecord ? " with record" : " without record"));
    // A fresh record each row, so values from an earlier row cannot satisfy a later one.
    CloudTestAnswer rec;
    CloudStatus st = c.withRecord ? doCloudJSON<NoRecord, CloudTestAnswer>("GET", server.url(c.path), "", nullptr, &rec)
                                  : doCloudJSON<NoRecord, NoRecord>("GET", server.url(c.path), "", nullptr, nullptr);
    EXPECT_EQ(st.ok(), c.wantOK) << st.text();
    if (c.wantText.ends_with(": ")) {
      EXPECT_TRUE(st.text().starts_with(c.wantText)) << st.text();
      EXPECT_GT(st.text().size(), c.wantText.size()) << "the decoder's reason follows";
    } else {
      EXPECT_EQ(st.text(), c.wantText);
    }
    // cloud is set only for an answer outside 2xx that was actually received. When set, its text
    // equals the status text.
    EXPECT_EQ(st.cloud ? st.cloud->Status : 0, c.wantCloudStatus);
    if (st.cloud) {
      EXPECT_EQ(st.cloud->text(), st.text());
    }
    EXPECT_EQ(rec.Ok, c.wantRecordOk);
    EXPECT_EQ(rec.Error, c.wantRecordError);
  }
  CloudTestAnswer rec;
  // A separate fetch checks the decoded number, which the table does not cover.
  CloudStatus fine = doCloudJSON<NoRecord, CloudTestAnswer>("GET", server.url("/fine"), "", nullptr, &rec);
  ASSERT_TRUE(fine.ok()) << fine.text();
  EXPECT_EQ(rec.AcceptedUsageCount, 7);
}

TEST(CloudError, TextFallsBackToTheStatusCode) {
  // With a message, the text is that message. Without one, it is "cloud request failed: " followed
  // by the code.
  EXPECT_EQ((CloudError{409, "operation not active"}).text(), "operation not active");
  EXPECT_EQ((CloudError{503, ""}).text(), "cloud request failed: 503");
}

TEST(CloudRequest, SendsOnlyTheHeadersItNeeds) {
  RecordingServer server([](const SeenRequest&) { return answer("200 OK", R"({"ok":true})"); });
  // Large enough that libcurl would otherwise ask for 100-continue.
  CloudTestRequest req{std::string(2 << 20, 'n')};
  CloudTestAnswer rec;
  // The header sets below are compared exactly, so any extra header the client adds, such as
  // Expect, fails the test.
  ASSERT_TRUE(doCloudJSON("POST", server.url("/api/client/sync"), "tok-123", &req, &rec).ok());
  // A GET without a token or body must carry only Host: no Authorization and no Content-Type.
  CloudStatus get = doCloudJSON<NoRecord, CloudTestAnswer>("GET", server.url("/api/client/account?machine_hash=ab"), "",
                                                           nullptr, &rec);
  ASSERT_TRUE(get.ok()) << get.text();
  // A POST without a body still declares "Content-Length: 0", and nothing else beyond Host.
  CloudStatus bare =
      doCloudJSON<NoRecord, NoRecord>("POST", server.url("/api/client/operation/end"), "", nullptr, nullptr);
  ASSERT_TRUE(bare.ok()) << bare.text();

  // The calls are sequential, so seen is in call order.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headerNames(), (std::set<std::string>{"host", "content-length", "content-type", "authorization"}));
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-123");
  // The sent body must be byte-for-byte the JSON encoding of the request.
  EXPECT_EQ(seen[0].body, encodeJSON(toJSON(req)));

  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/api/client/account?machine_hash=ab");
  EXPECT_EQ(seen[1].headerNames(), (std::set<std::string>{"host"}));

  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].headerNames(), (std::set<std::string>{"host", "content-length"}));
  EXPECT_EQ(seen[2].header("content-length"), "0");
}

TEST(CloudRequest, FailsBeforeAnyAnswer) {
  // A port that was just free: nothing listens there.
  int closedPort;
  {
    // The temporary server is destroyed at the end of this statement, so its port is closed when
    // the client dials it.
    closedPort = LoopbackServer([](int) {}).port();
  }
  RecordingServer server([](const SeenRequest&) { return answer("200 OK", "{}"); });
  struct Case {
    std::string url, token, wantContains;
  };
  // Each row fails before any answer: a refused connection (text names the method and URL), a
  // string that is not a URL, a non-HTTP scheme, and a token containing CR LF.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/api/client/sync", "",
       "cloud request POST http://127.0.0.1:"},
      {"not a url/api/client/sync", "", "parse cloud url"},
      {"file:///etc/passwd", "", "unsupported protocol scheme \"file\""},
      {server.url("/api/client/sync"), "tok\r\nX-Injected: 1", "invalid bearer token"},
  };
  for (const auto& c : cases) {
    CloudTestRequest req{"x"};
    CloudStatus st = doCloudJSON<CloudTestRequest, NoRecord>("POST", c.url, c.token, &req, nullptr);
    EXPECT_FALSE(st.ok()) << c.url;
    // No row reaches a reply, so none may carry cloud.
    EXPECT_FALSE(st.cloud.has_value()) << c.url;
    EXPECT_NE(st.text().find(c.wantContains), std::string::npos) << st.text();
  }
  // Nothing was recorded, so the token with a line break was refused before the request went out.
  EXPECT_TRUE(server.seen().empty()) << "a token with a line break must not be sent";
}

TEST(CloudRequest, TimesOutWithoutHeadersAndOnABodyThatNeverEnds) {
  // Reads the request and never answers, waiting up to 20 s for the client to hang up.
  LoopbackServer silent([](int fd) {
    std::string buf;
    SeenRequest req;
    if (readRequest(fd, buf, req)) waitForHangUp(fd, 20000);
  });
  // Promises 100000 bytes, then sends one byte every 100 ms: 200 bytes over about 20 s. The body
  // never completes, yet data keeps arriving.
  LoopbackServer trickle([](int fd) {
    std::string buf;
    SeenRequest req;
    if (!readRequest(fd, buf, req)) return;
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{")) return;
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!sendAll(fd, " ")) return;
    }
  });
  CloudStatus noHeaders, endless;
  // Both calls run in parallel, so the two waits overlap instead of adding up.
  std::thread a([&] { noHeaders = doCloudJSON<NoRecord, NoRecord>("GET", silent.url("/a"), "", nullptr, nullptr); });
  std::thread b([&] {
    CloudTestAnswer rec;
    endless = doCloudJSON<NoRecord, CloudTestAnswer>("GET", trickle.url("/b"), "", nullptr, &rec);
  });
  a.join();
  b.join();
  EXPECT_FALSE(noHeaders.ok());
  // The two failures differ: one is the wait for headers, the other the overall time limit.
  EXPECT_NE(noHeaders.text().find("awaiting response headers"), std::string::npos) << noHeaders.text();
  EXPECT_FALSE(endless.ok());
  EXPECT_FALSE(endless.cloud.has_value());
  EXPECT_NE(endless.text().find("timed out"), std::string::npos) << endless.text();
}

TEST(CloudRequest, StopsReadingAtTheCapAndDecodesWhatItRead) {
  const size_t extra = 4096;
  LoopbackServer big([&](int fd) {
    std::string buf;
    SeenRequest req;
    if (!readRequest(fd, buf, req)) return;
    // The answer exceeds the cap by 4096 bytes. The JSON string opened by start is never closed
    // within the capped part.
    const size_t total = cloud_detail::kBodyReadCap + extra;
    const std::string start = R"({"ok":true,"pad":")";
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + start)) return;
    std::string chunk(1 << 20, 'p');
    // Sent in 1 MiB chunks, with the last one trimmed so that exactly total bytes go out.
    for (size_t sent = start.size(); sent < total; sent += chunk.size()) {
      if (!sendAll(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)))) return;
    }
  });
  cloud_detail::RawReply raw;
  // exchange returns the raw status, the body and whether reading stopped at the cap, without
  // decoding.
  ASSERT_TRUE(cloud_detail::exchange("GET", big.url("/big"), "", nullptr, raw).ok());
  EXPECT_EQ(raw.status, 200);
  // Reading stops exactly at the cap, and cut records that more was pending.
  EXPECT_EQ(raw.body.size(), cloud_detail::kBodyReadCap);
  EXPECT_TRUE(raw.cut);

  // The decoder's complaint about the cut is replaced by the size, so the
  // caller can say the answer was too large rather than garbled.
  CloudTestAnswer rec;
  CloudStatus st = doCloudJSON<NoRecord, CloudTestAnswer>("GET", big.url("/big"), "", nullptr, &rec);
  EXPECT_EQ(st.text(), "decode cloud response: answer larger than 64 MiB (67108864 bytes), not read past that");
  EXPECT_TRUE(st.tooLarge);
}

TEST(CloudRequest, RefusesAServerWhoseCertificateIsNotTrusted) {
  test::TestGate g;
  // Once ensureCert succeeds, the gate's cert.pem and key.pem serve the TLS side. The client is
  // expected not to trust them.
  ASSERT_TRUE(ensureCert(g.st).ok());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, g.file("cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, g.file("key.pem").c_str(), SSL_FILETYPE_PEM), 1);
  // Atomics, because the handler thread writes them while the test thread reads them.
  std::atomic<int> handshakes{0};
  std::atomic<int> requestsRead{0};
  {
    // The handshake may fail when the client rejects the certificate. Any successful read means
    // request bytes reached the server.
    LoopbackServer tls([&](int fd) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes;
        char buf[1024];
        if (SSL_read(ssl, buf, sizeof buf) > 0) ++requestsRead;
      }
      SSL_free(ssl);
    });
    const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/api/client/sync";
    CloudTestRequest req{"secret roster"};
    CloudStatus st = doCloudJSON<CloudTestRequest, NoRecord>("POST", url, "tok", &req, nullptr);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(st.cloud.has_value());
    EXPECT_NE(st.text().find("certificate"), std::string::npos) << st.text();
  }
  // Checked after the block, when the server's destructor has joined the handler, so the count is
  // final. Zero means the body never went out.
  EXPECT_EQ(requestsRead, 0);
  // Freed only after the server is gone, since its handler used the context.
  SSL_CTX_free(ctx);
}

TEST(CloudPool, SharedByConcurrentCallsAndDroppedOnDemand) {
  // Echoes the target without its slash in the error field, so each caller can check it got its
  // own answer.
  RecordingServer server(
      [](const SeenRequest& r) { return answer("200 OK", R"({"ok":true,"error":")" + r.target.substr(1) + R"("})"); });
  // Sequential calls reuse one connection; dropping the idle ones forces a new dial.
  auto call = [&] { return doCloudJSON<NoRecord, NoRecord>("GET", server.url("/seq"), "", nullptr, nullptr).ok(); };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call());
  // Three sequential calls were served over one accepted connection.
  EXPECT_EQ(server.connections(), 1);
  dropIdleCloudConnections();
  ASSERT_TRUE(call());
  // After the idle connections are dropped, the next call needs a new connection.
  EXPECT_EQ(server.connections(), 2);

  // Each answer reaches the call that asked for it.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Six threads make 15 calls each. Thread 0 also drops idle connections after its eighth call,
  // while other threads are using the pool.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        CloudTestAnswer rec;
        CloudStatus st = doCloudJSON<NoRecord, CloudTestAnswer>("GET", server.url("/" + tag), "", nullptr, &rec);
        // Counts both failed calls and answers that belong to another call.
        if (!st.ok() || rec.Error != tag) ++wrong;
        if (i == 7 && t == 0) dropIdleCloudConnections();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

// A kept-alive connection that dies after the whole request went out: the
// back office may have acted on it, so the call fails instead of the request
// going out again on a fresh connection (a sync with the same heartbeat
// counter read twice locks the machine).
TEST(CloudRequest, NeverSendsARequestAgainAfterTheConnectionDied) {
  std::mutex mu;
  std::vector<SeenRequest> seen;
  // The first request on a connection is answered. The next is recorded, then the handler returns
  // and the connection closes with no answer.
  LoopbackServer server([&](int fd) {
    std::string buf;
    SeenRequest req;
    for (int onThisConnection = 0; readRequest(fd, buf, req); ++onThisConnection) {
      {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(req);
      }
      // The first request of a connection is answered, the next is read whole and left unanswered.
      if (onThisConnection > 0 || !sendAll(fd, answer("200 OK", R"({"ok":true})"))) return;
    }
  });
  struct Case {
    const char* method;
    bool withBody;
  };
  // Covered both with a body (POST) and without one (GET).
  for (const Case& c : {Case{"POST", true}, Case{"GET", false}}) {
    SCOPED_TRACE(c.method);
    // Each case starts from an empty pool and an empty record. /warm dials and is answered, and
    // /once goes out on that kept connection and is dropped.
    dropIdleCloudConnections();
    {
      std::lock_guard<std::mutex> g(mu);
      seen.clear();
    }
    CloudTestRequest first{"warm"}, second{"counter-7"};
    auto call = [&](const CloudTestRequest& r, const std::string& path) {
      return c.withBody ? doCloudJSON<CloudTestRequest, NoRecord>(c.method, server.url(path), "", &r, nullptr)
                        : doCloudJSON<NoRecord, NoRecord>(c.method, server.url(path), "", nullptr, nullptr);
    };
    ASSERT_TRUE(call(first, "/warm").ok());
    CloudStatus st = call(second, "/once");
    EXPECT_FALSE(st.ok());
    // Held for the rest of the iteration while seen is counted.
    std::lock_guard<std::mutex> g(mu);
    int once = 0;
    // Counts /once across all connections. One copy means the client did not retry on a fresh
    // connection.
    for (const SeenRequest& r : seen) once += r.target == "/once" ? 1 : 0;
    EXPECT_EQ(once, 1);
  }
}

}  // namespace
}  // namespace wm
