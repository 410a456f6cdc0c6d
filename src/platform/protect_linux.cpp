// Linux realisation of the data protection: AES-256-GCM under a per-user key
// file. The key file is made once, race-free: two processes starting at the
// same moment each write a complete temporary file and link it into place
// without replacing, and both then read whichever key won, so no blob is ever
// made with a key that is later lost. An existing key file is never replaced,
// even a damaged one: replacing it would make every existing blob unreadable.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/random.h"
#include "platform/protect.h"

namespace wm::platform {

namespace {

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

std::mutex gKeyDirMu;
std::string gKeyDirForTesting;

// Holds the key only as long as one operation needs it.
struct KeyBuf {
  unsigned char bytes[kKeyLen] = {};
  ~KeyBuf() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

Error sysError(const std::string& op, const std::string& path) {
  const int e = errno;
  std::string msg = op + " " + path + ": " + std::strerror(e);
  return e == ENOENT ? Error::notFound(msg) : Error::io(msg);
}

Error sslError(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return Error::io(std::string(what) + ": " + buf);
}

Result<std::string> keyDir() {
  {
    std::lock_guard<std::mutex> g(gKeyDirMu);
    if (!gKeyDirForTesting.empty()) return gKeyDirForTesting;
  }
  // The password database, not $HOME: the key belongs to the account the
  // process runs as, whatever environment it was started with.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  const uid_t uid = ::getuid();
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return Error::io("find home directory of user " + std::to_string(uid));
  std::string home = found->pw_dir;
  if (home.back() != '/') home += '/';
  return home + ".local/share/wickmere";
}

// Creates missing directories along the path (0700), and makes the last one 0700.
Error makeKeyDir(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return sysError("create directory", part);
  }
  struct stat sb;
  if (::stat(dir.c_str(), &sb) != 0) return sysError("stat", dir);
  if (!S_ISDIR(sb.st_mode)) return Error::io("protection key directory " + dir + " is not a directory");
  if ((sb.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return sysError("chmod", dir);
  return Error::none();
}

Error readKey(const std::string& path, KeyBuf& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open protection key", path);
  struct stat sb;
  if (::fstat(fd, &sb) != 0) {
    Error err = sysError("stat protection key", path);
    ::close(fd);
    return err;
  }
  if (!S_ISREG(sb.st_mode) || sb.st_size != static_cast<off_t>(kKeyLen)) {
    ::close(fd);
    return Error::corruption("protection key " + path + " is damaged: want a file of " + std::to_string(kKeyLen) +
                             " bytes");
  }
  size_t off = 0;
  while (off < kKeyLen) {
    ssize_t n = ::read(fd, key.bytes + off, kKeyLen - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = n < 0 ? sysError("read protection key", path)
                        : Error::corruption("protection key " + path + " is damaged: short read");
      ::close(fd);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return Error::none();
}

// Publishes a fresh key unless another process got there first; either way the
// key file exists afterwards and nobody's key was overwritten.
Error createKey(const std::string& dir, const std::string& path) {
  if (Error err = makeKeyDir(dir)) return err;
  const std::string tmp = dir + "/." + kProtectKeyFile + "." + std::to_string(::getpid()) + "." + randomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create protection key", tmp);
  Error err;
  {
    KeyBuf fresh;
    randomBytes(fresh.bytes, kKeyLen);
    size_t off = 0;
    if (::fchmod(fd, 0600) != 0) err = sysError("chmod", tmp);
    while (!err && off < kKeyLen) {
      ssize_t n = ::write(fd, fresh.bytes + off, kKeyLen - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        err = sysError("write protection key", tmp);
      else
        off += static_cast<size_t>(n);
    }
  }
  if (!err && ::fsync(fd) != 0) err = sysError("sync protection key", tmp);
  if (::close(fd) != 0 && !err) err = sysError("close protection key", tmp);
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    if (e == EPERM || e == EOPNOTSUPP || e == ENOSYS) {
      // File systems without hard links: a rename that refuses to replace.
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST)
        err = sysError("install protection key", path);
    } else if (e != EEXIST) {  // EEXIST: another process won, its key is read below
      errno = e;
      err = sysError("install protection key", path);
    }
  }
  ::unlink(tmp.c_str());
  if (err) return err;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error::none();
}

Error loadKey(KeyBuf& key, bool createMissing) {
  auto dir = keyDir();
  if (!dir.ok()) return dir.error();
  const std::string path = *dir + "/" + kProtectKeyFile;
  Error err = readKey(path, key);
  if (!err || !err.isNotFound() || !createMissing) return err;
  if (Error cerr = createKey(*dir, path)) return cerr;
  return readKey(path, key);  // ours, or the one another process installed first
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* aad() { return reinterpret_cast<const unsigned char*>(kProtectDescription); }
int aadLen() { return static_cast<int>(std::strlen(kProtectDescription)); }

}  // namespace

void setProtectKeyDirForTesting(std::string dir) {
  std::lock_guard<std::mutex> g(gKeyDirMu);
  gKeyDirForTesting = std::move(dir);
}

std::string protectKeyDirForTesting() {
  std::lock_guard<std::mutex> g(gKeyDirMu);
  return gKeyDirForTesting;
}

Result<std::string> protectBytes(std::string_view plain) {
  if (plain.empty()) return std::string();
  if (plain.size() > static_cast<size_t>(INT_MAX) - kTagLen) return Error::invalid("data too large to protect");
  KeyBuf key;
  if (Error err = loadKey(key, true)) return err;

  std::string blob(1 + kNonceLen + plain.size() + kTagLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  unsigned char* nonce = out + 1;
  unsigned char* ct = nonce + kNonceLen;
  unsigned char* tag = ct + plain.size();
  randomBytes(nonce, kNonceLen);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad(), aadLen()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag) != 1) {
    return sslError("encrypt");
  }
  return blob;
}

Result<std::string> unprotectBytes(std::string_view blob) {
  if (blob.empty()) return std::string();
  if (blob.size() < 1 + kNonceLen + kTagLen)
    return Error::corruption("protected data is truncated (" + std::to_string(blob.size()) + " bytes)");
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  if (in[0] != kBlobVersion)
    return Error::corruption("protected data has unknown version " + std::to_string(static_cast<int>(in[0])));
  if (blob.size() > static_cast<size_t>(INT_MAX)) return Error::invalid("protected data too large");
  const unsigned char* nonce = in + 1;
  const unsigned char* ct = nonce + kNonceLen;
  const size_t ctLen = blob.size() - 1 - kNonceLen - kTagLen;
  const unsigned char* tag = ct + ctLen;

  KeyBuf key;
  if (Error err = loadKey(key, false)) return err;

  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad(), aadLen()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<unsigned char*>(tag)) != 1) {
    secureZero(plain);
    return sslError("decrypt");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    // Nothing of an unauthenticated plaintext may leave this function.
    secureZero(plain);
    ERR_clear_error();
    return Error::corruption("protected data failed authentication: altered, or protected for another user");
  }
  return plain;
}

}  // namespace wm::platform
