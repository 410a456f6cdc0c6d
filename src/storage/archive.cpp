// Archiving never changes the live state; what happens to the event, roster and
// logs after an operation closed is decided by its callers. Pruning only ever
// deletes plain ".json" entries directly in the archive directory.
#include "storage/archive.h"
#include "platform/platform.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/random.h"
#include "integrity/manifests.h"
#include "storage/files.h"
#include "storage/local_db.h"
#include "storage/state_files.h"

namespace wm {

namespace {

bool safeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Length of the well-formed UTF-8 sequence at s[i], or 1 for a stray byte, so
// that one character becomes one underscore.
size_t utf8Length(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// mkdir -p with the given mode for every directory it creates.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return Error::none();
    return Error::io("mkdir " + path + ": not a directory");
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::io("mkdir " + path + ": " + std::strerror(errno));
  }
  return Error::none();
}

}  // namespace

std::string safeArchiveName(const std::string& eventID) {
  std::string out;
  out.reserve(eventID.size());
  for (size_t i = 0; i < eventID.size();) {
    const unsigned char c = static_cast<unsigned char>(eventID[i]);
    if (safeByte(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    i += c < 0x80 ? 1 : utf8Length(eventID, i);
  }
  return out;
}

std::string eventArchiveFileName(const Time& now, const std::string& eventID) {
  const std::string s = formatRFC3339(now.local());  // YYYY-MM-DDTHH:MM:SS...
  std::string stamp;
  for (char c : s.substr(0, 19)) {
    if (c == 'T') {
      stamp += '_';
    } else if (c != '-' && c != ':') {
      stamp += c;
    }
  }
  return stamp + "_" + safeArchiveName(eventID) + ".json";
}

Error archiveCurrentEventLocked(GateState& st, const std::string& reason) {
  if (st.currentEvent.ID.empty()) return Error::none();
  const Time now = st.now().local();
  // The archive is built from memory: scans still waiting for their group
  // commit are settled first, so it never keeps what a failed commit takes back.
  if (st.localDB) st.localDB->conn.settlePendingWrites();

  ArchivedEventSnapshot snap;
  snap.ArchivedAt = now;
  snap.Reason = reason;
  snap.Event = st.currentEvent;
  snap.Tickets = ticketSliceLocked(st);
  snap.Logs.assign(st.recentLogs.begin(), st.recentLogs.end());
  snap.UsageLedger = usageLedgerSliceLocked(st);
  snap.UniqueCount = static_cast<int64_t>(snap.UsageLedger.size());
  snap.TotalScans = static_cast<int64_t>(snap.Logs.size());
  for (const auto& [id, s] : st.scannersByID) {
    if (s.Status == kScannerApproved) ++snap.ApprovedScanners;
  }

  const std::string dir = joinPath(st.appDir, kEventArchiveDir);
  if (Error err = mkdirAll(dir, 0700)) return err;
  const std::string file = eventArchiveFileName(now, st.currentEvent.ID);
  const std::string bytes = encodeJSONIndent(toJSON(snap));
  if (Error err = writeFileAtomic(joinPath(dir, file), bytes, 0600)) return err;
  {
    // Every later recomputation of the anchors would otherwise read the
    // archive (the whole roster) back.
    std::string key = integrityMACKey(st);
    rememberFileManifest(key, std::string(kArchiveManifestPrefix) + file, joinPath(dir, file), bytes);
    secureZero(key);
  }
  pruneEventArchiveDir(dir, kEventArchiveMaxAgeSeconds, now);
  recomputeManifestAnchorsLocked(st);
  return Error::none();
}

void pruneEventArchiveDir(const std::string& dir, int64_t maxAgeSeconds, const Time& now) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const Time cutoff = now.addSeconds(-maxAgeSeconds);
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    const std::string path = joinPath(dir, name);
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
    const platform::StatTimes t = platform::statTimes(sb);
    const Time modified = timeFromUnix(t.modifiedSec, static_cast<int32_t>(t.modifiedNsec));
    if (before(modified, cutoff)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace wm
