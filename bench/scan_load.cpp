// Load figure for the scanner port: signed scans per second over HTTPS
// keep-alive connections from 32 phones at once against a 100,000-ticket
// roster, next to the same clients asking /api/ping on the same port, so the
// difference is what the scan decision itself costs above HTTP and TLS. The
// device runs in this process exactly as at a door: a real local.db in a
// temporary directory, approved scanners with device keys, the scanner route
// table behind the dual-protocol listener on 127.0.0.1 with a fresh
// certificate. Every phase is bounded in time and in tickets; the run ends by
// itself and removes its directory.
//
// Usage: scan_load [seconds per phase = 5] [rounds = 3] [phones = 32]
// Each round runs a ping phase, a scan phase with every phone as fast as it
// can (saturation), then a scan phase at an offered 1000 scans/s (paced); the
// figures quoted at the end are the medians over the rounds. Set TMPDIR to put local.db elsewhere.
// More phones than 32 show whether the door takes more scans when more are
// waiting; every 32 of them come from an address of their own (127.0.0.2,
// .3, ...), as the device allows one address only so many connections.
#include <openssl/ssl.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "admission/scan.h"
#include "admission/scan_batch.h"
#include "console/operator_tools.h"
#include "core/random.h"
#include "core/runtime_log.h"
#include "core/state.h"
#include "integrity/chains.h"
#include "net/certs.h"
#include "net/dual_listener.h"
#include "platform/protect.h"
#include "core/trace.h"
#include "scanners/approval.h"
#include "scanners/device_keys.h"
#include "scanners/registration.h"
#include "storage/files.h"
#include "storage/local_db.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr int kDefaultClients = 32;
constexpr int kClientsPerAddress = 32;
int clientCount = kDefaultClients;  // set once from the command line, before any phone exists
constexpr int kTickets = 100'000;
// Kept out of the HTTP phases for the direct handler measurement at the end.
constexpr int kDirectTickets = 4'000;
int sliceTickets() { return (kTickets - kDirectTickets) / clientCount; }
// One scan in this many repeats a ticket the same phone has already let in.
constexpr int kRepeatEvery = 10;
constexpr const char* kOperation = "op-bench-2026";
const std::vector<std::string> kGates = {"Main Gate", "North"};

std::string ticketCode(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "WM-T%06d", i);
  return buf;
}

std::string deviceID(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "dev-bench-%02d", i);
  return buf;
}

int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using TempDir = wm::bench::ScratchDir;

std::string fsTypeOf(const std::string& path) {
  struct statfs sf {};
  if (::statfs(path.c_str(), &sf) != 0) return "unknown";
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x01021994UL:
      return "tmpfs";
    case 0xEF53UL:
      return "ext2/3/4";
    case 0x9123683EUL:
      return "btrfs";
    case 0x58465342UL:
      return "xfs";
    case 0x794C7630UL:
      return "overlayfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(sf.f_type));
      return buf;
    }
  }
}

struct Device {
  Device() {
    // The protection key stays inside the run's directory, never the user's own.
    wm::platform::setProtectKeyDirForTesting(wm::joinPath(dir.path(), "user-key"));
    st.appDir = dir.path();
    st.hostName = "bench-host";
    st.exitProcess = [](int) {};
  }
  TempDir dir{"wm-scan-load"};  // outlives the state
  wm::GateState st;
};

