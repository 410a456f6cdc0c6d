// Points the protection key directory at a test's own directory for one scope;
// a second directory stands for another user of the same machine.
#pragma once

#include <string>

#include "platform/protect.h"

namespace wm::test {

class ScopedProtectKeyDir {
 public:
  explicit ScopedProtectKeyDir(const std::string& dir) : prev_(platform::protectKeyDirForTesting()) {
    platform::setProtectKeyDirForTesting(dir);
  }
  ~ScopedProtectKeyDir() { platform::setProtectKeyDirForTesting(prev_); }
  ScopedProtectKeyDir(const ScopedProtectKeyDir&) = delete;
  ScopedProtectKeyDir& operator=(const ScopedProtectKeyDir&) = delete;

 private:
  std::string prev_;
};

}  // namespace wm::test
