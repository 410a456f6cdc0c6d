// The runtime log: one line per message, "YYYY/MM/DD HH:MM:SS message", to
// standard error and, once opened, to wickmere.log in the app directory. The
// previous run's log is kept under a time-stamped name after every line that
// could carry a secret has been blanked, and only the five newest are kept.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timeutil.h"

namespace wm {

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

  void print(std::string_view msg);
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex mu_;
  int fd_ = -1;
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
