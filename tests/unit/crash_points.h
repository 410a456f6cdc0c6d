// Stopping a piece of work at each instant of its file writes, as a crash
// would: the work runs in a child process that ends with _exit at the n-th
// step of an atomic write, so nothing after that step reaches the disk and no
// destructor tidies up. The parent then starts the device on what is left.
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <string>

#include "storage/files.h"

namespace wm::test {

inline constexpr int kStoppedAtStep = 86;
#ifdef _WIN32
inline constexpr bool kCanStopAtSteps = false;  // no fork: the tests that need it are skipped
#else
inline constexpr bool kCanStopAtSteps = true;
#endif

struct StepStop {
  bool stopped = false;   // the child ended at the chosen step
  bool finished = false;  // the work ran to its end without reaching it
  std::string stepPath;   // where the child stopped
};

// Runs `work` in a child stopped at the `n`-th write step (counted from 1).
// The path of the file being written at that step is handed back through a
// pipe, so a failing case names the instant.
inline StepStop runStoppedAtStep(int n, const std::function<void()>& work) {
#ifdef _WIN32
  (void)n;
  (void)work;
  return {};
#else
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int seen = 0;
    setWriteStepHookForTesting([&](WriteStep step, const std::string& path) {
      if (++seen == n) {
        const std::string what = path + (step == WriteStep::tempSynced ? " (before rename)"
                                         : step == WriteStep::renamed  ? " (renamed)"
                                                                       : " (durable)");
        (void)!::write(fds[1], what.data(), what.size());
        ::_exit(kStoppedAtStep);
      }
      return true;
    });
    work();
    ::_exit(0);
  }
  ::close(fds[1]);
  StepStop out;
  char buf[512];
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) out.stepPath.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.stopped = WIFEXITED(status) && WEXITSTATUS(status) == kStoppedAtStep;
  out.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
#endif
}

}  // namespace wm::test