// The prepared operation: event, roster in memory and in local.db, approved scanners with keys.
std::vector<std::string> prepareOperation(wm::GateState& st) {
  using namespace wm;
  std::vector<std::string> keys;
  MutexLock lock(st.stateMu);
  st.setupMode = false;
  st.appState.LogHMACSeed = randomHex(16);
  st.appState.Account.MachineHash = "machine-hash-bench";
  st.logHMACKey = deriveMachineLogKey(st.appState.LogHMACSeed, st.appState.Account.MachineHash);
  st.appState.Operation.OperationID = kOperation;
  st.appState.Operation.State = kOpActive;
  st.currentEvent.ID = kOperation;
  st.currentEvent.Name = "Bench Gala";
  st.currentEvent.Gates = kGates;
  st.currentEvent.LogHMACKey = randomHex(16);

  if (Error err = ensureLocalDBOpenLocked(st)) throw std::runtime_error("open local.db: " + err.message());
  std::vector<Ticket> roster;
  roster.reserve(kTickets);
  for (int i = 0; i < kTickets; ++i) {
    Ticket t;
    t.Code = ticketCode(i);
    t.Attendee = "Attendee " + std::to_string(i);
    t.TicketType = i % 7 == 0 ? "VIP" : "Standard";
    t.Status = kTicketUnused;
    t.AllowedGates = kGates;
    roster.push_back(t);
    st.ticketsByCode.emplace(t.Code, std::move(t));
  }
  if (Error err = upsertTicketRowsLocked(st, kOperation, roster)) throw std::runtime_error(err.message());

  for (int i = 0; i < clientCount; ++i) {
    Scanner sc;
    sc.DeviceID = deviceID(i);
    sc.Name = "Door " + std::to_string(i);
    sc.Gate = kGates[static_cast<size_t>(i) % kGates.size()];
    sc.Status = kScannerApproved;
    sc.DeviceKey = randomHex(32);
    sc.KeyDelivered = true;
    keys.push_back(sc.DeviceKey);
    st.scannersByID[sc.DeviceID] = sc;
  }
  return keys;
}

// The scanner port's route table as the device serves it.
wm::Router scannerRoutes(wm::GateState& st) {
  using namespace wm;
  Router r;
  r.handle("/", [](HttpRequest&, HttpResponse& res) { redirect(res, "/scanner"); });
  r.handle("/api/ping", pingHandler(st));
  r.handle("/api/heartbeat", heartbeatHandler(st));
  r.handle("/api/scanner/register", scannerRegisterHandler(st));
  r.handle("/api/scanner/claim_key", scannerClaimKeyHandler(st));
  r.handle("/api/scan", scanHandler(st));
  return r;
}

// `paced`: scans at a fixed offered rate (kPacedRate in all), each latency
// counted from the moment the scan was due, so a stalled reply also delays
// the scans queued behind it in the figure (no coordinated omission).
enum class Phase { ping, scan, paced };
constexpr double kPacedRate = 1000.0;  // scans per second, all phones together

struct PhaseTally {
  std::vector<uint32_t> micros;  // one per completed request
  std::map<std::string, int64_t> results;
  int64_t errors = 0;
};

