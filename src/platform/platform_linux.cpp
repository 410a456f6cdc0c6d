// Linux realisation of the platform layer.
#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/if_packet.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <sstream>

#include "core/text.h"
#include "platform/platform.h"

extern char** environ;

namespace wm::platform {

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

StartedProgram openBrowser(const std::string& url) {
  pid_t pid;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opener's chatter must not land in the runtime log or the console.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The browser it starts lives on after the device: a listening socket it
  // inherited would keep the next start of the device from binding its
  // ports. Closing everything above the standard three also covers a
  // descriptor opened by another thread a moment before it could be marked.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  // The device blocks its stop signals for its sigwait thread; a browser
  // that inherited that mask could not be stopped with Ctrl-C or kill.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const bool started = posix_spawnp(&pid, "xdg-open", &fa, &attr, const_cast<char* const*>(argv), environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return started ? static_cast<StartedProgram>(pid) : kNoProgram;
}

bool programEnded(StartedProgram program) {
  if (program == kNoProgram) return true;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(program), &status, WNOHANG);
  return r != 0;  // ended, or not ours to wait for any more
}

void keepFromChildren(std::intptr_t nativeHandle) {
  const int fd = static_cast<int>(nativeHandle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void keepAllFromChildren() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    keepFromChildren(static_cast<std::intptr_t>(fd));
  }
  ::closedir(d);
}

bool listInterfaces(std::vector<NetInterface>& out) {
  out.clear();
  struct ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return false;
  std::map<std::string, size_t> index;
  auto entry = [&](const char* name) -> NetInterface& {
    auto it = index.find(name);
    if (it != index.end()) return out[it->second];
    index[name] = out.size();
    out.push_back(NetInterface{});
    out.back().name = name;
    return out.back();
  };
  for (auto* p = ifa; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    NetInterface& ni = entry(p->ifa_name);
    ni.up = ni.up || (p->ifa_flags & IFF_UP);
    ni.loopback = ni.loopback || (p->ifa_flags & IFF_LOOPBACK);
    if (!p->ifa_addr) continue;
    const int fam = p->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<struct sockaddr_ll*>(p->ifa_addr);
      bool allZero = std::all_of(ll->sll_addr, ll->sll_addr + ll->sll_halen, [](unsigned char c) { return c == 0; });
      if (ll->sll_halen > 0 && !allZero) ni.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (fam == AF_INET) {
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<struct sockaddr_in*>(p->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ni.ipv4.emplace_back(buf);
    } else if (fam == AF_INET6) {
      char buf[INET6_ADDRSTRLEN];
      auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(p->ifa_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) ni.ipv6.emplace_back(buf);
    }
  }
  ::freeifaddrs(ifa);
  return true;
}

std::string machineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string id = trimSpace(ss.str());
    if (!id.empty()) return id;
  }
  return {};
}

StatTimes statTimes(const struct stat& sb) {
  return {sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
}

int syncDirectory(const std::string& dir, const char** what) {
  *what = "open directory";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  *what = "sync directory";
  const int rc = ::fsync(dfd);
  const int saved = errno;
  ::close(dfd);
  errno = saved;
  return rc == 0 ? 0 : -1;
}

int32_t localUtcOffset(int64_t sec) {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t wanted = std::min<rlim_t>(lim.rlim_max, 65536);
  if (lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

bool lowerThisThreadsPriority() {
  // On Linux a nice value set for a thread id holds for that thread only.
  // Nice 10 weighs about a tenth of nice 0: the thread still runs whenever
  // the others wait, so a lock it holds is not held for long.
  const pid_t tid = static_cast<pid_t>(::gettid());
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::max(current, 10)) == 0;
}

// The signals are taken by one thread with sigwait. They must be blocked
// before any other thread exists, so every thread inherits the mask and none
// is interrupted by them.
struct StopSignals::Impl {
  sigset_t set;
  std::atomic<bool> done{false};
  std::thread thread;
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  // A launcher may have left them ignored (a shell does for a background
  // job), and an ignored signal never reaches sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
}

void StopSignals::start(std::function<void()> onStop) {
  impl_->thread = std::thread([impl = impl_.get(), onStop = std::move(onStop)] {
    int sig = 0;
    sigwait(&impl->set, &sig);
    if (!impl->done.load()) onStop();
  });
}

StopSignals::~StopSignals() {
  if (!impl_->thread.joinable()) return;
  impl_->done.store(true);
  pthread_kill(impl_->thread.native_handle(), SIGTERM);  // ends its sigwait
  impl_->thread.join();
}

}  // namespace wm::platform
