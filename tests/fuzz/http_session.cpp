// The one request loop of both servers, fed bytes in memory: the plain side of
// the scanner port (whose only answer is the redirect to HTTPS) and the loop
// the port runs once the TLS peek has taken a connection, with the phones'
// routes behind it. The bytes that the peek read ahead are in the buffer
// before the loop starts, as they are on the port.
//
// Input: one byte for the side, one for the size of the pieces the stream
// hands out (1 to 256 bytes, so requests arrive split anywhere), then what the
// peer sends. Beyond what the sanitizers catch: the loop ends once the peer has
// gone, and everything it wrote begins with a status line.
#include "net/http_session.h"

#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admission/scan.h"
#include "core/random.h"
#include "core/request.h"
#include "fuzz_support.h"
#include "memory_stream.h"
#include "net/dual_listener.h"
#include "scanners/approval.h"
#include "scanners/device_keys.h"
#include "scanners/registration.h"

namespace {

using namespace wm;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// Handlers run on a pool of their own, as on the servers. OpenSSL keeps its
// random generator per thread, made on first use and freed when the thread
// ends; made here, before the first input, it is not taken for a leak of one.
asio::thread_pool& handlerPool() {
  static asio::thread_pool* pool = [] {
    auto* p = new asio::thread_pool(1);
    asio::post(*p, asio::use_future([] { return randomHex(8); })).get();
    return p;
  }();
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::thread_pool& handlers = handlerPool();
  if (size < 2) return 0;
  const bool afterPeek = data[0] % 2 == 1;
  const size_t piece = size_t(data[1]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  fuzz::FuzzGate gate;
  GateState& st = gate.st();
  Router router;
  if (afterPeek) {
    router.handle("/api/heartbeat", heartbeatHandler(st));
    router.handle("/api/scanner/register", scannerRegisterHandler(st));
    router.handle("/api/scanner/claim_key", scannerClaimKeyHandler(st));
    router.handle("/api/scan", scanHandler(st));
    router.handle("/", [](HttpRequest&, HttpResponse& res) { writeJSON(res, 200, json::object{{"ok", true}}); });
  } else {
    router.handle("/", plainHTTPRedirectToHTTPS());
  }
  ConnContext ctx;
  ctx.router = &router;
  ctx.handlers = &handlers;
  ctx.remoteAddr = "192.168.1.50:51515";
  ctx.tls = afterPeek;

  asio::io_context io;
  fuzz::MemoryStream stream(io.get_executor(), input, piece);
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        // The peek: the first piece is read before the loop starts.
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (!ec && n > 0) {
          buffer.commit(n);
          co_await serveHttpConnection(stream, buffer, ctx);
        }
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  if (!finished) fail("the request loop did not end", std::string(input));
  const std::string& out = stream.written();
  if (!out.empty() && !out.starts_with("HTTP/1.")) fail("reply without a status line", out);
  return 0;
}
