// Windows realisation of the platform layer.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace wm::platform {

namespace win {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

OwnerOnly::OwnerOnly() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<unsigned char> buf(len);
  LPWSTR sid = nullptr;
  if (len && GetTokenInformation(token, TokenUser, buf.data(), len, &len) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    // Protected (P): nothing inherited from the folder above; OICI: files and
    // folders made inside get the same single entry.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
      sd_ = nullptr;
    LocalFree(sid);
  }
  CloseHandle(token);
}

OwnerOnly::~OwnerOnly() {
  if (sd_) LocalFree(sd_);
}

std::string runAndCapture(const std::wstring& commandLine, DWORD timeoutMs) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return {};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  // Only the pipe's write end goes to the child, whatever else is inheritable.
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool listOk = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &writeEnd, sizeof writeEnd,
                                          nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.StartupInfo.hStdInput = nullptr;
  si.lpAttributeList = listOk ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;
  const BOOL started = listOk && CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                &si.StartupInfo, &pi);
  if (listOk) DeleteProcThreadAttributeList(attrs);
  CloseHandle(writeEnd);
  std::string out;
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0 && out.size() < (1 << 20)) out.append(buf, n);
    WaitForSingleObject(pi.hProcess, timeoutMs);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(readEnd);
  return out;
}

}  // namespace win

std::string executableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);  // truncated: a long path
  }
  // Forward slashes inside, as every path the program builds uses them and
  // Windows accepts both.
  std::string path = win::narrow(buf);
  for (char& c : path)
    if (c == '\\') c = '/';
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::narrow(std::wstring_view(buf, n));
}

StartedProgram openBrowser(const std::string& url) {
  // explorer hands the address to the user's default browser. Nothing of
  // ours is inherited: not a socket, not the log, not the database.
  std::wstring cmd = L"explorer \"" + win::wide(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return kNoProgram;
  CloseHandle(pi.hThread);
  return reinterpret_cast<StartedProgram>(pi.hProcess);
}

bool programEnded(StartedProgram program) {
  if (program == kNoProgram) return true;
  HANDLE h = reinterpret_cast<HANDLE>(program);
  if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return false;
  CloseHandle(h);
  return true;
}

void keepFromChildren(std::intptr_t nativeHandle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(nativeHandle), HANDLE_FLAG_INHERIT, 0);
}

// Programs are started without handle inheritance, so there is nothing to sweep.
void keepAllFromChildren() {}

bool listInterfaces(std::vector<NetInterface>& out) {
  out.clear();
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface ni;
    ni.name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    bool allZero = true;
    for (ULONG i = 0; i < a->PhysicalAddressLength; ++i) allZero = allZero && a->PhysicalAddress[i] == 0;
    if (a->PhysicalAddressLength > 0 && !allZero)
      ni.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text))
          ni.ipv4.emplace_back(text);
      } else if (sa->sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text))
          ni.ipv6.emplace_back(text);
      }
    }
    out.push_back(std::move(ni));
  }
  return true;
}

std::string machineID() {
  // The system's own command, as an administrator would read it; the value
  // is the last word of the line that names it.
  const std::string out = win::runAndCapture(
      L"reg query \"HKLM\\SOFTWARE\\Microsoft\\Cryptography\" /v MachineGuid", 10000);
  size_t at = out.find("MachineGuid");
  if (at == std::string::npos) return {};
  std::string line = out.substr(at, out.find('\n', at) - at);
  line = trimSpace(line);
  const auto space = line.find_last_of(" \t");
  if (space == std::string::npos) return {};
  std::string id = trimSpace(line.substr(space + 1));
  return line.find("REG_SZ") == std::string::npos ? std::string() : id;
}

StatTimes statTimes(const struct stat& sb) {
  // Windows's st_ctime is the creation time; the last write is the nearest
  // it keeps to a change time (whole seconds, as the C runtime reports it).
  return {static_cast<int64_t>(sb.st_mtime), 0, static_cast<int64_t>(sb.st_mtime), 0};
}

int syncDirectory(const std::string&, const char** what) {
  *what = "sync directory";
  return 0;
}

int32_t localUtcOffset(int64_t sec) {
  // The local broken-down time read back as if it were UTC differs from the
  // instant by the offset in force then (daylight saving included).
  const __time64_t tt = sec;
  std::tm local{};
  if (_localtime64_s(&local, &tt) != 0) return 0;
  const __time64_t asUtc = _mkgmtime64(&local);
  return asUtc == -1 ? 0 : static_cast<int32_t>(asUtc - tt);
}

uint64_t raiseOpenFileLimit() {
  // Sockets and files are kernel handles on Windows, bounded by memory and
  // not by a per-process table; only the C runtime's own table is raised,
  // and there is no limit to size the connection table by.
  _setmaxstdio(8192);
  return 0;
}

bool lowerThisThreadsPriority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

// --- stop requests --------------------------------------------------------

namespace {

std::mutex gStopMu;
HANDLE gStopEvent = nullptr;      // set by the handler
HANDLE gFinishedEvent = nullptr;  // set once the orderly stop is over

BOOL WINAPI onConsoleControl(DWORD type) {
  HANDLE stop, finished;
  {
    std::lock_guard<std::mutex> g(gStopMu);
    stop = gStopEvent;
    finished = gFinishedEvent;
  }
  if (!stop) return FALSE;
  SetEvent(stop);
  // Closing the window, log-off and shut-down end the process as soon as the
  // handler returns: it returns once the orderly stop is done (the system
  // allows about five seconds).
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(finished, 4500);
  return TRUE;
}

}  // namespace

struct StopSignals::Impl {
  std::thread thread;
  std::atomic<bool> done{false};
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  std::lock_guard<std::mutex> g(gStopMu);
  gStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gFinishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A launcher may have started us with Ctrl-C ignored; take it back.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void StopSignals::start(std::function<void()> onStop) {
  impl_->thread = std::thread([this, onStop = std::move(onStop)] {
    WaitForSingleObject(gStopEvent, INFINITE);
    if (!impl_->done.load()) onStop();
  });
}

StopSignals::~StopSignals() {
  impl_->done.store(true);
  SetEvent(gStopEvent);
  if (impl_->thread.joinable()) impl_->thread.join();
  SetEvent(gFinishedEvent);
}

}  // namespace wm::platform
