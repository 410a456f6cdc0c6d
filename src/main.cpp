// Start-up of the gate device and its two route tables; everything else lives
// in the wickmere_core library. The order of the steps matters: nothing but
// this thread exists until the sync loop starts, so the loads below take no lock.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "admission/scan.h"
#include "cloud/account_link.h"
#include "cloud/cloud_client.h"
#include "cloud/operation_end.h"
#include "cloud/operation_lifecycle.h"
#include "cloud/prepare.h"
#include "console/dashboard.h"
#include "console/operator_tools.h"
#include "console/status.h"
#include "core/app_state.h"
#include "core/request.h"
#include "core/runtime_log.h"
#include "core/state.h"
#include "net/certs.h"
#include "net/dual_listener.h"
#include "net/http_server.h"
#include "net/quit_token.h"
#include "platform/platform.h"
#include "scanners/approval.h"
#include "scanners/device_keys.h"
#include "scanners/registration.h"
#include "storage/files.h"
#include "sync/sync_loop.h"
#include "sync/sync_queue.h"
#include "web/assets.h"
#include "web/pages.h"

namespace {

constexpr const char* kConsoleHost = "127.0.0.1";
constexpr uint16_t kConsolePort = 8080;
constexpr const char* kConsoleURL = "http://127.0.0.1:8080";

// Handlers that both servers serve: one instance each, so both paths behave alike.
struct SharedHandlers {
  wm::Handler ping, runtime, scan, heartbeat, jsQR, qrcodeGen;
};

SharedHandlers makeSharedHandlers(wm::GateState& st) {
  using namespace wm;
  return SharedHandlers{pingHandler(st),      runtimeHandler(st),        scanHandler(st),
                        heartbeatHandler(st), jsHandler(assets::jsQR()), jsHandler(assets::qrcodeGen())};
}

wm::Router buildConsoleRoutes(wm::GateState& st, const SharedHandlers& shared, wm::IdleConnectionFlush& pool) {
  using namespace wm;
  Router r;
  // Every console route answers only to the console's own Host, so no other
  // site can rebind its name to 127.0.0.1 and read the roster through it.
  auto add = [&r](const char* path, Handler h) {
    r.handle(path, consoleHostOnly({"127.0.0.1:8080", "localhost:8080"}, std::move(h)));
  };
  auto localPost = [&st](Handler h) { return localOnly(requireLocalPost(st, std::move(h))); };
  add("/", consoleRootHandler(st));
  add("/setup", setupPageHandler(st));
  add("/dashboard", dashboardPageHandler(st));
  add("/web/jsQR.js", shared.jsQR);
  add("/web/qrcode-gen.js", shared.qrcodeGen);
  add("/api/operation/activate-key", localPost(operationKeyActivateHandler(st)));
  add("/api/operation/prepare", localPost(prepareMachineHandler(st)));
  add("/api/operation/end", localPost(endOperationHandler(st)));
  add("/api/admin/block", localPost(adminBlockHandler(st)));
  add("/api/lookup", localOnly(lookupHandler(st)));
  add("/api/dashboard", localOnly(dashboardDataHandler(st)));
  add("/api/runtime", shared.runtime);
  add("/api/status", localOnly(statusHandler(st)));
  add("/api/ping", shared.ping);
  add("/api/quit", localPost(quitHandler(st)));
  add("/api/export", localOnly(exportHandler(st)));
  add("/api/account/support-export", localOnly(accountSupportExportHandler(st)));
  add("/api/scanners", localOnly(scannerListHandler(st)));
  add("/api/scanners/decision", localPost(scannerDecisionHandler(st)));
  add("/api/scanners/pairing/new", localPost(scannerPairingIssueHandler(st)));
  add("/api/scan", shared.scan);
  add("/api/heartbeat", shared.heartbeat);
  add("/api/sync/retry-now", localPost(syncRetryNowHandler(st, pool)));
  return r;
}

wm::Router buildScannerRoutes(wm::GateState& st, const SharedHandlers& shared) {
  using namespace wm;
  Router r;
  r.handle("/", [](HttpRequest&, HttpResponse& res) { redirect(res, "/scanner"); });
  r.handle("/scanner", pageHandler(assets::scannerPage()));
  r.handle("/web/jsQR.js", shared.jsQR);
  r.handle("/web/qrcode-gen.js", shared.qrcodeGen);
  r.handle("/api/runtime", shared.runtime);
  r.handle("/api/ping", shared.ping);
  r.handle("/api/heartbeat", shared.heartbeat);
  r.handle("/api/scanner/register", scannerRegisterHandler(st));
  r.handle("/api/scanner/claim_key", scannerClaimKeyHandler(st));
  r.handle("/api/scan", shared.scan);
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

  // 7.
  st.localIPs = discoverLocalIPs();

  // 8-9.
  if (Error err = loadAppState(st)) {
    log->printf("load app state: %s", err.message().c_str());
    return 1;
  }
  st.setupMode = !tryLoad(st);

  // 10.
  if (Error err = ensureCert(st)) {
    log->printf("certificate setup failed: %s", err.message().c_str());
    return 1;
  }
  // 11.
  IdleConnectionFlush backOfficePool;
  backOfficePool.setDropper(dropIdleCloudConnections);
  SyncLoopOptions loopOptions;
  loopOptions.refreshAccount = [&st] { refreshAccountFromCloud(st, applyRemoteRecoveryLocked).ignore(); };
  loopOptions.retryPendingEnd = [&st] { retryPendingOperationEnd(st); };
  SyncLoop syncLoop(st, backOfficePool, std::move(loopOptions));
  syncLoop.start();

  // 12.
  log->printf("Wickmere %s ready: %s", kAppVersion, kConsoleURL);
  for (const auto& ip : st.localIPs)
    if (ip != "127.0.0.1") log->printf("Scanner URL: https://%s:8091/scanner", ip.c_str());

  // 13-14.
  const SharedHandlers shared = makeSharedHandlers(st);
  const Router consoleRoutes = buildConsoleRoutes(st, shared, backOfficePool);
  const Router scannerRoutes = buildScannerRoutes(st, shared);
  HttpServer console(consoleRoutes, ServerTimeouts{}, log.get());

  // 15. Without a scanner port the console still runs.
  std::thread([&] {
    Error err = serveDualProtocol(":8091", joinPath(st.appDir, "cert.pem"), joinPath(st.appDir, "key.pem"),
                                  scannerRoutes, ServerTimeouts{}, log.get());
    logDualProtocolError(*log, err);
  }).detach();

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