// One phone: one TLS 1.3 keep-alive connection, used for every phase.
class Phone {
 public:
  Phone(int index, std::string key, uint16_t port)
      : index_(index),
        device_(deviceID(index)),
        key_(std::move(key)),
        port_(port),
        host_("127.0.0.1:" + std::to_string(port)),
        next_(index * sliceTickets()),
        end_(next_ + sliceTickets()) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    tls_.set_verify_mode(ssl::verify_none);  // the certificate is the fresh self-signed one of this run
  }

  void connect() {
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(ioc_, tls_);
    if (index_ >= kClientsPerAddress) {
      stream_->next_layer().open(tcp::v4());
      stream_->next_layer().bind(
          tcp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(1 + index_ / kClientsPerAddress)), 0));
    }
    stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    stream_->next_layer().set_option(tcp::no_delay(true));
    stream_->handshake(ssl::stream_base::client);
    buffer_.clear();
  }

  void run(Phase phase, SteadyClock::time_point deadline, PhaseTally& tally) {
    const bool paced = phase == Phase::paced;
    const auto interval =
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(clientCount / kPacedRate));
    // Phones spread evenly over one interval so the offered load is smooth.
    auto due = SteadyClock::now() + interval * index_ / clientCount;
    while (SteadyClock::now() < deadline) {
      if (paced) {
        if (due >= deadline) return;
        std::this_thread::sleep_until(due);
      }
      http::request<http::string_body> req;
      req.version(11);
      req.set(http::field::host, host_);
      req.keep_alive(true);
      std::string repeatOf;
      if (phase == Phase::ping) {
        req.method(http::verb::get);
        req.target("/api/ping");
      } else {
        std::string code;
        if (!admitted_.empty() && (++scanNo_ % kRepeatEvery) == 0) {
          code = admitted_[admitted_.size() / 2];
        } else if (next_ < end_) {
          code = ticketCode(next_++);
          admitted_.push_back(code);
        } else {
          return;  // this phone's share of the roster is used up
        }
        req.method(http::verb::post);
        req.target("/api/scan");
        req.set(http::field::content_type, "application/json");
        req.body() = "{\"device_id\":\"" + device_ + "\",\"code\":\"" + code + "\"}";
        req.set(wm::kDeviceSignatureHeader,
                wm::makeScanSignatureHeader(key_, std::to_string(unixMillisNow()), device_, req.body()));
        req.prepare_payload();
      }
      const auto t0 = paced ? due : SteadyClock::now();
      const auto sentAt = SteadyClock::now();
      if (paced) due += interval;
      http::response<http::string_body> res;
      boost::system::error_code ec;
      http::write(*stream_, req, ec);
      if (!ec) http::read(*stream_, buffer_, res, ec);
      const auto t1 = SteadyClock::now();
      if (ec) {
        ++tally.errors;
        try {
          connect();
        } catch (const std::exception&) {
          return;
        }
        continue;
      }
      tally.micros.push_back(
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      // The client's side of a slow answer: how late it was sent, how long the device took.
      if (wm::trace::on() && t1 - t0 > std::chrono::milliseconds(20))
        wm::trace::event("client", static_cast<uint64_t>(index_),
                         std::chrono::duration_cast<std::chrono::microseconds>(sentAt - t0).count(),
                         std::chrono::duration_cast<std::chrono::microseconds>(t1 - sentAt).count(), 0,
                         paced ? "paced" : "burst");
      if (phase == Phase::ping) {
        ++tally.results[res.result_int() == 200 ? "ok" : "http_" + std::to_string(res.result_int())];
      } else {
        ++tally.results[resultOf(res)];
      }
    }
  }

 private:
  static std::string resultOf(const http::response<http::string_body>& res) {
    if (res.result_int() != 200) return "http_" + std::to_string(res.result_int());
    const std::string& b = res.body();
    const std::string key = "\"result\":\"";
    auto p = b.find(key);
    if (p == std::string::npos) return "<no result>";
    p += key.size();
    return b.substr(p, b.find('"', p) - p);
  }

  int index_;
  std::string device_;
  std::string key_;
  uint16_t port_;
  std::string host_;
  int next_, end_;
  int64_t scanNo_ = 0;
  std::vector<std::string> admitted_;
  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
  beast::flat_buffer buffer_;
};

struct Figures {
  double rps = 0, p50ms = 0, p99ms = 0, maxms = 0;
  int64_t n = 0, errors = 0;
};

