/*
 * Writes timestamped runtime log lines and rotates an earlier run's log. Logger builds and writes
 * each line under mu_, to the file first while it is under its cap, then to standard error when
 * enabled; openFile may be called again and resets the count. rotateRuntimeLog scrubs lines
 * holding a redaction word through a temporary file, renames the result to a time-stamped name,
 * then deletes all but the newest kRotatedLogsKept rotated files beside it.
 */
#include "core/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/random.h"

namespace wm {

namespace fs = std::filesystem;

namespace {

// Matched as substrings of the lower-cased line, so any casing of a word blanks the whole line.
const char* const kRedactionWords[] = {"set-cookie", "authorization", "app_secret", "x-admin-key", "paymob_secret"};

// Resumes partial writes at off and retries signal interruptions; any other error returns false.
bool writeAllChecked(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void writeAll(int fd, const std::string& s) { writeAllChecked(fd, s); }

// The local wall-clock time, rendered through the RFC 3339 formatter as if it were UTC.
std::string localWallClock(const Time& t) { return formatRFC3339(t.utc().addSeconds(t.offset)); }

// Keeps the date and time of "YYYY-MM-DDTHH:MM:SSZ" and turns the date's dashes into slashes:
// "YYYY/MM/DD HH:MM:SS".
std::string linePrefix(const Time& t) {
  const std::string iso = localWallClock(t);  // YYYY-MM-DDTHH:MM:SSZ
  std::string out = iso.substr(0, 10) + " " + iso.substr(11, 8);
  std::replace(out.begin(), out.begin() + 10, '-', '/');
  return out;
}

bool containsRedactionWord(const std::string& piece) {
  std::string lower = piece;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* w : kRedactionWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

Error Logger::openFile(const std::string& path) {
  // The open mode applies only on creation, so fchmod also forces 0600 on an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::io("open " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  fileBytes_ = 0;
  capReached_ = false;
  return Error::none();
}

void Logger::setFileCap(uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  fileCap_ = bytes;
}

void Logger::setStderr(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  stderr_ = on;
}

void Logger::setClock(Clock c) {
  std::lock_guard<std::mutex> g(mu_);
  clock_ = std::move(c);
}

void Logger::print(std::string_view msg) {
  // Holding mu_ for the whole line keeps lines from different threads from interleaving.
  std::lock_guard<std::mutex> g(mu_);
  std::string line = linePrefix(clock_()) + " ";
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  // The file first: whoever watches standard error then finds the line on disk too.
  if (fd_ >= 0 && !capReached_) {
    // Cap 0 means none. With cap 100 and 90 bytes written, a 20-byte line would reach 110: the
    // notice replaces it and later lines skip the file.
    if (fileCap_ != 0 && fileBytes_ + line.size() > fileCap_) {
      capReached_ = true;
      const std::string last = linePrefix(clock_()) + " runtime log reached its size cap of " +
                               std::to_string(fileCap_) + " bytes; later lines go to standard error only\n";
      writeAll(fd_, last);
    } else {
      writeAll(fd_, line);
      fileBytes_ += line.size();
    }
  }
  if (stderr_) writeAll(STDERR_FILENO, line);
}

void Logger::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // This call only measures and spends ap, so ap2 serves the second; size+1 covers the NUL
  // std::string keeps past its end. A negative count prints an empty message with its prefix.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  print(s);
}

// Splits at the last dot: "app.log" becomes "app.<stamp>.log" with stamp YYYYMMDD_HHMMSS; a
// dotless name gets no extension.
std::string rotatedLogName(const std::string& path, const Time& now) {
  fs::path p(path);
  std::string base = p.filename().string();
  std::string ext, stem = base;
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    ext = base.substr(dot);
    stem = base.substr(0, dot);
  }
  const std::string iso = localWallClock(now);
  std::string stamp = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "_" + iso.substr(11, 2) +
                      iso.substr(14, 2) + iso.substr(17, 2);
  // generic_string: the program's paths use '/' on every system.
  return (p.parent_path() / (stem + "." + stamp + ext)).generic_string();
}

void rotateRuntimeLog(const std::string& path, const Time& now) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A missing or empty file is left alone; file-system errors end the rotation silently.
  if (ec || !fs::exists(st)) return;
  auto size = fs::file_size(path, ec);
  if (ec || size == 0) return;
  fs::path p(path);
  std::string base = p.filename().string();
  std::string ext, stem = base;
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    ext = base.substr(dot);
    stem = base.substr(0, dot);
  }
  const std::string rotated = rotatedLogName(path, now);
  // Scrubbing before the rename keeps secret lines out of the kept copy; a failed scrub leaves the
  // file unchanged and rotation continues.
  scrubLogFile(path);
  fs::rename(path, rotated, ec);
  std::string dir = p.parent_path().string();
  // A bare file name has an empty parent, so "." is pruned; this runs even if the rename failed.
  pruneOldLogs(dir.empty() ? "." : dir, stem, ext, kRotatedLogsKept);
}

void scrubLogFile(const std::string& path) {
  // Line by line into a fresh file beside it, then over it: a log of any size
  // costs one line of memory, and a failure leaves the original as it was.
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string tmp = path + ".scrub-" + randomHex(8);
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse a file or follow a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string out;
  std::string piece;
  bool ok = true;
  while (std::getline(in, piece)) {
    out += containsRedactionWord(piece) ? std::string(kRedactedLine) : piece;
    // "a\nb" keeps b without a newline; "a\nb\n" keeps both.
    if (!in.eof()) out += '\n';  // the last line keeps its missing newline
    if (out.size() >= (64u << 10)) {
      ok = ok && writeAllChecked(fd, out);
      out.clear();
    }
  }
  ok = ok && !in.bad() && writeAllChecked(fd, out);
  ok = ::close(fd) == 0 && ok;
  // Only a complete copy replaces the log; otherwise the temporary file goes and the original
  // stays.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void pruneOldLogs(const std::string& dir, const std::string& stem, const std::string& ext, size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  struct Entry {
    std::string name;
    fs::file_time_type mod;
  };
  std::vector<Entry> candidates;
  const std::string prefix = stem + ".";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    // The live "app.log" (7 bytes, fewer than "app." plus ".log") is never a candidate.
    if (name.size() < prefix.size() + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    auto mod = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    candidates.push_back({name, mod});
  }
  if (candidates.size() <= keep) return;
  // Newest modification time first; entries past keep are removed, errors ignored.
  std::sort(candidates.begin(), candidates.end(), [](const Entry& a, const Entry& b) { return a.mod > b.mod; });
  for (size_t i = keep; i < candidates.size(); ++i) fs::remove(fs::path(dir) / candidates[i].name, ec);
}

}  // namespace wm
