// The scanner port's front: which LAN addresses are shown, the self-signed
// certificate, and the one port that speaks TLS and plain HTTP.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <thread>

#include "core/request.h"
#include "net/certs.h"
#include "net/dual_listener.h"
#include "test_support.h"

namespace wm {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

platform::NetInterface iface(std::vector<std::string> v4, std::vector<std::string> v6 = {}) {
  platform::NetInterface ni;
  ni.name = "eth";
  ni.up = true;
  ni.ipv4 = std::move(v4);
  ni.ipv6 = std::move(v6);
  return ni;
}

TEST(LocalIPs, ChoosesPrivateOverPublicAndSortsAsText) {
  struct Case {
    const char* name;
    std::optional<std::vector<platform::NetInterface>> ifaces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"wifi, vpn and an unconfigured adapter",
       std::vector{iface({"127.0.0.1"}), iface({"192.168.1.20"}), iface({"10.0.0.5"}), iface({"169.254.3.3"})},
       {"10.0.0.5", "127.0.0.1", "192.168.1.20"}},
      {"public only", std::vector{iface({"127.0.0.1"}), iface({"203.0.113.7"})}, {"127.0.0.1", "203.0.113.7"}},
      {"public beside private", std::vector{iface({"203.0.113.7"}), iface({"192.168.1.20"})},
       {"127.0.0.1", "192.168.1.20"}},
      {"ipv6 only", std::vector{iface({}, {"fe80::1", "2001:db8::5"})}, {"127.0.0.1"}},
      {"ipv4-mapped ipv6 counts as ipv4", std::vector{iface({}, {"::ffff:172.16.4.2"})}, {"127.0.0.1", "172.16.4.2"}},
      {"172.32 is not private", std::vector{iface({"172.32.0.1", "172.31.255.1"})}, {"127.0.0.1", "172.31.255.1"}},
      {"duplicates collapse", std::vector{iface({"10.1.1.1"}), iface({"10.1.1.1"})}, {"10.1.1.1", "127.0.0.1"}},
      {"multicast and zero dropped", std::vector{iface({"224.0.0.1", "0.0.0.0", "255.255.255.255"})}, {"127.0.0.1"}},
      {"interfaces unreadable", std::nullopt, {"127.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(localIPsFrom(c.ifaces), c.want) << c.name;
}

std::string derFingerprint(const std::string& pemText) {
  BIO* bio = BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  X509_free(cert);
  std::string out;
  char hex[4];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    out += (i ? ":" : "") + std::string(hex);
  }
  return out;
}

std::string fingerprint(test::TestGate& g) {
  MutexLock lock(g.st.stateMu);
  return certFingerprintSHA256Locked(g.st);
}

TEST(Certificate, MadeOnceKeptWhileLoadableRemadeWhenKeyIsGone) {
  test::TestGate g;
  g.setNow(systemNow());
  ASSERT_TRUE(ensureCert(g.st).ok());
  const std::string cert1 = test::readText(g.file("cert.pem"));
  EXPECT_EQ(test::fileMode(g.file("cert.pem")), 0600u);
  EXPECT_EQ(test::fileMode(g.file("key.pem")), 0600u);
  EXPECT_NE(test::readText(g.file("key.pem")).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);

  BIO* bio = BIO_new_mem_buf(cert1.data(), static_cast<int>(cert1.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ca(x), 0);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Wickmere Scanner");
  X509_free(x);

  const std::string fp1 = fingerprint(g);
  EXPECT_EQ(fp1.size(), 95u);
  EXPECT_EQ(fp1, derFingerprint(cert1));

  ASSERT_TRUE(ensureCert(g.st).ok());
  EXPECT_EQ(test::readText(g.file("cert.pem")), cert1) << "a loadable pair is kept";

  std::filesystem::remove(g.file("key.pem"));
  ASSERT_TRUE(ensureCert(g.st).ok());
  EXPECT_NE(test::readText(g.file("cert.pem")), cert1);
  EXPECT_NE(fingerprint(g), fp1) << "a new certificate empties the cache";
}

TEST(Certificate, FingerprintEmptyWithoutCertificate) {
  test::TestGate g;
  EXPECT_EQ(fingerprint(g), "");
  test::writeText(g.file("cert.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  EXPECT_EQ(fingerprint(g), "");
}

// A listener on an ephemeral loopback port with a fresh certificate.
class DualPort : public ::testing::Test {
 protected:
  void SetUp() override {
    g.setNow(systemNow());
    ASSERT_TRUE(ensureCert(g.st).ok());
    routes.handle("/", [](HttpRequest&, HttpResponse& res) { redirect(res, "/scanner"); });
    routes.handle("/api/ping", [](HttpRequest& req, HttpResponse& res) {
      writeJSON(res, 200, json::object{{"ok", true}, {"tls", req.tls}});
    });
    ServerTimeouts t;
    t.idle = std::chrono::milliseconds(1500);
    listener = std::make_unique<DualProtocolListener>(routes, t, nullptr);
    ASSERT_TRUE(listener->listen("127.0.0.1:0", g.file("cert.pem"), g.file("key.pem")).ok());
    listener->start();
  }
  void TearDown() override {
    listener->stop();
    listener.reset();
  }

  std::string plainExchange(const std::string& request) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), listener->port()});
    asio::write(s, asio::buffer(request));
    return readAll(s);
  }

  template <class S>
  static std::string readAll(S& s) {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  test::TestGate g;
  Router routes;
  std::unique_ptr<DualProtocolListener> listener;
};

TEST_F(DualPort, PlainHTTPIsRedirectedOrRefused) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"GET /scanner?x=1 HTTP/1.1\r\nHost: 192.168.1.20:8091\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 302 Found",
       {"Location: https://192.168.1.20:8091/scanner?x=1\r\n", "Cache-Control: no-store\r\n",
        "\r\n\r\nRedirecting to https://192.168.1.20:8091/scanner?x=1\n"},
       {}},
      {"HEAD /scanner HTTP/1.1\r\nHost:   10.0.0.5:8091  \r\nConnection: close\r\n\r\n",
       "HTTP/1.1 302 Found",
       {"Location: https://10.0.0.5:8091/scanner\r\n", "Cache-Control: no-store\r\n"},
       {"Redirecting"}},
      {"POST /api/scan HTTP/1.1\r\nHost: 192.168.1.20:8091\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request",
       {"X-Content-Type-Options: nosniff\r\n", "\r\n\r\nHTTPS required for scanner endpoints.\n"},
       {"Location:"}},
      {"GET /scanner HTTP/1.1\r\nHost:  \r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {"HTTPS required for scanner endpoints.\n"},
       {"Location:"}},
  };
  for (const auto& c : cases) {
    const std::string reply = plainExchange(c.request);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.statusLine) << c.request;
    for (const auto& s : c.contains) EXPECT_NE(reply.find(s), std::string::npos) << s << "\n" << reply;
    for (const auto& s : c.absent) EXPECT_EQ(reply.find(s), std::string::npos) << s << "\n" << reply;
  }
}

