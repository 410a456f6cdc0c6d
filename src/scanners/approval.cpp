// Scanner approval and heartbeats. A decision only changes the record; the
// phone learns it from its next heartbeat, which is also the only channel
// that hands out the device key, and only once per approval, so re-accepting
// a device is how the event lead re-arms a lost key. A blocked record is
// frozen: its heartbeats change nothing, so it drifts to "idle" on the console.
#include "scanners/approval.h"

#include <algorithm>

#include "core/random.h"
#include "core/request.h"
#include "core/text.h"
#include "scanners/registration.h"
#include "storage/state_files.h"
#include "sync/sync_queue.h"

namespace wm {

namespace {

struct ScannerDecisionRequest {
  std::string DeviceID;
  std::string Action;
};

struct HeartbeatRequest {
  std::string DeviceID;
};

int statusRank(const std::string& s) {
  if (s == kScannerPending) return 0;
  if (s == kScannerApproved) return 1;
  if (s == kScannerDeclined) return 2;
  if (s == kScannerBlocked) return 3;
  return 4;
}

std::string requestStateLabel(const std::string& s) {
  if (s == kScannerApproved) return "Approved and active";
  if (s == kScannerDeclined) return "Declined";
  if (s == kScannerBlocked) return "Blocked";
  return "Waiting for approval";
}

std::string consoleTime(const Time& t) { return t.isZero() ? std::string() : formatRFC3339(t); }

}  // namespace

template <>
struct JsonForm<ScannerDecisionRequest> {
  static constexpr auto members = std::make_tuple(member("device_id", &ScannerDecisionRequest::DeviceID),
                                                  member("action", &ScannerDecisionRequest::Action));
};

template <>
struct JsonForm<HeartbeatRequest> {
  static constexpr auto members = std::make_tuple(member("device_id", &HeartbeatRequest::DeviceID));
};

std::vector<ScannerDashboardRow> scannerRowsLocked(const GateState& st) {
  const Time now = st.now();
  struct Keyed {
    int rank;
    std::string lowerName;
    ScannerDashboardRow row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(st.scannersByID.size());
  for (const auto& [id, sc] : st.scannersByID) {
    ScannerDashboardRow r;
    r.DeviceID = sc.DeviceID;
    r.Name = sc.Name;
    r.Gate = sc.Gate;
    r.Status = sc.Status;
    r.ScanCount = sc.ScanCount;
    r.FirstSeen = consoleTime(sc.FirstSeen);
    r.LastSeen = consoleTime(sc.LastSeen);
    if (sc.LastSeen.isZero())
      r.Connection = "offline";
    else if (nanosBetween(now, sc.LastSeen) <= kScannerOnlineSeconds * 1'000'000'000LL)
      r.Connection = "online";
    else
      r.Connection = "idle";
    r.RemoteIP = sc.RemoteIP;
    r.RequestState = requestStateLabel(sc.Status);
    keyed.push_back(Keyed{statusRank(sc.Status), toLowerUnicode(sc.Name), std::move(r)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.lowerName != b.lowerName) return a.lowerName < b.lowerName;
    return a.row.DeviceID < b.row.DeviceID;
  });
  std::vector<ScannerDashboardRow> rows;
  rows.reserve(keyed.size());
  for (auto& k : keyed) rows.push_back(std::move(k.row));
  return rows;
}

Handler scannerDecisionHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    ScannerDecisionRequest in;
    if (decodeJSONWithLimit(req, in, kMaxBodyBytes, false)) return writeError(res, 400, "invalid request");
    const std::string deviceID = trimSpace(in.DeviceID);
    const std::string action = toLowerUnicode(trimSpace(in.Action));

    std::optional<ScannersImage> image;
    [&] {
      MutexLock lock(st.stateMu);
      auto it = st.scannersByID.find(deviceID);
      if (it == st.scannersByID.end()) return writeError(res, 404, "scanner not found");
      Scanner& sc = it->second;
      if (action == "accept") {
        sc.Status = kScannerApproved;
        if (sc.DeviceKey.empty()) sc.DeviceKey = randomHex(32);
        sc.KeyDelivered = false;  // the next heartbeat hands the key out again
      } else if (action == "decline") {
        sc.Status = kScannerDeclined;
      } else if (action == "block") {
        sc.Status = kScannerBlocked;
      } else if (action == "unblock") {
        st.scannersByID.erase(it);
      } else {
        return writeError(res, 400, "unknown action");
      }
      image = scannersImageLocked(st);
      markSnapshotOwedLaterLocked(st, "scanner_" + action);
      writeJSON(res, 200, json::object{{"ok", true}});
    }();
    // Written after the lock, before the reply.
    if (image) writeScannersImage(st, *image).ignore();
    writeSnapshotOwedMark(st);
  };
}

namespace {

// A phone's heartbeat applied to its scanner; `image` is set when
// scanners.json is to be written.
void beatLocked(GateState& st, const std::string& deviceID, const std::string& remoteIP, HttpResponse& res,
                std::optional<ScannersImage>& image) REQUIRES(st.stateMu) {
  auto it = st.scannersByID.find(deviceID);
  if (it == st.scannersByID.end())
    return writeJSON(
        res, 200,
        json::object{{"ok", true}, {"scan_count", deviceScanCountFromLogsLocked(st, deviceID)}, {"status", "unknown"}});
  Scanner& sc = it->second;
  json::object reply;
  if (sc.Status != kScannerBlocked) {
    const Time now = st.now();
    bool changed = sc.RemoteIP != remoteIP;
    sc.LastSeen = now;
    sc.RemoteIP = remoteIP;
    if (sc.Status == kScannerApproved) {
      if (sc.DeviceKey.empty()) {
        sc.DeviceKey = randomHex(32);
        changed = true;
      }
      if (!sc.KeyDelivered) {
        sc.KeyDelivered = true;
        reply["device_key"] = sc.DeviceKey;
        changed = true;
      }
    }
    // Every phone beats every 2 s; a file written for each would keep the
    // disk busy for nothing. A new last-seen time alone waits for the next
    // write or the sync pass.
    const bool due = !after(st.scannersSavedAt.addSeconds(kLastSeenSaveSeconds), now);
    if (changed || due)
      image = scannersImageLocked(st);
    else
      st.scannersDirty.store(true);
  }
  reply["gate"] = sc.Gate;
  reply["name"] = sc.Name;
  reply["ok"] = true;
  reply["scan_count"] = sc.ScanCount;
  reply["status"] = sc.Status;
  writeJSON(res, 200, reply);
}

}  // namespace

Handler heartbeatHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") return writeError(res, 405, "POST required");
    HeartbeatRequest in;
    if (decodeJSONWithLimit(req, in, kMaxBodyBytes, false)) return writeError(res, 400, "invalid request");
    const std::string deviceID = trimSpace(in.DeviceID);
    if (deviceID.empty()) return writeError(res, 400, "device_id required");
    if (!acceptableDeviceID(deviceID)) return writeError(res, 400, kDeviceIDRefused);
    const std::string remoteIP = remoteIPOf(req);

    std::optional<ScannersImage> image;
    {
      MutexLock lock(st.stateMu);
      beatLocked(st, deviceID, remoteIP, res, image);
    }
    // Written after the lock, so a heartbeat does not stall the door, and
    // before the reply, which may carry a device key the file now says was
    // handed out.
    if (image) writeScannersImage(st, *image).ignore();
  };
}

Handler scannerListHandler(GateState& st) {
  return [&st](HttpRequest&, HttpResponse& res) {
    MutexLock lock(st.stateMu);
    writeJSON(res, 200, toJSON(scannerRowsLocked(st)));
  };
}

}  // namespace wm
