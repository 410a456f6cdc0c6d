#include "net/dual_listener.h"

#include <openssl/ssl.h>

#include "core/runtime_log.h"
#include "core/text.h"
#include "net/certs.h"
#include "net/http_session.h"
#include "platform/platform.h"

namespace wm {

namespace ssl = asio::ssl;
using asio::ip::tcp;

Handler plainHTTPRedirectToHTTPS() {
  return [](HttpRequest& req, HttpResponse& res) {
    const std::string host = trimSpace(req.host);
    if ((req.method == "GET" || req.method == "HEAD") && !host.empty()) {
      std::string uri = req.target;
      if (uri.empty() || uri.front() != '/') uri = "/" + (req.query.empty() ? "" : "?" + req.query);
      const std::string target = "https://" + host + uri;
      res.status = 302;
      res.setHeader("Location", target);
      res.setHeader("Cache-Control", "no-store");
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "Redirecting to " + target + "\n";
      return;
    }
    res.status = 400;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = "HTTPS required for scanner endpoints.\n";
  };
}

DualProtocolListener::DualProtocolListener(const Router& scannerRoutes, ServerTimeouts timeouts, Logger* log)
    : tls_(ssl::context::tls_server), log_(log) {
  plainRoutes_.handle("/", plainHTTPRedirectToHTTPS());
  // A scan's handler waits for the group commit of its batch, so the pool must
  // hold every phone of a busy door at once for the batch to take them all.
  timeouts.idle = std::min<std::chrono::milliseconds>(timeouts.idle, kScannerIdleTimeout);
  // Peers may hold at most half the descriptors the process can have: the
  // database, the state files and the console keep the rest.
  ServerLimits limits = kScannerLimits;
  const uint64_t files = platform::raiseOpenFileLimit();
  if (files > 0) limits.connections = std::min<size_t>(limits.connections, std::max<uint64_t>(files / 2, 16));
  server_ = std::make_unique<HttpServer>(
      scannerRoutes, timeouts, log, 2, kScannerHandlerThreads,
      [this](tcp::socket s, ConnContext c) { return dispatch(std::move(s), c); }, limits);
}

DualProtocolListener::~DualProtocolListener() { server_.reset(); }

Error DualProtocolListener::listen(const std::string& address, const std::string& certFile,
                                   const std::string& keyFile) {
  if (Error err = loadKeyPair(certFile, keyFile)) return err;
  boost::system::error_code ec;
  tls_.use_certificate_chain_file(certFile, ec);
  if (!ec) tls_.use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return Error::invalid("tls: " + ec.message());
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
  tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  // A client may not renegotiate (a cheap way to make the server do handshake
  // work over and over), and TLS 1.2 offers only forward-secret AEAD suites;
  // TLS 1.3's suites are all AEAD already.
  SSL_CTX_set_options(tls_.native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(tls_.native_handle(), kTLS12Ciphers) != 1) return Error::invalid("tls: no usable cipher");

  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const int port = std::atoi(address.substr(colon == std::string::npos ? 0 : colon + 1).c_str());
  return server_->listen(host, static_cast<uint16_t>(port));
}

uint16_t DualProtocolListener::port() const { return server_->port(); }
void DualProtocolListener::start() { server_->start(); }
void DualProtocolListener::stop() { server_->stop(); }
void DualProtocolListener::stopAccepting() { server_->stopAccepting(); }
void DualProtocolListener::shutdown(std::chrono::steady_clock::time_point deadline) { server_->shutdown(deadline); }

asio::awaitable<void> DualProtocolListener::dispatch(tcp::socket sock, ConnContext ctx) {
  beast::tcp_stream stream(std::move(sock));
  ConnSocketScope named(ctx.socket, stream.socket());
  beast::flat_buffer buffer;
  // The peeked bytes stay in the buffer for whoever reads next.
  stream.expires_after(kFirstByteTimeout);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  if (ec || n == 0) co_return;  // silent or gone: close without a word
  buffer.commit(n);
  const auto first = static_cast<const unsigned char*>(buffer.data().data())[0];
  if (first != 0x16) {
    ctx.router = &plainRoutes_;
    co_await serveHttpConnection(stream, buffer, ctx);
    co_return;
  }
  // Each handshake costs the server a signature; one peer gets only a few at a time.
  auto handshakeSlot = handshakes_.tryTake(ctx.peerKey);
  if (!handshakeSlot) {
    if (ctx.events) ctx.events->note("TLS handshake refused at the limit", ctx.peerKey);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(stream), tls_);
  ConnSocketScope namedTLS(ctx.socket, beast::get_lowest_layer(tlsStream).socket());
  beast::get_lowest_layer(tlsStream).expires_after(
      std::min({ctx.timeouts.read, ctx.timeouts.write, ctx.timeouts.idle,
                std::chrono::duration_cast<std::chrono::milliseconds>(kFirstByteTimeout)}));
  auto [hec, used] =
      co_await tlsStream.async_handshake(ssl::stream_base::server, buffer.data(), asio::as_tuple(asio::use_awaitable));
  handshakeSlot.reset();
  if (hec) {
    if (ctx.events) ctx.events->note("TLS handshake error", ctx.peerKey, hec.message());
    co_return;
  }
  buffer.consume(used);
  ctx.tls = true;
  co_await serveHttpConnection(tlsStream, buffer, ctx);
}

void logDualProtocolError(Logger& log, const Error& err) {
  if (err.ok()) return;
  log.printf("scanner listener stopped: %s", err.message().c_str());
}

}  // namespace wm
