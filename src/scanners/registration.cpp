// Scanner registration and pairing codes. The order of the tests in the
// registration handler is part of the interface: a phone learns from the
// reply which defence stopped it, and the approved-device path words its
// refusals differently from the new-device path. Pairing codes and throttle
// records live in memory only and vanish with the process.
#include "scanners/registration.h"

#include <algorithm>
#include <vector>

#include "core/random.h"
#include "net/peer_guard.h"
#include "core/request.h"
#include "core/text.h"
#include "scanners/device_keys.h"
#include "scanners/labels.h"
#include "storage/state_files.h"
#include "sync/sync_queue.h"

namespace wm {

namespace {

struct PairingIssueRequest {
  std::string Gate;
};

struct ScannerRegisterRequest {
  std::string DeviceID;
  std::string Name;
  std::string Gate;
  std::string PairingCode;
  int64_t ReprovisionTsMs = 0;
  std::string ReprovisionSignature;
};

constexpr const char* kApprovedPrefix =
    "This device is already approved. Provide a re-provision proof from the original install, or ask the event "
    "lead for a fresh pairing code. ";
constexpr const char* kThrottledShort = "Too many scanner registration attempts from this device.";
constexpr const char* kThrottledLong =
    "Too many scanner registration attempts from this device. Wait a few minutes and try again, or check the "
    "dashboard for pending scanners.";
constexpr const char* kGateMismatchShort = "Pairing code was issued for a different gate.";
constexpr const char* kGateMismatchLong =
    "Pairing code was issued for a different gate. Ask the event lead for a code matching your gate.";

json::object scannerReply(const Scanner& sc) {
  return json::object{
      {"gate", sc.Gate}, {"name", sc.Name}, {"ok", true}, {"scan_count", sc.ScanCount}, {"status", sc.Status}};
}

// A code issued for one gate is refused at another; an empty code gate fits all.
bool codeGateMismatch(const std::string& codeGate, const std::string& requestGate) {
  return !codeGate.empty() && !equalFold(trimSpace(codeGate), requestGate);
}

}  // namespace

template <>
struct JsonForm<PairingIssueRequest> {
  static constexpr auto members = std::make_tuple(member("gate", &PairingIssueRequest::Gate));
};

template <>
struct JsonForm<ScannerRegisterRequest> {
  using R = ScannerRegisterRequest;
  static constexpr auto members =
      std::make_tuple(member("device_id", &R::DeviceID), member("name", &R::Name), member("gate", &R::Gate),
                      member("pairing_code", &R::PairingCode), member("reprovision_ts_ms", &R::ReprovisionTsMs),
                      member("reprovision_signature", &R::ReprovisionSignature));
};

void purgePairingCodesLocked(GateState& st, const Time& now) {
  std::erase_if(st.pairingCodes, [&](const auto& kv) { return before(kv.second.ExpiresAt, now); });
  if (st.pairingCodes.size() <= kMaxLivePairingCodes) return;
  std::vector<AgeEntry> ages;
  ages.reserve(st.pairingCodes.size());
  for (const auto& [code, e] : st.pairingCodes) ages.push_back(AgeEntry{code, e.IssuedAt});
  // Stable: of two codes issued at the same instant the one met first goes first.
  std::stable_sort(ages.begin(), ages.end(), [](const AgeEntry& a, const AgeEntry& b) { return before(a.age, b.age); });
  for (const AgeEntry& a : ages) {
    if (st.pairingCodes.size() <= kMaxLivePairingCodes) break;
    st.pairingCodes.erase(a.code);
  }
}

std::string generatePairingCodeStringLocked(GateState&) {
  std::string code;
  code.reserve(9);
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += kPairingAlphabet[static_cast<size_t>(randomInt(static_cast<int64_t>(kPairingAlphabet.size())))];
  }
  return code;
}

PairingSpend consumePairingCodeLocked(GateState& st, std::string_view text) {
  std::string code = toUpperUnicode(trimSpace(text));
  std::erase(code, ' ');
  if (code.empty() || code.size() > kMaxPairingCodeBytes) return {false, "", kPairingCodeRequired};
  purgePairingCodesLocked(st, st.now());
  auto it = st.pairingCodes.find(code);
  if (it == st.pairingCodes.end()) return {false, "", kPairingCodeInvalid};
  PairingSpend out{true, it->second.Gate, ""};
  st.pairingCodes.erase(it);
  return out;
}

