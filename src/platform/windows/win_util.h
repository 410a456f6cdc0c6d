// Helpers shared by the Windows files of the platform layer.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace wm::platform::win {

// UTF-8 inside the program, UTF-16 at the Windows API.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A security descriptor whose access list grants the current user alone full
// access, inherited by files and folders made inside: the Windows form of
// 0600/0700.
class OwnerOnly {
 public:
  OwnerOnly();
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  bool ok() const { return sd_ != nullptr; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Runs `commandLine` with no window and no handle of ours but the pipe it
// writes its standard output to; answers what it wrote, or empty.
std::string runAndCapture(const std::wstring& commandLine, DWORD timeoutMs);

}  // namespace wm::platform::win
