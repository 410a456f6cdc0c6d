// HTTP/1.1 serving for both servers of the device. One io_context runs the
// sockets; route handlers run on a separate worker pool because they may wait
// on the state lock, on SQLite, or on a back-office call, and must never stall
// the connections of other phones while they do.
//
// Time-outs follow one rule set on every connection: a request must arrive
// whole within the read time-out, its reply must be written within the write
// time-out counted from the end of the request, and a kept-alive connection
// may sit idle for the idle time-out before its next request.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/http_types.h"
#include "net/peer_guard.h"

namespace wm {

class Logger;

struct ServerTimeouts {
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds idle{60000};
};

// Bodies above this are refused before any handler sees them; the JSON routes
// refuse anything above 1 MiB themselves with their own message.
inline constexpr uint64_t kServerBodyLimit = 4u << 20;

// What one server lets its peers hold at once; 0 means no limit.
struct ServerLimits {
  size_t connections = 0;         // open connections in all
  size_t connectionsPerPeer = 0;  // per IPv4 address or IPv6 /64
  size_t handshakesPerPeer = 0;   // TLS handshakes in progress per peer (the scanner port's)
  uint64_t bodyBytes = kServerBodyLimit;
  // A body over the limit goes to the route without its bytes, flagged, so the
  // route answers with its own refusal; otherwise a plain 413.
  bool routeAnswersOversize = false;
  size_t queuedRequests = 0;  // requests waiting for a handler or in one; more get 503
  // Requests for this path are held to a rate per peer; over it, they are
  // answered 429 after pacedHold without reaching their route.
  std::string_view pacedPath;
  double pacedPerSecond = 0;
  double pacedBurst = 0;
  std::chrono::milliseconds pacedHold{0};
};

// The socket that serves a connection at the moment, for its table to close
// when a newcomer takes its place. Touched only on the connection's strand.
struct ConnSocket {
  boost::asio::ip::tcp::socket* socket = nullptr;
};

// Names the socket in `ref` for as long as it lives in scope; declared after
// the stream it points into, so it is gone first.
class ConnSocketScope {
 public:
  ConnSocketScope(const std::shared_ptr<ConnSocket>& ref, boost::asio::ip::tcp::socket& s) : ref_(ref) {
    if (ref_) {
      before_ = ref_->socket;
      ref_->socket = &s;
    }
  }
  // A stream that is no TCP socket (the fuzzing harness's memory stream) has
  // nothing to name.
  template <class Other>
  ConnSocketScope(const std::shared_ptr<ConnSocket>&, Other&) {}
  ~ConnSocketScope() {
    if (ref_) ref_->socket = before_;
  }
  ConnSocketScope(const ConnSocketScope&) = delete;
  ConnSocketScope& operator=(const ConnSocketScope&) = delete;

 private:
  std::shared_ptr<ConnSocket> ref_;
  boost::asio::ip::tcp::socket* before_ = nullptr;
};

// Everything a connection needs from the server that accepted it.
struct ConnContext {
  const Router* router = nullptr;
  ServerTimeouts timeouts;
  boost::asio::thread_pool* handlers = nullptr;
  std::atomic<int>* inFlight = nullptr;  // requests read and not yet answered
  std::string remoteAddr;
  std::string peerKey;  // what the peer is counted by (peerKeyOf)
  bool tls = false;
  Logger* log = nullptr;
  uint64_t bodyLimit = kServerBodyLimit;
  bool routeAnswersOversize = false;
  RequestQueue* queue = nullptr;
  PeerEventLog* events = nullptr;
  PeerPacer* pacer = nullptr;
  std::string_view pacedPath;
  std::chrono::milliseconds pacedHold{0};
  std::shared_ptr<ConnectionSlot> slot;  // the connection's place in its server's table
  std::shared_ptr<ConnSocket> socket;
};

// Runs the handler for one request, turning an escaped exception into a 500.
HttpResponse runRoute(const Router& router, HttpRequest& req);

// "ip:port" as the handlers see it ("[v6]:port" for IPv6).
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// Serves one accepted connection; the default serves plain HTTP with the router.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, ConnContext)>;

class HttpServer {
 public:
  HttpServer(const Router& router, ServerTimeouts timeouts, Logger* log, int ioThreads = 2, int handlerThreads = 16,
             ConnectionHandler onConnection = {}, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; the error text names the address like "listen tcp 127.0.0.1:8080: ...".
  // An empty host listens on every interface, IPv4 and IPv6.
  Error listen(const std::string& host, uint16_t port);
  uint16_t port() const { return port_; }
  // Serves in background threads.
  void start();
  // Blocks until the server stops; returns why. For a program that only
  // serves (the stand-in back office); the device stops its servers itself.
  Error wait();
  void stop();
  // The orderly end: no new connection is accepted, requests already read get
  // their answers until `deadline`, then every thread of the server is joined.
  void stopAccepting();
  void shutdown(std::chrono::steady_clock::time_point deadline);

  const ServerLimits& limits() const { return limits_; }
  // Refusals and failures of this server's peers, counted per peer.
  PeerEventLog& events() { return events_; }
  size_t openConnections() const { return connections_.inUse(); }

 private:
  boost::asio::awaitable<void> acceptLoop();

  const Router& router_;
  ServerTimeouts timeouts_;
  Logger* log_;
  int ioThreads_;
  ConnectionHandler onConnection_;
  ServerLimits limits_;
  ConnectionTable connections_;
  PeerPacer pacer_;
  RequestQueue queue_;
  PeerEventLog events_;
  boost::asio::io_context ioc_;
  boost::asio::thread_pool handlers_;
  // The accept loop and the acceptor's closing run on one strand (two threads run ioc_).
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<int> inFlight_{0};
  Error stopReason_;
};

}  // namespace wm
