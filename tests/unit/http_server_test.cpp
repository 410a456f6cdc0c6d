// The HTTP server plumbing on a real loopback socket: keep-alive, HEAD, the
// idle time-out, the server's own body limit, and a handler that throws.
// A raw socket client is used on purpose, so the bytes on the wire are what
// is checked, not what a client library makes of them.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

namespace wm {
namespace {

// One response as read off the socket. Header names are lower-cased so lookups ignore case, and a
// repeated header keeps only its last value, because each line is assigned into the map.
struct WireResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Blocking loopback client. Bytes received past the end of one response stay in buf_, so the next
// read() starts from them. That is what keeps keep-alive responses apart when several arrive in
// one chunk.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When either socket() or connect() fails, connected_ is false. Later sends and reads on the
    // connection then fail rather than throw.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // Loops because ::send may take only part of the data. MSG_NOSIGNAL stops a peer that has
  // already closed from raising SIGPIPE. On an error it gives up silently, and the next read()
  // then reports the failure as nullopt.
  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // One response; a HEAD response has no body whatever its Content-Length.
  std::optional<WireResponse> read(bool head = false) {
    size_t end;
    // Reads until the blank line that ends the header block. A timeout or a close before that
    // point yields nullopt.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    WireResponse r;
    const std::string head_ = buf_.substr(0, end);
    // Drops the header block and its four-byte CRLFCRLF terminator from the buffer, leaving any
    // body bytes at the front.
    buf_.erase(0, end + 4);
    size_t lineEnd = head_.find("\r\n");
    const std::string statusLine = head_.substr(0, lineEnd);
    // "HTTP/1.1 200" is exactly 12 characters, and the status code is the three characters from
    // index 9. A shorter or non-HTTP/1.x status line is refused rather than parsed.
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    // Walks the header lines after the status line. Each line starts two characters past the
    // previous CRLF, and the last line runs to the end of the block (find returns npos).
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head_.find("\r\n", start);
      const std::string line = head_.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      // A line without a colon is not a header and is skipped.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts at the first non-space character after the colon.
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // Returns without consuming any body bytes. If the server wrongly sent a body after a HEAD
    // reply, those bytes stay in buf_ and corrupt the next read, which is what the HEAD test
    // relies on.
    if (head) return r;
    // With no Content-Length header the body is taken as empty.
    const size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buf_.size() < length)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes the connection (without sending anything more) within the wait.
  bool closedWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout, or poll reporting anything other than one ready descriptor, counts as not closed.
    if (::poll(&p, 1, ms) != 1) return false;
    char c;
    // recv returning 0 is an orderly close. A byte arriving means the server sent more, which also
    // counts as not closed.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  // Waits up to 5 s for more bytes. It returns false on timeout, error or end of stream, and
  // read() turns that into nullopt.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string get(const std::string& path, const std::string& method = "GET") {
  // A minimal HTTP/1.1 request with no Connection header, so the connection stays open by default.
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Starts a real server in its constructor, listening on 127.0.0.1. Port 0 lets the system choose a
// free port, which port() reads back. The routes here are what the tests below exercise.
class TestServer {
 public:
  explicit TestServer(ServerTimeouts t, ServerLimits limits = {}) {
    // The tests' /a, /b, /x, /page, /abc and /next requests reach this route, which echoes the
    // path and counts each call.
    router_.handle("/", [this](HttpRequest& req, HttpResponse& res) {
      ++calls;
      res.setHeader("Content-Type", "text/plain");
      res.body = "hello " + req.path;
    });
    // Has no counter, so /peer requests leave calls unchanged.
    router_.handle("/peer", [](HttpRequest& req, HttpResponse& res) { res.body = req.remoteAddr; });
    router_.handle("/echo", [this](HttpRequest& req, HttpResponse& res) {
      ++calls;
      // Reports the body length it received, or "too large" when the server has flagged the body
      // as over its limit.
      res.body = req.bodyTooLarge ? "too large" : std::to_string(req.body.size());
    });
    // Blocks inside the handler until releaseSlow(). Setting slowEntered first lets the test know
    // the request really occupies the server before it sends the next one.
    router_.handle("/slow", [this](HttpRequest&, HttpResponse& res) {
      std::unique_lock<std::mutex> lock(slowMu);
      slowEntered = true;
      slowCv.notify_all();
      slowCv.wait(lock, [this] { return slowReleased; });
      res.body = "slow";
    });
    router_.handle("/throw", [](HttpRequest&, HttpResponse&) { throw std::runtime_error("boom"); });
    server_ = std::make_unique<HttpServer>(router_, t, nullptr, 1, 2, ConnectionHandler{}, limits);
    Error err = server_->listen("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.message();
    server_->start();
  }
  uint16_t port() const { return server_->port(); }
  // Waits (up to 5 s) until the server holds no connection any more.
  bool drained() const {
    for (int i = 0; i < 500 && server_->openConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server_->openConnections() == 0;
  }

  void waitUntilSlowEntered() {
    std::unique_lock<std::mutex> lock(slowMu);
    slowCv.wait(lock, [this] { return slowEntered; });
  }
  void releaseSlow() {
    std::lock_guard<std::mutex> lock(slowMu);
    slowReleased = true;
    slowCv.notify_all();
  }
  // The destructor body runs before the members are destroyed. A handler still blocked in /slow is
  // therefore released before server_ shuts down.
  ~TestServer() { releaseSlow(); }

  std::atomic<int> calls{0};
  std::mutex slowMu;
  std::condition_variable slowCv;
  // Both flags are read and written only under slowMu. The condition variable waits re-check them
  // there, so a spurious wake-up does no harm.
  bool slowEntered = false;
  bool slowReleased = false;

 private:
  Router router_;  // declared before the server, so it outlives it
  std::unique_ptr<HttpServer> server_;
};

// Three 5 s time-outs. The idle test below shortens only the third one, to 200 ms.
constexpr ServerTimeouts kRelaxed{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                  std::chrono::milliseconds(5000)};

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer s(kRelaxed);
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  for (const std::string path : {"/a", "/b", "/peer"}) {
    c.send(get(path));
    auto r = c.read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    if (path == "/peer")
      EXPECT_EQ(r->body.rfind("127.0.0.1:", 0), 0u) << r->body;
    else
      EXPECT_EQ(r->body, "hello " + path);
  }
  // Only /a and /b reach the counting route, so the /peer request leaves the count at 2.
  EXPECT_EQ(s.calls, 2);
}

TEST(HttpServer, EveryAnswerForbidsFraming) {
  TestServer s(kRelaxed);
  // Both a well-formed request and an unparsable one must carry the two anti-framing headers. Each
  // request gets a fresh connection because a malformed request may end its connection.
  for (const std::string& request : {get("/page"), std::string("NOT A REQUEST\r\n\r\n")}) {
    RawClient c(s.port());
    c.send(request);
    auto r = c.read();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->headers["x-frame-options"], "DENY") << request;
    EXPECT_EQ(r->headers["content-security-policy"], "frame-ancestors 'none'") << request;
  }
}

TEST(HttpServer, AcceptedConnectionsDoNotHoldBackSmallWrites) {
  Router router;
  std::promise<bool> noDelay;
  // Passes a connection handler that replaces the HTTP handling. It reads TCP_NODELAY from the
  // accepted socket and hands the value to the test thread through the promise.
  HttpServer server(
      router, kRelaxed, nullptr, 1, 1,
      [&noDelay](boost::asio::ip::tcp::socket sock, ConnContext) -> boost::asio::awaitable<void> {
        boost::asio::ip::tcp::no_delay opt;
        sock.get_option(opt);
        noDelay.set_value(opt.value());
        co_return;
      });
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  server.start();
  RawClient c(server.port());
  ASSERT_TRUE(c.connected());
  auto seen = noDelay.get_future();
  // Bounded wait, so a server that never accepts fails the test instead of hanging it.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST(HttpServer, ConnectionCloseIsHonoured) {
  TestServer s(kRelaxed);
  RawClient c(s.port());
  // An HTTP/1.0 request without keep-alive, so the server must close the connection after its one
  // response.
  c.send("GET /x HTTP/1.0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello /x");
  EXPECT_TRUE(c.closedWithin(5000));
}

TEST(HttpServer, HeadGetsHeadersButNoBody) {
  TestServer s(kRelaxed);
  RawClient c(s.port());
  c.send(get("/abc", "HEAD"));
  auto h = c.read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers["content-length"], "10");  // "hello /abc"
  EXPECT_EQ(h->headers["content-type"], "text/plain");
  // Any body bytes after the HEAD reply would corrupt the next response.
  c.send(get("/next"));
  // Served cleanly only if no body bytes followed the HEAD reply.
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello /next");
}

TEST(HttpServer, IdleConnectionIsClosedAfterTheIdleTimeout) {
  TestServer s(
      ServerTimeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), std::chrono::milliseconds(200)});
  RawClient c(s.port());
  c.send(get("/a"));
  ASSERT_TRUE(c.read());
  // After one answered request the client stays silent. The 200 ms idle time-out must then close
  // the connection well inside the 5 s wait.
  EXPECT_TRUE(c.closedWithin(5000));
}

