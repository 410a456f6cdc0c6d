// Start-up of the gate device and its two route tables; everything else lives
// in the wickmere_core library. The order of the steps matters: nothing but
// this thread exists until the sync loop starts, so the loads below take no lock.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "console/operator_tools.h"
#include "core/app_state.h"
#include "core/request.h"
#include "core/runtime_log.h"
#include "core/state.h"
#include "net/http_server.h"
#include "net/quit_token.h"
#include "platform/platform.h"
#include "storage/files.h"
#include "web/assets.h"
#include "web/pages.h"

namespace {

constexpr const char* kConsoleHost = "127.0.0.1";
constexpr uint16_t kConsolePort = 8080;
constexpr const char* kConsoleURL = "http://127.0.0.1:8080";

wm::Router buildConsoleRoutes(wm::GateState& st) {
  using namespace wm;
  Router r;
  auto localPost = [&st](Handler h) { return localOnly(requireLocalPost(st, std::move(h))); };
  r.handle("/", consoleRootHandler(st));
  r.handle("/setup", setupPageHandler(st));
  r.handle("/dashboard", dashboardPageHandler(st));
  r.handle("/web/jsQR.js", jsHandler(assets::jsQR()));
  r.handle("/web/qrcode-gen.js", jsHandler(assets::qrcodeGen()));
  r.handle("/api/ping", pingHandler(st));
  r.handle("/api/quit", localPost(quitHandler(st)));
  return r;
}

wm::Router buildScannerRoutes(wm::GateState& st) {
  using namespace wm;
  Router r;
  r.handle("/", [](HttpRequest&, HttpResponse& res) { redirect(res, "/scanner"); });
  r.handle("/scanner", pageHandler(assets::scannerPage()));
  r.handle("/web/jsQR.js", jsHandler(assets::jsQR()));
  r.handle("/web/qrcode-gen.js", jsHandler(assets::qrcodeGen()));
  r.handle("/api/ping", pingHandler(st));
  return r;
}

}  // namespace

int main() {
  using namespace wm;
  GateState st;
  auto log = std::make_shared<Logger>();

  // 2. Every file lives beside the executable.
  st.appDir = platform::executableDir();
  if (st.appDir.empty()) {
    char cwd[4096];
    st.appDir = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  }
  // 3-4. Keep the previous run's log (scrubbed), then start a fresh one.
  const std::string logPath = joinPath(st.appDir, "wickmere.log");
  rotateRuntimeLog(logPath, st.now());
  log->openFile(logPath).ignore();  // without the file, lines still reach standard error

  // 5-6. Take over from a running copy, then leave our own token for the next one.
  replaceExistingInstance(st.appDir, kConsoleURL);
  ensureQuitAuthToken(st);
  writeQuitAuthToken(st);

  // 7. LAN addresses: filled in with the scanner front.
  st.localIPs = {"127.0.0.1"};

  // 8-9.
  if (Error err = loadAppState(st)) {
    log->printf("load app state: %s", err.message().c_str());
    return 1;
  }
  st.setupMode = !tryLoad(st);

  // 10-11. Certificate and sync loop: filled in with their subsystems.

  // 12.
  log->printf("Wickmere %s ready: %s", kAppVersion, kConsoleURL);
  for (const auto& ip : st.localIPs)
    if (ip != "127.0.0.1") log->printf("Scanner URL: https://%s:8091/scanner", ip.c_str());

  // 13-14.
  const Router consoleRoutes = buildConsoleRoutes(st);
  const Router scannerRoutes = buildScannerRoutes(st);
  (void)scannerRoutes;  // 15: the scanner listener arrives with the network front
  HttpServer console(consoleRoutes, ServerTimeouts{}, log.get());

  // 16.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    platform::openBrowser(kConsoleURL);
  }).detach();

  // 17.
  if (Error err = console.listen(kConsoleHost, kConsolePort)) {
    log->print(err.message());
    return 1;
  }
  console.start();
  Error stopped = console.wait();
  log->print(stopped.message());
  return 1;
}
