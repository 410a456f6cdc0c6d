// The few operating-system facilities the gate device needs, behind one small
// layer so another platform can supply its own: where the executable lives,
// the host name, the network interfaces, the machine id, and opening the
// console in the operator's browser.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wm::platform {

// Directory of the running executable; empty when it cannot be found.
std::string executableDir();
// The host name; empty when it cannot be read.
std::string hostName();
// A program the device started and has not reaped yet; kNoProgram when none.
using StartedProgram = std::intptr_t;
inline constexpr StartedProgram kNoProgram = -1;
// Starts the desktop's URL opener without waiting for it. It inherits no
// descriptor of the device and starts with no signal blocked. kNoProgram when
// it could not be started (which is otherwise ignored).
StartedProgram openBrowser(const std::string& url);
// True once the program has ended, which also reaps it; never waits.
bool programEnded(StartedProgram program);
// Keeps a socket or file of the device from being inherited by any program
// it starts.
void keepFromChildren(std::intptr_t nativeHandle);
// The same for every descriptor the process holds: for those a library
// opens without the flag and never hands out (libcurl's wake-up pair).
void keepAllFromChildren();

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<unsigned char> hardwareAddr;  // empty when the interface has none
  std::vector<std::string> ipv4;            // dotted addresses
  std::vector<std::string> ipv6;
};
// Interfaces in the order the system lists them; false when the list cannot be read.
bool listInterfaces(std::vector<NetInterface>& out);

// /etc/machine-id, else /var/lib/dbus/machine-id, trimmed; empty when neither is readable.
std::string machineID();

// Raises the soft limit on open files towards the hard limit (at most 65536);
// answers the soft limit in force afterwards, or 0 where the system sets no
// such limit.
uint64_t raiseOpenFileLimit();

// Makes the calling thread yield the processor to the rest of the process
// when both want it (a higher nice value for this thread alone); false when
// the system refused.
bool lowerThisThreadsPriority();

// The change and modification times of a stat result, to the nanosecond
// where the system keeps them.
struct StatTimes {
  int64_t changeSec = 0;
  long changeNsec = 0;
  int64_t modifiedSec = 0;
  long modifiedNsec = 0;
};
StatTimes statTimes(const struct stat& sb);

// Makes the entries of a directory durable (a rename into it, a new file):
// 0, or -1 with errno and `what` naming the call that failed. Windows makes
// a rename durable by itself (MoveFileExW with write-through) and cannot open
// a directory as a file, so there it has nothing left to do.
int syncDirectory(const std::string& dir, const char** what);

// The local time zone's offset from UTC at `sec` (seconds since the epoch),
// in seconds east; 0 when it cannot be found.
int32_t localUtcOffset(int64_t sec);

// The operator's or the system's request to stop: SIGINT and SIGTERM on
// Linux; Ctrl-C, Ctrl-Break, closing the console window, log-off and
// shut-down on Windows. Made before any other thread exists; start() runs
// `onStop` once, on a thread of its own, when the first request comes.
// Destroyed at the very end, after the orderly stop.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  void start(std::function<void()> onStop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wm::platform