bool acceptableDeviceID(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string registerThrottleKey(const std::string& remoteIP) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(remoteIP, ec);
  // One phone may take any address of its /64, so the /64 is what is counted.
  return ec ? remoteIP : peerKeyOf(addr);
}

size_t pendingScannerCountLocked(const GateState& st) {
  size_t n = 0;
  for (const auto& [id, sc] : st.scannersByID)
    if (sc.Status == kScannerPending) ++n;
  return n;
}

bool scannerRegisterThrottleLocked(GateState& st, const std::string& remoteAddress, const Time& now) {
  if (remoteAddress.empty()) return false;
  const std::string remoteIP = registerThrottleKey(remoteAddress);
  const Time windowStart = now.addSeconds(-kRegisterWindowSeconds);
  auto expired = [&](const Time& t) { return !after(t, windowStart); };
  // Addresses seen once and never again would otherwise stay for the life of
  // the process; a LAN full of passing phones must not grow this forever.
  for (auto it = st.registerAttempts.begin(); it != st.registerAttempts.end();) {
    std::erase_if(it->second, expired);
    if (it->second.empty() && it->first != remoteIP)
      it = st.registerAttempts.erase(it);
    else
      ++it;
  }
  std::vector<Time>& times = st.registerAttempts[remoteIP];
  if (times.size() >= kRegisterAttemptLimit) return true;
  times.push_back(now);
  return false;
}

bool verifyReprovisionProof(const Scanner& sc, int64_t tsMs, std::string_view signature, const Time& now) {
  const std::string key = trimSpace(sc.DeviceKey);
  const std::string sig = trimSpace(signature);
  if (key.empty() || tsMs <= 0 || sig.empty()) return false;
  if (!withinDeviceClockWindow(tsMs, now)) return false;
  // Keyed with the key text exactly as stored.
  return proofMatches(kReprovisionLabel, sc.DeviceKey, sc.DeviceID, tsMs, sig);
}

std::string makeReprovisionProof(std::string_view deviceKey, std::string_view deviceID, int64_t tsMs) {
  return hexEncode(deviceProofMAC(kReprovisionLabel, deviceKey, deviceID, tsMs));
}

int64_t deviceScanCountFromLogsLocked(const GateState& st, std::string_view deviceID) {
  int64_t n = 0;
  for (const ScanLog& l : st.recentLogs)
    if (l.Device == deviceID &&
        (l.Result == "entry_granted" || l.Result == "exit_recorded" || l.Result == "reentry_granted"))
      ++n;
  return n;
}

Handler scannerPairingIssueHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") return writeError(res, 405, "POST required");
    PairingIssueRequest in;
    // An unreadable body asks for a code valid at any gate.
    if (decodeJSONWithLimit(req, in, kMaxBodyBytes, false)) in.Gate.clear();
    const std::string gate = trimSpace(in.Gate);

    MutexLock lock(st.stateMu);
    if (st.currentEvent.ID.empty()) return writeError(res, 409, "No event is configured yet.");
    if (!gate.empty() && !containsFold(items(st.currentEvent.Gates), gate))
      return writeError(res, 400, "Unknown gate for this event.");
    const Time now = st.now();
    purgePairingCodesLocked(st, now);
    const std::string code = generatePairingCodeStringLocked(st);
    const Time expires = now.addSeconds(kPairingCodeTTLSeconds);
    st.pairingCodes[code] = PairingCodeEntry{code, gate, expires, now};
    if (!st.currentEvent.PairingRequired) {
      st.currentEvent.PairingRequired = true;
      // The flag lives on in memory even if this write fails; the next save carries it.
      saveEventLocked(st).ignore();
    }
    writeJSON(res, 200,
              json::object{{"code", code},
                           {"expires_at", formatRFC3339(expires.local())},
                           {"gate", gate},
                           {"ok", true},
                           {"ttl_seconds", kPairingCodeTTLSeconds}});
  };
}

