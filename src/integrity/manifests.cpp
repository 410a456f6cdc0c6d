// Taking and checking the file manifests described in manifests.h. A check
// never changes or removes a file; it only records incidents.
#include "integrity/manifests.h"
#include "platform/platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/random.h"
#include "integrity/incidents.h"
#include "integrity/labels.h"
#include "integrity/mac.h"
#include "integrity/protected_store.h"
#include "storage/files.h"

namespace wm {

namespace {

struct FileManifest {
  const char* name;
  const char* file;
  std::string AppState::*anchor;
  const char* incident;
};

// In this order: the order of recomputation and of the checks at start-up.
const FileManifest kFileManifests[] = {
    {"event", "event.json", &AppState::EventManifestHMAC, "event_tampered"},
    {"queue", "sync_queue.json", &AppState::QueueManifestHMAC, "queue_tampered"},
    {"scanners", "scanners.json", &AppState::ScannersManifestHMAC, "scanners_tampered"},
    {"key_pem", "key.pem", &AppState::KeyPEMManifestHMAC, "key_pem_tampered"},
};

std::string archiveDir(const GateState& st) { return joinPath(st.appDir, kEventArchiveDirName); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Everything recomputation may change, to tell whether the store needs writing.
struct AnchorSnapshot {
  std::string event, queue, scanners, keyPEM;
  std::map<std::string, std::string> archives;

  explicit AnchorSnapshot(const AppState& a)
      : event(a.EventManifestHMAC),
        queue(a.QueueManifestHMAC),
        scanners(a.ScannersManifestHMAC),
        keyPEM(a.KeyPEMManifestHMAC),
        archives(a.ArchiveManifestHMACs) {}
  bool operator==(const AnchorSnapshot&) const = default;
};

// Manifests of the bytes this process itself wrote, by path, with the
// identity the file had right after the write. The anchors are recomputed
// under the state lock after every write of any covered file, and the queue
// file and the archives of a large event are tens of megabytes each: a file
// whose device, inode, size and change time are still those of our own write
// is not read again. (The change time cannot be set back from outside.) Only
// writers that hand over their bytes fill this; every other file is read, and
// the check at start-up never uses it.
// What tells one file from another, and a file from itself after a write.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  time_t ctimeSec = 0;
  long ctimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& sb) {
  const platform::StatTimes t = platform::statTimes(sb);
  return {sb.st_dev, sb.st_ino, sb.st_size, static_cast<time_t>(t.changeSec), t.changeNsec};
}

struct CachedManifest {
  FileIdentity file;
  std::string keyTag, name, manifest;
};

struct ManifestCache {
  Mutex mu;
  std::map<std::string, CachedManifest> byPath GUARDED_BY(mu);
};

ManifestCache& manifestCache() {
  static ManifestCache cache;
  return cache;
}

// Which key took a manifest, without keeping the key.
std::string keyTagOf(std::string_view key) { return hexEncode(hmacSHA256(key, {"manifest cache"})); }

// computeFileManifestHMAC, answered from our own last write when the file is unchanged.
Result<std::string> recomputeFileManifest(std::string_view key, std::string_view name, const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) {
    ManifestCache& cache = manifestCache();
    MutexLock lock(cache.mu);
    auto it = cache.byPath.find(path);
    if (it != cache.byPath.end()) {
      const CachedManifest& c = it->second;
      if (c.file == identityOf(sb) && c.name == name && c.keyTag == keyTagOf(key)) return c.manifest;
    }
  }
  return computeFileManifestHMAC(key, name, path);
}

void keep(const std::string& path, const FileIdentity& file, std::string_view key, std::string_view name,
          std::string manifest) {
  ManifestCache& cache = manifestCache();
  MutexLock lock(cache.mu);
  cache.byPath[path] = CachedManifest{file, keyTagOf(key), std::string(name), std::move(manifest)};
}

// A manifest just read from a file that `before` describes, kept only when the
// file still is that file.
void rememberVerifiedManifest(std::string_view key, std::string_view name, const std::string& path,
                              const std::string& manifest, const struct stat& before) {
  struct stat after;
  if (::stat(path.c_str(), &after) != 0 || identityOf(after) != identityOf(before)) return;
  keep(path, identityOf(after), key, name, manifest);
}

}  // namespace

