/*
 * Provides the TLS certificate and key for the scanner port, and the local addresses printed in
 * the scanner links and named in the certificate. ensureCert keeps an existing cert.pem and
 * key.pem when they load and match. Otherwise it makes a self-signed RSA certificate valid for one
 * year and writes it. Because the protected store anchors key.pem, the key is written between
 * announcing its manifest and settling it, with a store save after each step. The certificate's
 * fingerprint is cached in the state, and that cache is cleared whenever a new certificate is
 * made.
 */
#include "net/certs.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <cstring>
#include <set>

#include "core/random.h"

#include "integrity/manifests.h"
#include "integrity/protected_store.h"
#include "storage/files.h"

namespace wm {

namespace {

// Lets unique_ptr release each OpenSSL handle with its own free function, so every early return
// below frees what was allocated so far.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports only the oldest queued OpenSSL error and then clears the rest, so a later call never
// picks up stale entries; with nothing queued it returns `what` unchanged.
std::string opensslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e ? what + ": " + buf : what;
}

bool parseIPv4(const std::string& s, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

bool isPrivate(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

// Global unicast, not link-local: drops 0.0.0.0, 169.254/16, multicast and broadcast.
bool isPublicUnicast(uint32_t a) {
  // Loopback is not tested here; both callers drop 127/8 before calling this.
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  if ((a >> 16) == ((169u << 8) | 254)) return false;
  if ((a >> 28) == 0xE) return false;  // 224.0.0.0/4 multicast
  return true;
}

// The bytes are copied out of the memory BIO before it is freed, because `data` points into the
// BIO.
std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is set as both issuer and subject, since it signs itself; X509_add_ext keeps its
// own copy, so the local extension is freed whether or not adding succeeded.
bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::vector<std::string> localIPsFrom(const std::optional<std::vector<platform::NetInterface>>& ifaces) {
  std::vector<std::string> out{"127.0.0.1"};
  if (!ifaces) return out;
  std::set<std::string> priv, pub;
  for (const auto& ni : *ifaces) {
    for (const auto& ip : ni.ipv4) {
      uint32_t a;
      if (!parseIPv4(ip, a)) continue;
      if ((a >> 24) == 127) continue;
      if (isPrivate(a)) {
        priv.insert(ip);
      } else if (isPublicUnicast(a)) {
        pub.insert(ip);
      }
    }
    // IPv4-mapped IPv6 interface addresses count as their IPv4 form.
    for (const auto& ip6 : ni.ipv6) {
      unsigned char b[16];
      if (inet_pton(AF_INET6, ip6.c_str(), b) != 1) continue;
      // IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the IPv4 address in
      // the last four bytes, which are turned back into text so they pass the same checks as plain
      // IPv4.
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, mapped, 12) != 0) continue;
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, b + 12, buf, sizeof buf);
      uint32_t a;
      if (!parseIPv4(buf, a) || (a >> 24) == 127) continue;
      if (isPrivate(a)) {
        priv.insert(buf);
      } else if (isPublicUnicast(a)) {
        pub.insert(buf);
      }
    }
  }
  // Public addresses are used only when no interface has a private one.
  const auto& chosen = priv.empty() ? pub : priv;
  out.insert(out.end(), chosen.begin(), chosen.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> discoverLocalIPs() {
  std::vector<platform::NetInterface> ifaces;
  // When interfaces cannot be listed, the result is loopback alone.
  if (!platform::listInterfaces(ifaces)) return localIPsFrom(std::nullopt);
  return localIPsFrom(ifaces);
}

// Succeeds only when both files parse and the key belongs to the certificate; the key's PEM text
// is wiped as soon as it has been parsed.
Error loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readFile(certFile);
  if (!certPem.ok()) return certPem.error();
  auto keyPem = readFile(keyFile);
  if (!keyPem.ok()) return keyPem.error();
  BioPtr cb(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error::invalid(opensslError("tls: failed to find any PEM data in certificate input"));
  BioPtr kb(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  secureZero(*keyPem);
  if (!key) return Error::invalid(opensslError("tls: failed to find any PEM data in key input"));
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return Error::invalid(opensslError("tls: private key does not match public key"));
  return Error::none();
}

Error ensureCert(GateState& st) {
  const std::string certFile = joinPath(st.appDir, "cert.pem");
  const std::string keyFile = joinPath(st.appDir, "key.pem");
  // A missing file, unreadable PEM or mismatched pair all lead to making a new pair, and both
  // files are replaced.
  if (loadKeyPair(certFile, keyFile).ok()) return Error::none();

  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Error::io(opensslError("generate rsa key"));
  BnPtr serial(BN_new());
  // 128 random bits serve as the serial number, so two generated certificates are unlikely to
  // share one.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return Error::io(opensslError("generate serial number"));

  X509Ptr cert(X509_new());
  // The value 2 denotes X.509 v3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Wickmere"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Wickmere Scanner"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);

  // notBefore is set an hour before now, so a client clock up to an hour behind still accepts the
  // certificate; timegm normalises a day that does not exist in the next year.
  const std::time_t now = static_cast<std::time_t>(st.now().sec);
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += 1;  // same date and time one calendar year later
  const std::time_t notAfter = timegm(&tm);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter))
    return Error::io(opensslError("set validity"));
  X509_set_pubkey(cert.get(), key.get());

  // Only entries that parse as IPv4 become IP names in the subject alternative name list.
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& ip : discoverLocalIPs()) {
    uint32_t a;
    if (parseIPv4(ip, a)) san += ",IP:" + ip;
  }
  if (!addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), NID_subject_alt_name, san.c_str()))
    return Error::io(opensslError("certificate extensions"));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Error::io(opensslError("sign certificate"));

  BioPtr kbio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error::io(opensslError("encode private key"));
  char* kdata = nullptr;
  long klen = BIO_get_mem_data(kbio.get(), &kdata);
  std::string keyPem(kdata, static_cast<size_t>(klen));

  // The certificate is written first; if writing the key fails later, the pair on disk no longer
  // matches, and the next start regenerates both.
  if (Error err = writeFileAtomic(certFile, pemOf(cert.get()), 0600)) {
    secureZero(keyPem);
    return err;
  }
  // The store may already anchor the key.pem this replaces: it learns the
  // new key's manifest before the rename, so a stop before the anchor is
  // saved finds an announced key, not a tampered one (see manifests.h).
  std::string manifest;
  // One more than the settled version of "key_pem", so the announcement is newer than what the
  // store already anchors.
  uint64_t version = 0;
  {
    MutexLock lock(st.stateMu);
    // Clearing the cache makes the next fingerprint request read the new cert.pem.
    st.certFingerprintCache.clear();
    std::string macKey = integrityMACKey(st);
    manifest = computeBytesHMAC(macKey, "key_pem", keyPem);
    secureZero(macKey);
    version = st.settledManifestVersions["key_pem"] + 1;
    // With an empty manifest nothing is announced or saved, but the key is still written below.
    if (!manifest.empty()) {
      announceFileManifestLocked(st, "key_pem", version, manifest);
      if (Error err = saveProtectedState(st)) {
        secureZero(keyPem);
        return err;
      }
    }
  }
  // The key is written without holding stateMu, and it is wiped whether or not the write
  // succeeded.
  Error err = writeFileAtomic(keyFile, keyPem, 0600);
  secureZero(keyPem);
  if (err) return err;
  MutexLock lock(st.stateMu);
  settleFileManifestLocked(st, "key_pem", version, manifest);
  // save=false, because the single save below also covers the settled manifest.
  recomputeManifestAnchorsLocked(st, /*save=*/false);
  // Settling changed the store (the anchor, the announcement gone) whether or
  // not the recomputation did. A failed save leaves the announcement on disk,
  // which the next start accepts.
  saveProtectedState(st).ignore();
  return Error::none();
}

// Only a successful result is cached, so a missing or unreadable cert.pem is retried on the next
// call. The result is 32 SHA-256 bytes over the first PEM block's DER, written as uppercase hex
// pairs joined by colons (95 characters).
std::string certFingerprintSHA256Locked(GateState& st) {
  if (!st.certFingerprintCache.empty()) return st.certFingerprintCache;
  auto pem = readFile(joinPath(st.appDir, "cert.pem"));
  if (!pem.ok()) return {};
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  char* pemName = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // PEM_read_bio allocates the name, header and DER buffers, which are freed below whether or not
  // the block is a certificate.
  if (PEM_read_bio(bio.get(), &pemName, &header, &der, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  const bool isCert = std::string(pemName) == "CERTIFICATE";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (isCert) SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(pemName);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!isCert) return {};
  std::string out;
  char hex[4];
  // hex holds two digits and the terminating NUL.
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    if (i) out += ':';
    out += hex;
  }
  st.certFingerprintCache = out;
  return out;
}

}  // namespace wm