TEST(HttpServer, BodiesAboveTheServerLimitAreRefused) {
  TestServer s(kRelaxed);
  {
    RawClient c(s.port());
    // 1 MiB plus 10 bytes: just over 1 MiB, yet still under the default server limit, so the whole
    // body reaches the handler.
    const std::string body((1 << 20) + 10, 'b');
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(body.size()));
  }
  RawClient c(s.port());
  // Only the header is sent. The 413 must come from the claimed Content-Length alone, and calls
  // staying at 1 shows the handler never ran.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kServerBodyLimit + 1) + "\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(s.calls, 1);
}

TEST(HttpServer, ThrowingHandlerGivesAJSONServerError) {
  TestServer s(kRelaxed);
  RawClient c(s.port());
  c.send(get("/throw"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->headers["content-type"], "application/json");
  // The error body is compact JSON ending in a newline.
  EXPECT_EQ(r->body, "{\"error\":\"internal error\",\"ok\":false}\n");
  // The connection survives for the next request.
  c.send(get("/a"));
  auto again = c.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello /a");
}

TEST(HttpServer, LimitsRefuseWhatIsOverThemAndServeTheRest) {
  ServerLimits limits;
  limits.connectionsPerPeer = 2;
  limits.queuedRequests = 1;
  limits.bodyBytes = 100;
  limits.routeAnswersOversize = true;
  // At most two connections per peer, one request waiting for a handler, and a 100-byte body
  // limit. Oversize bodies are still routed, with the request flagged, instead of being refused
  // outright.
  TestServer s(kRelaxed, limits);

  // Over the body limit: the route answers from the header alone, then the connection closes.
  {
    RawClient c(s.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
    auto r = c.read();
    ASSERT_TRUE(r);
    // The 200 comes from the /echo handler, which saw bodyTooLarge because routeAnswersOversize is
    // set.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "too large");
    EXPECT_TRUE(c.closedWithin(5000));
  }
  // Must hold before a, b and c open, or the first connection would still count against the
  // two-per-peer limit.
  ASSERT_TRUE(s.drained()) << "a closed connection gives its place back";

  RawClient a(s.port());
  a.send(get("/slow"));
  // Ensures the slow request holds the single queue place before b sends its request.
  s.waitUntilSlowEntered();
  // The one place in the queue is taken: the next request is told to come back.
  RawClient b(s.port());
  b.send(get("/x"));
  auto busy = b.read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->headers["retry-after"], "1");
  EXPECT_EQ(busy->body, "{\"error\":\"busy, try again\",\"ok\":false}\n");

  // A third connection from the same peer is closed before a byte is read.
  RawClient c(s.port());
  EXPECT_TRUE(c.closedWithin(5000));

  // Once the handler is released, a receives its response. b's connection stayed open after the
  // 503, so it can now be served.
  s.releaseSlow();
  auto slow = a.read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "slow");
  b.send(get("/y"));
  auto served = b.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "hello /y");
}

}  // namespace
}  // namespace wm
