// A program the device starts (the browser opener) must inherit nothing of
// it: a browser holding a listening socket keeps the next start from binding
// its ports. So every descriptor of a device at work is close-on-exec: the
// servers' listening and accepted sockets, the back-office client's pooled
// connection, the database and the runtime log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "backoffice_stand_in.h"
#include "core/runtime_log.h"
#include "test_support.h"

namespace wm {
namespace {

std::string targetOf(int fd) {
  char buf[512];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > STDERR_FILENO && fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  return fds;
}

TEST(Descriptors, EveryOneOfADeviceAtWorkIsCloseOnExec) {
  // Whatever the test runner handed down is not the device's.
  const std::vector<int> before = openDescriptors();
  test::StandInBackOffice bo;
  test::TestGate g;
  test::linkAndPrepare(g, bo);  // the stand-in's server, the client's pool, local.db
  Logger log;
  ASSERT_FALSE(log.openFile(g.file("wickmere.log")));

  int sockets = 0, database = 0, logs = 0;
  for (int fd : openDescriptors()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    const std::string target = targetOf(fd);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile by a thread of the server
    sockets += target.starts_with("socket:") ? 1 : 0;
    database += target.find("local.db") != std::string::npos ? 1 : 0;
    logs += target.ends_with("wickmere.log") ? 1 : 0;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ") is inherited";
  }
  // The listening socket, the pooled connection and its accepted side at least.
  EXPECT_GE(sockets, 3);
  EXPECT_GE(database, 1);
  EXPECT_EQ(logs, 1);
}

}  // namespace
}  // namespace wm
