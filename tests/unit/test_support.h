// Small fixtures shared by the unit tests: a temporary directory that removes
// itself, a gate state living in such a directory with a clock the test sets,
// and plain file helpers for arranging and inspecting what the code wrote.
// Every test gets its own directory, so tests can run side by side.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/state.h"
#include "core/timeutil.h"
#include "platform/protect.h"

namespace wm::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wm-unit-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Permission bits only (0600 and the like); 0 when the file cannot be examined.
inline unsigned fileMode(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

// One protection key directory per test process, standing for the one user
// of the machine, so no test touches the real user's key.
inline const TempDir& processKeyDir() {
  static const TempDir dir;
  return dir;
}

// A gate device state in its own temporary appDir, with a fixed host name and
// a clock that only moves when the test moves it. exitProcess only records.
// Unless a test has pointed the protection key elsewhere, it is kept in the
// process's own key directory.
class TestGate {
 public:
  TestGate() {
    if (platform::protectKeyDirForTesting().empty()) platform::setProtectKeyDirForTesting(processKeyDir().file("user"));
    st.appDir = dir.path();
    st.hostName = "test-host";
    st.clock = [this] {
      std::lock_guard<std::mutex> g(clockMu_);
      return now_;
    };
    st.exitProcess = [this](int code) { exitCode = code; };
  }
  TestGate(const TestGate&) = delete;
  TestGate& operator=(const TestGate&) = delete;

  void setNow(const Time& t) {
    std::lock_guard<std::mutex> g(clockMu_);
    now_ = t;
  }
  void advanceSeconds(int64_t s) {
    std::lock_guard<std::mutex> g(clockMu_);
    now_ = now_.addSeconds(s);
  }
  Time now() const {
    std::lock_guard<std::mutex> g(clockMu_);
    return now_;
  }
  std::string file(const std::string& name) const { return dir.file(name); }

  TempDir dir;  // declared first: outlives the state
  GateState st;
  std::atomic<int> exitCode{-1};

 private:
  mutable std::mutex clockMu_;
  Time now_ = timeFromUnix(1797357600, 250000000);  // 2026-12-15T18:00:00.25 UTC, in the local zone
};

}  // namespace wm::test