double percentileMs(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void printFigures(const char* what, int round, const Figures& f) {
  std::printf("round %d %-5s %8.1f req/s  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  n=%lld errors=%lld\n", round, what,
              f.rps, f.p50ms, f.p99ms, f.maxms, static_cast<long long>(f.n), static_cast<long long>(f.errors));
}

// Group commits so far: each batch of scans shares one fsync.
uint64_t batchCount(wm::GateState& st) {
  wm::MutexLock lock(st.stateMu);
  return scanBatchesOpenedLocked(st);
}

// The handler alone, one request at a time, no sockets: the decision's own cost.
void measureDirect(wm::GateState& st, const std::string& key) {
  using namespace wm;
  Handler h = scanHandler(st);
  std::vector<uint32_t> micros;
  const std::string dev = deviceID(0);
  std::map<std::string, int64_t> mix;
  const auto start = SteadyClock::now();
  for (int i = kTickets - kDirectTickets; i < kTickets; ++i) {
    HttpRequest req;
    req.method = "POST";
    req.path = req.target = "/api/scan";
    req.remoteAddr = "127.0.0.1:40000";
    req.tls = true;
    req.body = "{\"device_id\":\"" + dev + "\",\"code\":\"" + ticketCode(i) + "\"}";
    req.headers.emplace_back(kDeviceSignatureHeader,
                             makeScanSignatureHeader(key, std::to_string(unixMillisNow()), dev, req.body));
    HttpResponse res;
    const auto t0 = SteadyClock::now();
    h(req, res);
    micros.push_back(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - t0).count()));
    const auto p = res.body.find("\"result\":\"");
    ++mix[p == std::string::npos ? "?" : res.body.substr(p + 10, res.body.find('"', p + 10) - p - 10)];
  }
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const size_t n = micros.size();
  std::printf("direct handler, 1 thread, no sockets: %.1f scans/s  p50 %.2f ms  p99 %.2f ms  (n=%zu;", n / secs,
              percentileMs(micros, 0.50), percentileMs(micros, 0.99), n);
  for (const auto& [r, c] : mix) std::printf(" %s=%lld", r.c_str(), static_cast<long long>(c));
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wm;
  const int phaseSeconds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 5, 1, 60);
  const int rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 3, 1, 9);
  clientCount = std::clamp(argc > 3 ? std::atoi(argv[3]) : kDefaultClients, 1, 512);

  if (trace::startFromEnvironment()) std::printf("tracing into %s\n", std::getenv("WICKMERE_TRACE"));
  Device dev;
  GateState& st = dev.st;
  std::printf("appDir %s (%s); %d tickets, %d scanners, %d clients, %d rounds x (%d s ping + %d s scan)\n",
              st.appDir.c_str(), fsTypeOf(st.appDir).c_str(), kTickets, clientCount, clientCount, rounds, phaseSeconds,
              phaseSeconds);

  const auto prepStart = SteadyClock::now();
  const std::vector<std::string> keys = prepareOperation(st);
  if (Error err = ensureCert(st)) {
    std::fprintf(stderr, "certificate: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("prepared in %.1f s\n", std::chrono::duration<double>(SteadyClock::now() - prepStart).count());

  Logger log;
  const Router routes = scannerRoutes(st);
  DualProtocolListener listener(routes, ServerTimeouts{}, &log);
  if (Error err = listener.listen("127.0.0.1:0", joinPath(st.appDir, "cert.pem"), joinPath(st.appDir, "key.pem"))) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  listener.start();
  const uint16_t port = listener.port();

  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < clientCount; ++i)
    phones.push_back(std::make_unique<Phone>(i, keys[static_cast<size_t>(i)], port));
  for (auto& p : phones) p->connect();
  std::printf("listening on 127.0.0.1:%u, %d TLS 1.3 connections up\n", port, clientCount);

  // Phase control: the main thread sets the plan, everyone meets at the barrier,
  // the phones run to the deadline and meet again.
  std::barrier sync(clientCount + 1);
  Phase phase = Phase::ping;
  SteadyClock::time_point deadline;
  bool done = false;
  std::vector<PhaseTally> tallies(clientCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < clientCount; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        sync.arrive_and_wait();
        if (done) return;
        phones[static_cast<size_t>(i)]->run(phase, deadline, tallies[static_cast<size_t>(i)]);
        sync.arrive_and_wait();
      }
    });
  }

  int round = 0;
  auto runPhase = [&](Phase p, std::map<std::string, int64_t>& mix) {
    for (auto& t : tallies) t = PhaseTally{};
    static const char* const kPhaseNames[] = {"ping", "scan", "paced"};
    trace::event("phase", static_cast<uint64_t>(round), 0, 0, 0, kPhaseNames[static_cast<int>(p)]);
    phase = p;
    const auto start = SteadyClock::now();
    deadline = start + std::chrono::seconds(phaseSeconds);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::vector<uint32_t> all;
    Figures f;
    for (auto& t : tallies) {
      all.insert(all.end(), t.micros.begin(), t.micros.end());
      f.errors += t.errors;
      for (const auto& [r, c] : t.results) mix[r] += c;
    }
    f.n = static_cast<int64_t>(all.size());
    f.rps = static_cast<double>(f.n) / secs;
    f.p50ms = percentileMs(all, 0.50);
    f.p99ms = percentileMs(all, 0.99);
    f.maxms = all.empty() ? 0 : *std::max_element(all.begin(), all.end()) / 1000.0;
    return f;
  };

  std::vector<Figures> pings, scans, paceds;
  std::map<std::string, int64_t> pingMix, scanMix, pacedMix;
  for (int r = 1; r <= rounds; ++r) {
    round = r;
    pings.push_back(runPhase(Phase::ping, pingMix));
    printFigures("ping", r, pings.back());
    const uint64_t batchesBefore = batchCount(st);
    scans.push_back(runPhase(Phase::scan, scanMix));
    printFigures("scan", r, scans.back());
    const uint64_t batches = batchCount(st) - batchesBefore;
    std::printf("        %llu commits, %.1f scans per commit\n", static_cast<unsigned long long>(batches),
                batches ? static_cast<double>(scans.back().n) / static_cast<double>(batches) : 0.0);
    paceds.push_back(runPhase(Phase::paced, pacedMix));
    printFigures("paced", r, paceds.back());
    std::fflush(stdout);
  }
  done = true;
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  phones.clear();
  listener.stop();

  auto med = [](const std::vector<Figures>& v, double Figures::*m) {
    std::vector<double> x;
    for (const auto& f : v) x.push_back(f.*m);
    return median(x);
  };
  const double pingRps = med(pings, &Figures::rps), scanRps = med(scans, &Figures::rps);
  const double pingP50 = med(pings, &Figures::p50ms), scanP50 = med(scans, &Figures::p50ms);
  const double pingP99 = med(pings, &Figures::p99ms), scanP99 = med(scans, &Figures::p99ms);
  std::printf("\nmedian over %d rounds, %d clients, HTTPS keep-alive (TLS 1.3):\n", rounds, clientCount);
  std::printf("  /api/ping  %8.1f req/s   p50 %7.2f ms   p99 %7.2f ms\n", pingRps, pingP50, pingP99);
  std::printf("  /api/scan  %8.1f req/s   p50 %7.2f ms   p99 %7.2f ms\n", scanRps, scanP50, scanP99);
  std::printf("  /api/scan at an offered %.0f scans/s: %.1f done/s   p50 %7.2f ms   p99 %7.2f ms\n", kPacedRate,
              med(paceds, &Figures::rps), med(paceds, &Figures::p50ms), med(paceds, &Figures::p99ms));
  std::printf("  scan/ping  throughput %.3f   p50 %.2fx   p99 %.2fx\n", pingRps > 0 ? scanRps / pingRps : 0,
              pingP50 > 0 ? scanP50 / pingP50 : 0, pingP99 > 0 ? scanP99 / pingP99 : 0);
  std::printf("  targets: >= 6000 scans/s at saturation with a scan costing <= 4 pings: %s; p99 < 10 ms at the "
              "offered 1000 scans/s: %s\n",
              scanRps >= 6000 && scanRps * 4 >= pingRps ? "met" : "NOT met",
              med(paceds, &Figures::rps) >= 0.98 * kPacedRate && med(paceds, &Figures::p99ms) < 10 ? "met" : "NOT met");
  std::printf("scan result mix:");
  for (const auto& [r, c] : scanMix) std::printf(" %s=%lld", r.c_str(), static_cast<long long>(c));
  std::printf("\nping result mix:");
  for (const auto& [r, c] : pingMix) std::printf(" %s=%lld", r.c_str(), static_cast<long long>(c));
  std::printf("\n");

  trace::stop();
  measureDirect(st, keys[0]);
  {
    MutexLock lock(st.stateMu);
    std::printf("ledger rows in memory %zu, scan log entries %zu\n", st.usageByCode.size(), st.recentLogs.size());
  }
  return 0;
}