Handler scannerRegisterHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") return writeError(res, 405, "POST required");
    ScannerRegisterRequest in;
    if (decodeJSONWithLimit(req, in, kMaxBodyBytes, false)) return writeError(res, 400, "invalid request");
    const std::string deviceID = trimSpace(in.DeviceID);
    const std::string gate = trimSpace(in.Gate);
    const std::string name = sanitizeScannerName(in.Name);
    if (deviceID.empty() || name.empty() || gate.empty())
      return writeError(res, 400, "device_id, scanner name, and gate are required");
    if (!acceptableDeviceID(deviceID)) return writeError(res, 400, kDeviceIDRefused);
    const std::string remoteIP = remoteIPOf(req);

    std::optional<ScannersImage> image;
    [&] {
      MutexLock lock(st.stateMu);
      if (st.setupMode.load() || st.currentEvent.ID.empty()) return writeError(res, 409, "event not ready");
      if (!containsFold(items(st.currentEvent.Gates), gate)) return writeError(res, 400, "unknown gate");
      const Time now = st.now();

      auto it = st.scannersByID.find(deviceID);
      const Scanner* old = it == st.scannersByID.end() ? nullptr : &it->second;
      if (old && old->Status == kScannerBlocked) return writeJSON(res, 200, scannerReply(*old));

      if (old && old->Status == kScannerApproved) {
        if (!verifyReprovisionProof(*old, in.ReprovisionTsMs, in.ReprovisionSignature, now)) {
          if (scannerRegisterThrottleLocked(st, remoteIP, now)) return writeError(res, 429, kThrottledShort);
          const PairingSpend spend = consumePairingCodeLocked(st, in.PairingCode);
          if (!spend.accepted)
            return writeJSON(res, 403,
                             json::object{{"error", std::string(kApprovedPrefix) + spend.refusal},
                                          {"ok", false},
                                          {"pairing_required", true},
                                          {"reprovision_required", true}});
          if (codeGateMismatch(spend.gate, gate))
            return writeJSON(res, 403,
                             json::object{{"error", kGateMismatchShort}, {"ok", false}, {"pairing_required", true}});
        }
      } else {
        // Coming back pending or declined costs an attempt too: otherwise one
        // phone could rewrite the scanners file as fast as it can send.
        if (scannerRegisterThrottleLocked(st, remoteIP, now)) return writeError(res, 429, kThrottledLong);
        // Waiting records cost the lead a row each on the dashboard and are
        // written to scanners.json on every change, so a LAN may not pile
        // them up; the lead's decisions make room again. Checked before a
        // pairing code is spent, so a refused phone keeps its code.
        if ((!old || old->Status != kScannerPending) && pendingScannerCountLocked(st) >= kMaxPendingScanners)
          return writeError(res, 429, kPendingFull);
      }
      if (!old) {
        if (st.currentEvent.PairingRequired) {
          const PairingSpend spend = consumePairingCodeLocked(st, in.PairingCode);
          if (!spend.accepted)
            return writeJSON(res, 403,
                             json::object{{"error", spend.refusal}, {"ok", false}, {"pairing_required", true}});
          if (codeGateMismatch(spend.gate, gate))
            return writeJSON(res, 403,
                             json::object{{"error", kGateMismatchLong}, {"ok", false}, {"pairing_required", true}});
        }
      }
      // Pending and declined devices come back without a code: they gain
      // nothing until the event lead decides again.

      Scanner sc;
      sc.DeviceID = deviceID;
      sc.Name = name;
      sc.Gate = gate;
      sc.Status = kScannerPending;
      sc.ScanCount = old ? old->ScanCount : deviceScanCountFromLogsLocked(st, deviceID);
      sc.FirstSeen = (old && !old->FirstSeen.isZero()) ? old->FirstSeen : now;
      sc.LastSeen = now;
      sc.RemoteIP = remoteIP;
      // The old key (if any) goes with the old record: a new approval makes a new one.
      st.scannersByID[deviceID] = sc;
      image = scannersImageLocked(st);
      markSnapshotOwedLaterLocked(st, "scanner_registered");
      writeJSON(res, 200, scannerReply(sc));
    }();
    // Written after the lock, so a phone registering does not stall the door,
    // and before the reply.
    if (image) writeScannersImage(st, *image).ignore();
    writeSnapshotOwedMark(st);
  };
}

}  // namespace wm
