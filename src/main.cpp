// Start-up and stop of the gate device and its two route tables; everything
// else lives in the wickmere_core library. The order of the steps matters:
// nothing but this thread touches the state until the sync loop starts, so the
// loads below take no lock. Every thread started here is joined before main
// returns, on every path.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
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
#include "core/request.h"
#include "core/runtime_log.h"
#include "core/state.h"
#include "core/trace.h"
#include "integrity/protected_store.h"
#include "net/certs.h"
#include "net/dual_listener.h"
#include "net/http_server.h"
#include "net/quit_token.h"
#include "platform/platform.h"
#include "scanners/approval.h"
#include "scanners/device_keys.h"
#include "scanners/registration.h"
#include "startup/device_load.h"
#include "storage/files.h"
#include "storage/local_db.h"
#include "storage/state_files.h"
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
  auto localPost = [&st](Handler h) { return localOnly(requireLocalPost(quitTokenHolder(st), std::move(h))); };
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

// How the process comes to its end: a stop signal, the console's quit route
// (a newer copy taking over) or a server that failed. Whoever asks first sets
// the exit status; main does the rest.
class StopRequest {
 public:
  void request(int status) {
    std::lock_guard<std::mutex> g(mu_);
    if (requested_) return;
    requested_ = true;
    status_ = status;
    cv_.notify_all();
  }
  // Waits up to `d`; true once a stop is requested.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, d, [&] { return requested_; });
  }
  int wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return requested_; });
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  int status_ = 0;
};

}  // namespace