TEST_F(DualPort, PlainKeepAliveServesEveryRequestWithTheRedirect) {
  const std::string one = "GET /a HTTP/1.1\r\nHost: h:8091\r\n\r\n";
  const std::string reply = plainExchange(one + one + "GET /b HTTP/1.1\r\nHost: h:8091\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  for (size_t p = reply.find("HTTP/1.1 302"); p != std::string::npos; p = reply.find("HTTP/1.1 302", p + 1)) ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_NE(reply.find("Location: https://h:8091/b"), std::string::npos);
}

struct TlsResult {
  bool handshake = false;
  std::string reply;
  std::string peerFingerprint;
};

TlsResult tlsExchange(uint16_t port, int minVersion, int maxVersion, const std::string& request,
                      const char* tls12Ciphers = nullptr) {
  TlsResult r;
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), minVersion);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
  SSL_CTX_set_security_level(ctx.native_handle(), 0);  // let the client offer old versions at all
  if (tls12Ciphers) SSL_CTX_set_cipher_list(ctx.native_handle(), tls12Ciphers);
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> s(ioc, ctx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  if (ec) return r;
  r.handshake = true;
  X509* peer = SSL_get1_peer_certificate(s.native_handle());
  unsigned char* der = nullptr;
  int len = i2d_X509(peer, &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  X509_free(peer);
  char hex[4];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    r.peerFingerprint += (i ? ":" : "") + std::string(hex);
  }
  asio::write(s, asio::buffer(request), ec);
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    r.reply.append(buf, n);
  }
  return r;
}

TEST_F(DualPort, TlsOneTwoAndOneThreeServeTheRoutesOldVersionsFail) {
  const std::string fp = fingerprint(g);
  const std::string twoRequests =
      "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\nGET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsResult r = tlsExchange(listener->port(), v, v, twoRequests);
    ASSERT_TRUE(r.handshake) << v;
    EXPECT_EQ(r.peerFingerprint, fp);
    size_t count = 0;
    for (size_t p = r.reply.find("{\"ok\":true,\"tls\":true}"); p != std::string::npos;
         p = r.reply.find("{\"ok\":true,\"tls\":true}", p + 1))
      ++count;
    EXPECT_EQ(count, 2u) << "both kept-alive requests reach the scanner routes over TLS";
  }
  EXPECT_FALSE(tlsExchange(listener->port(), TLS1_1_VERSION, TLS1_1_VERSION, "").handshake);
}

TEST_F(DualPort, TlsOneTwoOffersOnlyForwardSecretAeadSuites) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", false},  // CBC
      {"AES128-GCM-SHA256:AES256-GCM-SHA384", false},                                   // no forward secrecy
      {"AES128-SHA:DES-CBC3-SHA", false},
  };
  for (const auto& [ciphers, accepted] : cases)
    EXPECT_EQ(tlsExchange(listener->port(), TLS1_2_VERSION, TLS1_2_VERSION, "", ciphers).handshake, accepted) << ciphers;
}

TEST(DualPortStart, RefusesToListenWithoutAMatchingKeyPair) {
  test::TestGate a, b;
  a.setNow(systemNow());
  b.setNow(systemNow());
  ASSERT_TRUE(ensureCert(a.st).ok());
  ASSERT_TRUE(ensureCert(b.st).ok());
  Router routes;
  DualProtocolListener missing(routes, ServerTimeouts{}, nullptr);
  EXPECT_FALSE(missing.listen("127.0.0.1:0", a.file("nope.pem"), a.file("key.pem")).ok());
  DualProtocolListener mismatched(routes, ServerTimeouts{}, nullptr);
  Error err = mismatched.listen("127.0.0.1:0", a.file("cert.pem"), b.file("key.pem"));
  EXPECT_NE(err.message().find("private key does not match"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace wm
