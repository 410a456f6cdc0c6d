// The per-connection request loop, written once for any stream type so the
// plain console, the plain side of the scanner port and its TLS side behave
// alike (keep-alive, time-outs, body limits, HEAD).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>

#include "core/trace.h"
#include "net/http_server.h"

namespace wm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpRequest toHttpRequest(http::request<http::string_body>&& in, const ConnContext& ctx);
http::response<http::string_body> toBeastResponse(HttpResponse& res, unsigned version, bool keepAlive, bool head);
http::response<http::string_body> plainErrorResponse(http::status status, const std::string& text, unsigned version);
HttpResponse busyResponse();
HttpResponse pacedResponse();

// How much of an oversized body is read and dropped after the answer, and for how long.
inline constexpr uint64_t kOversizeDrainBytes = 8u << 20;
inline constexpr std::chrono::seconds kOversizeDrainTime{2};

template <class Stream>
asio::awaitable<void> shutdownStream(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (requires { stream.async_shutdown(asio::use_awaitable); }) {
    lowest.expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  beast::error_code ec;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

// Runs the route on the handler pool, or answers 503 at once when the queue
// of requests waiting for a handler is full.
// `traced`, when tracing, gets the time queued for a handler and the time in it.
inline asio::awaitable<HttpResponse> runRouteQueued(HttpRequest& req, const ConnContext& ctx,
                                                    std::pair<int64_t, int64_t>* traced = nullptr) {
  if (ctx.pacer && req.path == ctx.pacedPath && !ctx.pacer->admit(ctx.peerKey)) {
    if (ctx.events) ctx.events->note("request held over the peer's rate", ctx.peerKey, req.path);
    // Held on a timer, not a handler thread: the peer's own connection waits.
    asio::steady_timer hold(co_await asio::this_coro::executor, ctx.pacedHold);
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return pacedResponse();
  }
  if (ctx.queue && !ctx.queue->tryEnter()) {
    if (ctx.events) ctx.events->note("request refused while busy", ctx.peerKey);
    co_return busyResponse();
  }
  const Router* router = ctx.router;
  const int64_t queuedAt = trace::on() ? trace::nowMicros() : 0;
  int64_t startedAt = 0;
  HttpResponse res = co_await asio::co_spawn(
      *ctx.handlers,
      [router, &req, queuedAt, &startedAt]() -> asio::awaitable<HttpResponse> {
        if (queuedAt) startedAt = trace::nowMicros();
        co_return runRoute(*router, req);
      },
      asio::use_awaitable);
  if (queuedAt && traced) *traced = {startedAt - queuedAt, trace::nowMicros() - startedAt};
  if (ctx.queue) ctx.queue->leave();
  co_return res;
}

// Runs the route and writes its answer by the deadline. Answers whether the
// connection stays open, or nothing when the write failed.
template <class Stream>
asio::awaitable<std::optional<bool>> answer(Stream& stream, HttpRequest& req, unsigned version, bool keepAlive,
                                            std::chrono::steady_clock::time_point writeDeadline,
                                            const ConnContext& ctx) {
  const bool head = req.method == "HEAD";
  // Counted from the request until its answer is written (see HttpServer::shutdown).
  struct InFlight {
    std::atomic<int>* n;
    explicit InFlight(std::atomic<int>* c) : n(c) {
      if (n) n->fetch_add(1);
    }
    ~InFlight() { release(); }
    void release() {
      if (n) n->fetch_sub(1);
      n = nullptr;
    }
  } inFlight(ctx.inFlight);
  // Not idle until the answer is out: a newcomer to a full table takes the
  // place of idle connections only.
  struct Busy {
    ConnectionSlot* slot;
    explicit Busy(ConnectionSlot* s) : slot(s) {
      if (slot) slot->busy();
    }
    ~Busy() {
      if (slot) slot->idle();
    }
  } busy(ctx.slot.get());
  std::pair<int64_t, int64_t> traced{0, 0};
  HttpResponse res = co_await runRouteQueued(req, ctx, &traced);
  auto out = toBeastResponse(res, version, keepAlive, head);
  beast::get_lowest_layer(stream).expires_at(writeDeadline);
  const int64_t writeFrom = trace::on() ? trace::nowMicros() : 0;
  auto [wec, wn] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (writeFrom)
    trace::event("http", 0, traced.first, traced.second, trace::nowMicros() - writeFrom,
                 nullptr, req.target);
  inFlight.release();
  if (wec) co_return std::nullopt;
  if (res.afterWrite) res.afterWrite();
  co_return out.keep_alive();
}

// A request whose body is over the limit: its route answers from the header
// alone (the request flagged), then the connection closes. What the peer is
// still sending is read and dropped for a moment first, so the reply is not
// lost to a reset from closing on unread bytes.
template <class Stream>
asio::awaitable<void> answerOversizedRequest(Stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser, const ConnContext& ctx) {
  auto& lowest = beast::get_lowest_layer(stream);
  const auto writeDeadline = std::chrono::steady_clock::now() + ctx.timeouts.write;
  lowest.expires_never();
  auto& header = parser.get();
  const unsigned version = header.version();
  // Read from the field: the parser's own figure is only there once the
  // header is marked done, which a refused declared length never is.
  uint64_t declared = kOversizeDrainBytes;
  {
    const auto field = header[http::field::content_length];
    uint64_t n = 0;
    const auto [end, err] = std::from_chars(field.data(), field.data() + field.size(), n);
    if (!field.empty() && err == std::errc() && end == field.data() + field.size()) declared = n;
  }
  uint64_t unread = declared - std::min<uint64_t>(declared, header.body().size());
  header.body().clear();
  HttpRequest req = toHttpRequest(std::move(header), ctx);
  req.bodyTooLarge = true;
  if (!co_await answer(stream, req, version, false, writeDeadline, ctx)) co_return;
  unread = std::min<uint64_t>(unread, kOversizeDrainBytes);
  unread -= std::min<uint64_t>(unread, buffer.size());
  buffer.consume(buffer.size());
  lowest.expires_after(kOversizeDrainTime);
  while (unread > 0) {
    auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(64 * 1024), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    unread -= std::min<uint64_t>(unread, rn);
  }
  co_await shutdownStream(stream);
}

// Serves requests on an established stream until the peer leaves, a time-out
// passes or a reply asks to close. `buffer` may already hold bytes that were
// read ahead (the protocol detection of the scanner port).
template <class Stream>
asio::awaitable<void> serveHttpConnection(Stream& stream, beast::flat_buffer& buffer, ConnContext ctx) {
  auto& lowest = beast::get_lowest_layer(stream);
  ConnSocketScope named(ctx.socket, lowest.socket());
  bool first = true;
  for (;;) {
    if (!first && buffer.size() == 0) {
      lowest.expires_after(ctx.timeouts.idle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;
    lowest.expires_after(ctx.timeouts.read);
    http::request_parser<http::string_body> parser;
    parser.body_limit(ctx.bodyLimit);
    parser.header_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A declared length over the limit is found before the header is marked
    // done; the request line and fields are already in the message.
    if (ec == http::error::body_limit && ctx.routeAnswersOversize && !parser.get().target().empty()) {
      co_await answerOversizedRequest(stream, buffer, parser, ctx);
      co_return;
    }
    if (ec) {
      if (ec == http::error::body_limit) {
        auto out = plainErrorResponse(http::status::payload_too_large, "request body too large", 11);
        lowest.expires_after(ctx.timeouts.write);
        co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        auto out = plainErrorResponse(http::status::bad_request, "400 Bad Request", 11);
        lowest.expires_after(ctx.timeouts.write);
        co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
      }
      co_return;
    }
    const auto writeDeadline = std::chrono::steady_clock::now() + ctx.timeouts.write;
    lowest.expires_never();
    auto beastReq = parser.release();
    const unsigned version = beastReq.version();
    const bool keepAlive = beastReq.keep_alive();
    HttpRequest req = toHttpRequest(std::move(beastReq), ctx);
    const std::optional<bool> keptAlive = co_await answer(stream, req, version, keepAlive, writeDeadline, ctx);
    if (!keptAlive) co_return;
    if (!*keptAlive) {
      co_await shutdownStream(stream);
      co_return;
    }
  }
}

}  // namespace wm
