// The scanner port: one TCP port that speaks HTTPS and plain HTTP. The first
// byte of each connection decides: a TLS handshake (0x16) gets the scanner
// routes over TLS; anything else gets a plain server whose only answer is a
// redirect to the HTTPS form of the same address. Scanner traffic is never
// served in plain text.
#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/http_types.h"
#include "net/http_server.h"

namespace wm {

class Logger;

inline constexpr std::chrono::seconds kFirstByteTimeout{10};

Handler plainHTTPRedirectToHTTPS();

inline constexpr int kScannerHandlerThreads = 64;

// The scanner port faces everyone on the venue's Wi-Fi. A phone's browser
// keeps a handful of connections; a door of fifty phones a few hundred.
inline constexpr ServerLimits kScannerLimits{
    .connections = 8192,  // and never more than the open-file limit leaves beside the rest
    .connectionsPerPeer = 48,
    .handshakesPerPeer = 8,
    .bodyBytes = (1u << 20) + 1,  // the routes refuse anything over 1 MiB themselves
    .routeAnswersOversize = true,
    .queuedRequests = 512,
    // A phone beats every 2 s; ten a second from one address leaves room for
    // twenty phones behind it. Over that, each beat waits 50 ms for its 429,
    // so a flood slows itself down instead of the door.
    .pacedPath = "/api/heartbeat",
    .pacedPerSecond = 10,
    .pacedBurst = 20,
    .pacedHold = std::chrono::milliseconds(50),
};
// Phones beat every 2 s; a connection quiet for longer than this is not a phone's.
inline constexpr std::chrono::seconds kScannerIdleTimeout{15};

// TLS 1.2 suites offered to phones: forward secrecy and authenticated encryption only.
inline constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

class DualProtocolListener {
 public:
  DualProtocolListener(const Router& scannerRoutes, ServerTimeouts timeouts, Logger* log);
  ~DualProtocolListener();

  // Loads the key pair, then listens on "host:port" (":8091" = every interface).
  Error listen(const std::string& address, const std::string& certFile, const std::string& keyFile);
  uint16_t port() const;
  void start();
  void stop();
  void stopAccepting();
  void shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  boost::asio::awaitable<void> dispatch(boost::asio::ip::tcp::socket sock, ConnContext ctx);

  boost::asio::ssl::context tls_;
  Router plainRoutes_;
  Logger* log_;
  SlotTable handshakes_{0, kScannerLimits.handshakesPerPeer};
  std::unique_ptr<HttpServer> server_;
};

// What a listener that could not start returns, in the log.
void logDualProtocolError(Logger& log, const Error& err);

}  // namespace wm
