#include "net/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <exception>

#include "core/runtime_log.h"
#include "net/http_session.h"
#include "platform/platform.h"

namespace wm {

using asio::ip::tcp;

HttpResponse runRoute(const Router& router, HttpRequest& req) {
  HttpResponse res;
  try {
    router.serve(req, res);
  } catch (const std::exception& e) {
    res = HttpResponse{};
    res.status = 500;
    res.setHeader("Content-Type", "application/json");
    res.body = "{\"error\":\"internal error\",\"ok\":false}\n";
  }
  return res;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // A dual-stack socket reports IPv4 peers in mapped form; show them as the IPv4 address they are.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

HttpRequest toHttpRequest(http::request<http::string_body>&& in, const ConnContext& ctx) {
  HttpRequest req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  splitTarget(req.target, req.path, req.query);
  for (const auto& f : in) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.host = req.header("Host");
  req.body = std::move(in.body());
  req.remoteAddr = ctx.remoteAddr;
  req.tls = ctx.tls;
  return req;
}

// Neither server has a page that belongs inside another site's frame: a
// framed dashboard lets a page the lead has open click "accept" for an
// attacker's phone. Said on every answer, so no route can forget it.
static void forbidFraming(http::response<http::string_body>& out) {
  static constexpr const char* kCSP = "Content-Security-Policy";
  out.set(http::field::x_frame_options, "DENY");
  auto csp = out.find(kCSP);
  if (csp == out.end())
    out.set(kCSP, "frame-ancestors 'none'");
  else if (csp->value().find("frame-ancestors") == beast::string_view::npos)
    out.set(kCSP, std::string(csp->value()) + "; frame-ancestors 'none'");
}

http::response<http::string_body> toBeastResponse(HttpResponse& res, unsigned version, bool keepAlive, bool head) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [k, v] : res.headers) out.insert(k, v);
  forbidFraming(out);
  out.keep_alive(keepAlive);
  if (head) {
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  return out;
}

http::response<http::string_body> plainErrorResponse(http::status status, const std::string& text, unsigned version) {
  http::response<http::string_body> out{status, version};
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::connection, "close");
  forbidFraming(out);
  out.keep_alive(false);
  out.body() = text + "\n";
  out.prepare_payload();
  return out;
}

namespace {

// An answer that asks the client to come back in a second.
HttpResponse retryLater(int status, const char* error) {
  HttpResponse res;
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Retry-After", "1");
  res.body = std::string("{\"error\":\"") + error + "\",\"ok\":false}\n";
  return res;
}

}  // namespace

HttpResponse pacedResponse() { return retryLater(429, "too many requests from this address, slow down"); }

HttpResponse busyResponse() { return retryLater(503, "busy, try again"); }

HttpServer::HttpServer(const Router& router, ServerTimeouts timeouts, Logger* log, int ioThreads, int handlerThreads,
                       ConnectionHandler onConnection, ServerLimits limits)
    : router_(router),
      timeouts_(timeouts),
      log_(log),
      ioThreads_(ioThreads),
      onConnection_(std::move(onConnection)),
      limits_(limits),
      connections_(limits.connections, limits.connectionsPerPeer),
      pacer_(limits.pacedPerSecond, limits.pacedBurst),
      queue_(limits.queuedRequests),
      events_(log),
      handlers_(static_cast<size_t>(handlerThreads)),
      acceptStrand_(asio::make_strand(ioc_)),
      acceptor_(acceptStrand_) {}

HttpServer::~HttpServer() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  handlers_.stop();
  handlers_.join();
}

Error HttpServer::listen(const std::string& host, uint16_t port) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  boost::system::error_code ec;
  asio::ip::address addr = asio::ip::address_v6::any();
  if (!host.empty()) {
    addr = asio::ip::make_address(host, ec);
    if (ec) return Error::invalid(where + ": " + ec.message());
  }
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) platform::keepFromChildren(acceptor_.native_handle());
  if (!ec && host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return Error::io(where + ": bind: " + ec.message());
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return Error::io(where + ": listen: " + ec.message());
  }
  port_ = acceptor_.local_endpoint().port();
  return Error::none();
}

asio::awaitable<void> HttpServer::acceptLoop() {
  for (;;) {
    // Each connection lives on a strand of its own. Two threads run the
    // sockets, and a stream's time-out fires from its timer while its reads
    // and writes complete: unserialized, the two touched the socket at once
    // (a crash in the reactor under load).
    tcp::socket sock(asio::make_strand(ioc_));
    auto [ec] = co_await acceptor_.async_accept(sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors and the like pass; wait a moment instead of spinning.
      asio::steady_timer t(acceptStrand_, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    platform::keepFromChildren(sock.native_handle());
    ConnContext ctx;
    ctx.router = &router_;
    ctx.timeouts = timeouts_;
    ctx.handlers = &handlers_;
    ctx.inFlight = &inFlight_;
    ctx.log = log_;
    ctx.bodyLimit = limits_.bodyBytes;
    ctx.routeAnswersOversize = limits_.routeAnswersOversize;
    ctx.queue = &queue_;
    ctx.events = &events_;
    if (!limits_.pacedPath.empty()) {
      ctx.pacer = &pacer_;
      ctx.pacedPath = limits_.pacedPath;
      ctx.pacedHold = limits_.pacedHold;
    }
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) continue;
    // A reply is one small write: held back for the peer's delayed ACK, the
    // first answer on a TLS connection waits some 40 ms for nothing.
    sock.set_option(tcp::no_delay(true), pec);
    ctx.remoteAddr = formatEndpoint(peer);
    ctx.peerKey = peerKeyOf(peer.address());
    // Closed at once when full, before any byte is read: the descriptors the
    // database and the console need are never the peers' to take.
    auto taken = connections_.tryTake(ctx.peerKey);
    if (!taken.slot) {
      events_.note("connection refused at the limit", ctx.peerKey);
      sock.close(pec);
      continue;
    }
    if (!taken.evictedPeer.empty()) events_.note("idle connection dropped for a newcomer", taken.evictedPeer);
    ctx.slot = std::move(taken.slot);
    const auto strand = sock.get_executor();
    ctx.socket = std::make_shared<ConnSocket>();
    ctx.slot->onEvict([strand, ref = std::weak_ptr<ConnSocket>(ctx.socket)] {
      asio::post(strand, [ref] {
        auto live = ref.lock();
        if (!live || !live->socket) return;
        boost::system::error_code ec;
        live->socket->close(ec);
      });
    });
    if (onConnection_) {
      asio::co_spawn(strand, onConnection_(std::move(sock), std::move(ctx)), asio::detached);
      continue;
    }
    asio::co_spawn(
        strand,
        [s = std::move(sock), ctx]() mutable -> asio::awaitable<void> {
          beast::tcp_stream stream(std::move(s));
          ConnSocketScope named(ctx.socket, stream.socket());
          beast::flat_buffer buffer;
          co_await serveHttpConnection(stream, buffer, ctx);
        },
        asio::detached);
  }
}

void HttpServer::start() {
  asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
  for (int i = 0; i < ioThreads_; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Error HttpServer::wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  return stopReason_.ok() ? Error::io("server stopped") : stopReason_;
}

void HttpServer::stopAccepting() {
  asio::post(acceptStrand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
}

void HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  stopAccepting();
  // A scan already read is decided, committed and answered; one that is
  // still queued for a handler is dropped unanswered, and its phone resends.
  while (inFlight_.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  handlers_.stop();
  handlers_.join();
}

void HttpServer::stop() {
  asio::post(acceptStrand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  ioc_.stop();
}

}  // namespace wm
