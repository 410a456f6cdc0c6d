// The runtime log: one line per message, "YYYY/MM/DD HH:MM:SS message", to
// standard error and, once opened, to wickmere.log in the app directory. The
// previous run's log is kept under a time-stamped name after every line that
// could carry a secret has been blanked, and only the five newest are kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timeutil.h"

namespace wm {

// Whatever a hostile network makes the device log, the file stays below this.
inline constexpr uint64_t kRuntimeLogCapBytes = 64u << 20;

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Creates or truncates the file (0600); from then on lines go to both destinations.
  Error openFile(const std::string& path);
  // Standard error can be silenced for tests that run many devices in one process.
  void setStderr(bool on);
  void setClock(Clock c);
  // The file stops growing at this size (one last line says so); standard
  // error still gets every line. 0: no cap.
  void setFileCap(uint64_t bytes);

  void print(std::string_view msg);
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex mu_;
  int fd_ = -1;
  uint64_t fileBytes_ = 0;
  uint64_t fileCap_ = kRuntimeLogCapBytes;
  bool capReached_ = false;
  bool stderr_ = true;
  Clock clock_ = systemNow;
};

// "wickmere.log" -> "wickmere.20261215_183000.log" for the given time.
std::string rotatedLogName(const std::string& path, const Time& now);
void rotateRuntimeLog(const std::string& path, const Time& now);
void scrubLogFile(const std::string& path);
void pruneOldLogs(const std::string& dir, const std::string& stem, const std::string& ext, size_t keep);

inline constexpr size_t kRotatedLogsKept = 5;
inline constexpr const char* kRedactedLine = "<secret line redacted by log rotation>";

}  // namespace wm
