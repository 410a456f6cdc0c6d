#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/random.h"
#include "platform/platform.h"

namespace wm {

namespace {

// The slice of a large file started on its way to disk at a time.
constexpr size_t kPacedWriteSlice = size_t{1} << 20;

std::mutex gFaultMu;
std::string gFault;
std::function<bool(WriteStep, const std::string&)> gStepHook;

// A temporary file's name: the final name, this, and kTempSuffixHex hex digits.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixHex = 16;

bool stepPasses(WriteStep step, const std::string& path) {
  std::function<bool(WriteStep, const std::string&)> hook;
  {
    std::lock_guard<std::mutex> g(gFaultMu);
    hook = gStepHook;
  }
  return !hook || hook(step, path);
}

Error sysError(const std::string& op, const std::string& path) {
  const int e = errno;
  std::string msg = op + " " + path + ": " + std::strerror(e);
  if (e == ENOENT) return Error::notFound(msg);
  return Error::io(msg);
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void flushFileInSlices(int fd) {
  // Tens of megabytes of scattered pages flushed in one go hold every commit's
  // fsync behind them for as long (20-30 ms stalls every second or two at a
  // full door); a slice at a time, a commit waits for one slice at most.
  struct stat sb {};
  if (::fstat(fd, &sb) == 0)
    for (off_t off = 0; off < sb.st_size; off += static_cast<off_t>(kPacedWriteSlice))
      ::sync_file_range(fd, off, static_cast<off_t>(kPacedWriteSlice),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

bool syncFileInSlices(int fd) {
  flushFileInSlices(fd);
  // What makes it durable (the slices are best effort and leave the metadata).
  return ::fdatasync(fd) == 0;
}

void setWriteFaultForTesting(std::string message) {
  std::lock_guard<std::mutex> g(gFaultMu);
  gFault = std::move(message);
}

void setWriteStepHookForTesting(std::function<bool(WriteStep, const std::string& path)> hook) {
  std::lock_guard<std::mutex> g(gFaultMu);
  gStepHook = std::move(hook);
}

bool isAtomicWriteLeftover(std::string_view name) {
  const size_t at = name.rfind(kTempInfix);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view tail = name.substr(at + kTempInfix.size());
  return tail.size() == kTempSuffixHex &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void removeAtomicWriteLeftovers(const std::string& dir) {
  // Each is a whole copy of a state file, the queue's tens of megabytes
  // among them: a device stopped often would fill its disk with them.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    if (!it->is_regular_file(typeErr) || !isAtomicWriteLeftover(it->path().filename().string())) continue;
    std::filesystem::remove(it->path(), typeErr);
  }
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  {
    std::lock_guard<std::mutex> g(gFaultMu);
    if (!gFault.empty()) return Error::io(gFault);
  }
  // A fresh name each time, created only if absent and never through a link:
  // a planted file or symbolic link in the directory cannot redirect the write.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    tmp = path + std::string(kTempInfix) + randomHex(kTempSuffixHex / 2);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return sysError("open", tmp);
  // The process umask may have taken bits away; the file gets exactly `mode`.
  if (::fchmod(fd, mode) != 0) {
    Error err = sysError("chmod", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  // A large file (the sync queue holds the whole roster, tens of megabytes at
  // a large event) goes to disk a slice at a time while it is written: one
  // fsync of all of it at the end would put tens of megabytes into the
  // filesystem's journal at once, and every commit of the door's database
  // waits behind that journal (a stall of 50 ms and more on a laptop disk).
  const bool paced = bytes.size() > kPacedWriteSlice * 4;
  size_t off = 0, started = 0, waited = 0;
  while (off < bytes.size()) {
    const size_t want = paced ? std::min(kPacedWriteSlice, bytes.size() - off) : bytes.size() - off;
    ssize_t n = ::write(fd, bytes.data() + off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = sysError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    off += static_cast<size_t>(n);
    if (paced && off - started >= kPacedWriteSlice) {
      // Start this slice on its way and wait for the one before; best effort,
      // the fsync below is what makes the file durable.
      ::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(off - started), SYNC_FILE_RANGE_WRITE);
      if (started > waited)
        ::sync_file_range(fd, static_cast<off_t>(waited), static_cast<off_t>(started - waited),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      waited = started;
      started = off;
    }
  }
  if (::fsync(fd) != 0) {
    Error err = sysError("sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    Error err = sysError("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  stepPasses(WriteStep::tempSynced, path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = sysError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself is only durable once the directory entry is on disk.
  // Until then a power cut may still bring the old file back, so a directory
  // that cannot be synced fails the write: a caller that went on as if the
  // new file were kept could anchor or report what the disk then forgets.
  const std::string dir = dirOf(path);
  if (!stepPasses(WriteStep::renamed, path)) return Error::io("sync directory " + dir + ": injected failure");
  const char* what = "";
  if (platform::syncDirectory(dir, &what) != 0) return sysError(what, dir);
  stepPasses(WriteStep::durable, path);
  return Error::none();
}

Error writeJSONFile(const std::string& path, const json::value& v) {
  return writeFileAtomic(path, encodeJSONIndent(v), 0600);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = sysError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace wm