int main() {
  using namespace wm;
  // Buffers of 8 MiB and more (a large event's roster, its snapshot, the
  // queue file's image, the request that sends it) come from the system and
  // go back to it when freed. Left to itself, the allocator raises this bound
  // to 32 MiB after the first such buffer is freed, and the next ones are cut
  // from the same heaps as the door's small long-lived rows, which then pin
  // the freed pages: a hundred-thousand-ticket door stayed some 45 MiB larger
  // after a few sync passes. Set before any thread starts; the scan path
  // allocates nothing this large.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // The stop request outlives the signals' thread that uses it: declared
  // first, it is destroyed after that thread is joined, on every way out.
  StopRequest stop;
  platform::StopSignals stopSignals;
  GateState st;
  auto log = std::make_shared<Logger>();

  // Every file of the device lives beside the executable (or, when that
  // cannot be found, in the directory it was started from).
  st.appDir = platform::executableDir();
  if (st.appDir.empty()) {
    char cwd[4096];
    st.appDir = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  }
  // The previous run's log is kept, scrubbed of secrets, and a fresh one begins.
  const std::string logPath = joinPath(st.appDir, "wickmere.log");
  rotateRuntimeLog(logPath, st.now());
  log->openFile(logPath).ignore();  // without the file, lines still reach standard error
  if (trace::startFromEnvironment()) log->printf("tracing into %s", std::getenv("WICKMERE_TRACE"));

  // One copy at a time: a copy already running is asked to quit, and this one
  // leaves its own token for the next copy to ask it the same way.
  replaceExistingInstance(st.appDir, kConsoleURL);
  ensureQuitAuthToken(st);
  writeQuitAuthToken(st);
  // The quit route ends this copy the same orderly way a stop signal does.
  st.exitProcess = [&stop](int status) { stop.request(status); };
  stopSignals.start([&stop] { stop.request(0); });

  // The addresses phones can reach us on, for the scanner links.
  st.localIPs = discoverLocalIPs();

  // The application state, then the current operation with its database,
  // chains and manifests checked; without a prepared operation the device
  // starts in setup mode.
  if (Error err = loadAppState(st)) {
    log->printf("load app state: %s", err.message().c_str());
    return 1;
  }
  st.setupMode = !tryLoad(st);
  // Loading parses whole files (a queue holding a large event's snapshot is
  // tens of megabytes of JSON, its parse tree several times that); what the
  // parse freed goes back to the system instead of staying resident.
  ::malloc_trim(0);

  // The scanner port's certificate, made on the first start.
  if (Error err = ensureCert(st)) {
    log->printf("certificate setup failed: %s", err.message().c_str());
    return 1;
  }
  // The back-office link: the sync loop sends the queue whenever the network
  // allows, refreshes the account and retries an operation end left pending.
  IdleConnectionFlush backOfficePool;
  backOfficePool.setDropper(dropIdleCloudConnections);
  SyncLoopOptions loopOptions;
  loopOptions.refreshAccount = [&st] { refreshAccountFromCloud(st, applyRemoteRecoveryLocked).ignore(); };
  loopOptions.retryPendingEnd = [&st] { retryPendingOperationEnd(st); };
  SyncLoop syncLoop(st, backOfficePool, std::move(loopOptions));
  syncLoop.start();

  // The console on 127.0.0.1:8080 for the laptop's browser, the scanner port
  // on every address for the phones (HTTPS; plain HTTP only gets a redirect
  // to the same address over HTTPS).
  const SharedHandlers shared = makeSharedHandlers(st);
  const Router consoleRoutes = buildConsoleRoutes(st, shared, backOfficePool);
  const Router scannerRoutes = buildScannerRoutes(st, shared);
  HttpServer console(consoleRoutes, ServerTimeouts{}, log.get());
  DualProtocolListener scanner(scannerRoutes, ServerTimeouts{}, log.get());

  // Without a scanner port the console still runs. Every thread below is
  // joined before main returns, whatever the exit status: library clean-up at
  // exit must never run beside a thread of ours.
  std::thread scannerThread([&] {
    Error err = scanner.listen(":8091", joinPath(st.appDir, "cert.pem"), joinPath(st.appDir, "key.pem"));
    if (err) return logDualProtocolError(*log, err);
    scanner.start();
  });

  // The console's address is the one that must be ours: another program on it
  // ends the start with status 1, before anyone is told to open it. "Ready"
  // waits for the phones' port too, listening or failed, so the scanner
  // links it prints are answered.
  std::thread browserThread;
  if (Error err = console.listen(kConsoleHost, kConsolePort)) {
    log->print(err.message());
    stop.request(1);
  } else {
    console.start();
    scannerThread.join();
    log->printf("Wickmere %s ready: %s", kAppVersion, kConsoleURL);
    for (const auto& ip : st.localIPs)
      if (ip != "127.0.0.1") log->printf("Scanner URL: https://%s:8091/scanner", ip.c_str());
    browserThread = std::thread([&stop] {
      // Reaped here rather than by a thread of its own, so that nothing of ours
      // outlives main; an opener still running at the stop is left to the system.
      const platform::StartedProgram opener = platform::openBrowser(kConsoleURL);
      while (!platform::programEnded(opener))
        if (stop.waitFor(std::chrono::milliseconds(200))) break;
    });
  }
  const int status = stop.wait();
  if (status == 0) log->print("stopping");

  // The orderly end. Back-office calls give up at once; both servers stop
  // taking connections and answer what they have read (each scan waits for
  // its commit); the sync loop ends its pass; the database commits what is
  // left, folds its log back into the file and closes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  abortCloudCalls();
  console.stopAccepting();
  if (scannerThread.joinable()) scannerThread.join();  // the scanner port is listening by now, or has failed
  scanner.stopAccepting();
  console.shutdown(deadline);
  scanner.shutdown(deadline);
  if (browserThread.joinable()) browserThread.join();
  syncLoop.stop();
  {
    MutexLock lock(st.stateMu);
    if (st.localDB) {
      st.localDB->conn.settlePendingWrites();
      st.localDB->checkpointer.reset();
      st.localDB->conn.exec("PRAGMA wal_checkpoint(TRUNCATE)").ignore();
    }
    if (st.protectedSaveOwed.load()) saveProtectedState(st).ignore();
    st.localDB.reset();
  }
  if (status == 0) log->print("stopped");
  trace::stop();
  return status;
}