void rememberFileManifest(std::string_view key, std::string_view name, const std::string& path,
                          std::string_view bytes) {
  rememberFileManifest(key, name, path, computeBytesHMAC(key, name, bytes), bytes.size());
}

void rememberFileManifest(std::string_view key, std::string_view name, const std::string& path,
                          std::string manifest, size_t size) {
  struct stat sb;
  const bool ok = !manifest.empty() && ::stat(path.c_str(), &sb) == 0 && sb.st_size == static_cast<off_t>(size);
  if (ok) {
    keep(path, identityOf(sb), key, name, std::move(manifest));
    return;
  }
  // Whatever was kept for the path is older than this write.
  ManifestCache& cache = manifestCache();
  MutexLock lock(cache.mu);
  cache.byPath.erase(path);
}

std::string integrityMACKey(const GateState& st) {
  const AppState& a = st.appState;
  if (a.LogHMACSeed.empty() || a.Account.MachineHash.empty()) return {};
  return hmacSHA256(a.LogHMACSeed, {kIntegrityKeyLabel, a.Account.MachineHash});
}

std::string computeBytesHMAC(std::string_view key, std::string_view name, std::string_view bytes) {
  if (key.empty()) return {};
  return hexEncode(hmacSHA256(key, {name, "|", bytes}));
}

Result<std::string> computeFileManifestHMAC(std::string_view key, std::string_view name, const std::string& path) {
  auto content = readFile(path);
  if (!content.ok()) {
    if (content.error().isNotFound()) return std::string();
    return content.error();
  }
  return computeBytesHMAC(key, name, *content);
}

std::optional<std::string> verifyFileManifest(std::string_view key, std::string_view name, const std::string& path,
                                              const std::string& anchor) {
  if (anchor.empty()) return std::nullopt;
  const std::string n(name);
  auto m = computeFileManifestHMAC(key, name, path);
  if (!m.ok()) return "read " + n + ": " + m.error().message();
  if (m->empty()) return n + " missing but anchor present";
  if (!constantTimeEqual(*m, anchor)) return n + " manifest mismatch";
  return std::nullopt;
}

std::map<std::string, std::string> computeArchiveManifestMap(const GateState& st, std::string_view key) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::directory_iterator it(archiveDir(st), ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    const std::string file = it->path().filename().string();
    if (!endsWith(file, ".json")) continue;
    auto m = recomputeFileManifest(key, std::string(kArchiveManifestPrefix) + file, it->path().string());
    if (m.ok() && !m->empty()) out[file] = std::move(*m);
  }
  if (ec) return {};
  return out;
}

