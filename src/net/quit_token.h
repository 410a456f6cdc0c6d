// Single instance: a new copy of the program asks the running one to quit
// through the console, proving itself with the token the running copy wrote to
// `.quit_token` at start. Browser pages cannot read that file, so they cannot
// stop the device; the token also lets this process-to-process request pass
// the Origin test of the local-POST guard (processes send no Origin).
#pragma once

#include <string>

#include "core/error.h"
#include "core/http_types.h"
#include "core/request.h"

namespace wm {

struct GateState;

inline constexpr const char* kQuitAuthHeader = "X-WM-Quit-Auth";

void ensureQuitAuthToken(GateState& st);
void writeQuitAuthToken(const GateState& st);
std::string readPreviousQuitAuthToken(const std::string& appDir);
bool signedQuitRequest(const GateState& st, const HttpRequest& req);
// signedQuitRequest as the local-POST guard's trusted sender.
inline TrustedSender quitTokenHolder(const GateState& st) {
  return [&st](const HttpRequest& req) { return signedQuitRequest(st, req); };
}
// Asks a running copy at consoleBase (e.g. "http://127.0.0.1:8080") to quit and
// waits `settleMs` for it to release the address; returns at once when none answers.
void replaceExistingInstance(const std::string& appDir, const std::string& consoleBase, int settleMs = 2000);
Handler quitHandler(GateState& st);
Error osRemoveIfExists(const std::string& path);

}  // namespace wm