namespace {

// Enough for every image a few writers can have under way; more means writes
// that failed, whose files the disk holds no longer than the newer ones.
constexpr size_t kMaxAnnouncedPerFile = 8;

bool hasAnnouncements(const AppState& a, std::string_view name) {
  auto it = a.AnnouncedManifests.find(std::string(name));
  return it != a.AnnouncedManifests.end() && !it->second.empty();
}

// Drops the announcements of images up to `version`.
void dropAnnouncedUpTo(AppState& a, std::string_view name, uint64_t version) {
  auto it = a.AnnouncedManifests.find(std::string(name));
  if (it == a.AnnouncedManifests.end()) return;
  std::erase_if(it->second, [version](const AnnouncedManifest& m) { return m.version <= version; });
  if (it->second.empty()) a.AnnouncedManifests.erase(it);
}

const FileManifest* stateFileManifest(std::string_view name) {
  for (const FileManifest& f : kFileManifests)
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace

void announceFileManifestLocked(GateState& st, std::string_view name, uint64_t version, std::string manifest) {
  if (manifest.empty()) return;
  auto& list = st.appState.AnnouncedManifests[std::string(name)];
  list.push_back(AnnouncedManifest{version, std::move(manifest)});
  if (list.size() > kMaxAnnouncedPerFile) list.erase(list.begin());
}

void settleFileManifestLocked(GateState& st, std::string_view name, uint64_t version, const std::string& manifest) {
  const FileManifest* f = stateFileManifest(name);
  if (!f || manifest.empty()) return;
  uint64_t& settled = st.settledManifestVersions[std::string(name)];
  if (version < settled) return;  // a newer image is on disk and anchored
  settled = version;
  st.appState.*f->anchor = manifest;
  dropAnnouncedUpTo(st.appState, name, version);
}

void withdrawFileManifestLocked(GateState& st, std::string_view name, uint64_t version) {
  auto it = st.appState.AnnouncedManifests.find(std::string(name));
  if (it == st.appState.AnnouncedManifests.end()) return;
  std::erase_if(it->second, [version](const AnnouncedManifest& m) { return m.version == version; });
  if (it->second.empty()) st.appState.AnnouncedManifests.erase(it);
}

void forgetFileManifestWritesLocked(GateState& st) {
  st.appState.AnnouncedManifests.clear();
  st.settledManifestVersions["event"] = st.eventVersion;
  st.settledManifestVersions["queue"] = st.syncQueueVersion;
  st.settledManifestVersions["scanners"] = st.scannersVersion;
}

void recomputeManifestAnchorsLocked(GateState& st, bool save) {
  std::string key = integrityMACKey(st);
  if (key.empty()) return;
  AppState& a = st.appState;
  const AnchorSnapshot before(a);

  for (const FileManifest& f : kFileManifests) {
    // A write under way: the disk may still give back the old file, and its
    // writer sets the anchor once the new one is durable.
    if (hasAnnouncements(a, f.name)) continue;
    // A read error keeps the old anchor; an absent file clears it.
    if (auto m = recomputeFileManifest(key, f.name, joinPath(st.appDir, f.file)); m.ok()) a.*f.anchor = std::move(*m);
  }
  a.ArchiveManifestHMACs = computeArchiveManifestMap(st, key);
  secureZero(key);

  // The chains' tails are not recomputed: the store takes them as their
  // mirrors hold them, and a mirror moves only after its rows are committed,
  // so nothing here waits for the door's batch on its way to the disk. (A
  // tail behind the table is what a stop between a commit and the next save
  // leaves, which the start-up accepts.)
  // Written at once: an anchor that reached the store later than its file
  // would be reported as tampering after a stop in between. A failed save
  // leaves the anchors in memory for the next save.
  if (save && AnchorSnapshot(a) != before) saveProtectedState(st).ignore();
}

void verifyManifestsOnLoadLocked(GateState& st) {
  std::string key = integrityMACKey(st);
  if (key.empty()) return;

  for (const FileManifest& f : kFileManifests) {
    const std::string path = joinPath(st.appDir, f.file);
    std::optional<std::string> detail = verifyFileManifest(key, f.name, path, st.appState.*f.anchor);
    // A stop in the middle of the device's own write: the file is the one
    // announced, which becomes its anchor.
    auto announced = st.appState.AnnouncedManifests.find(f.name);
    if (detail && announced != st.appState.AnnouncedManifests.end()) {
      auto m = computeFileManifestHMAC(key, f.name, path);
      if (m.ok() && !m->empty())
        for (const AnnouncedManifest& a : announced->second)
          if (constantTimeEqual(*m, a.manifest)) {
            st.appState.*f.anchor = *m;
            detail.reset();
            break;
          }
    }
    // Whatever was under way ended with the stop.
    if (announced != st.appState.AnnouncedManifests.end()) st.appState.AnnouncedManifests.erase(announced);
    if (detail) recordIntegrityIncidentLocked(st, f.incident, *detail);
  }

  // Copied: recording an incident must not run while the map is being walked.
  const std::map<std::string, std::string> archives = st.appState.ArchiveManifestHMACs;
  const std::string dir = archiveDir(st);
  for (const auto& [file, anchor] : archives) {
    const std::string path = joinPath(dir, file);
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0) {
      const int e = errno;
      // Pruned archives are expected to vanish.
      if (e == ENOENT) continue;
      recordIntegrityIncidentLocked(st, "archive_tampered",
                                    "stat archive " + file + ": stat " + path + ": " + std::strerror(e));
      continue;
    }
    auto m = computeFileManifestHMAC(key, std::string(kArchiveManifestPrefix) + file, path);
    if (!m.ok() || m->empty()) {
      recordIntegrityIncidentLocked(st, "archive_tampered", "read archive " + file + " failed");
      continue;
    }
    if (!constantTimeEqual(*m, anchor)) {
      recordIntegrityIncidentLocked(st, "archive_tampered", "archive " + file + " manifest mismatch");
      continue;
    }
    // Archives are never written again: the anchors taken while this process
    // runs need not read them back.
    rememberVerifiedManifest(key, std::string(kArchiveManifestPrefix) + file, path, *m, sb);
  }
  secureZero(key);
}

}  // namespace wm
