// Manifests over the plain files in appDir (event.json, sync_queue.json,
// scanners.json, key.pem and the event archives): a MAC of each file's exact
// bytes, taken whenever the device itself writes the file and kept as an
// anchor in the protected store, so an edit made outside the program is found
// at the next start.
//
// Integrity key: HMAC-SHA256 keyed with the seed's bytes as held (not trimmed)
// over kIntegrityKeyLabel ‖ machine hash as held; none when either is empty,
// and then no manifest is taken or checked.
// Manifest of a file: HMAC(integrity key, name ‖ "|" ‖ whole content) as 64
// lower-case hex characters; an absent file has the empty manifest.
//
//   name               file                         anchor (AppState)        incident
//   "event"            event.json                   EventManifestHMAC        event_tampered
//   "queue"            sync_queue.json              QueueManifestHMAC        queue_tampered
//   "scanners"         scanners.json                ScannersManifestHMAC     scanners_tampered
//   "key_pem"          key.pem                      KeyPEMManifestHMAC       key_pem_tampered
//   "archive:" + F     events_archive/F (*.json)    ArchiveManifestHMACs[F]  archive_tampered
//
// Recomputed anchors are written to the protected store at once (when they
// changed). That alone does not keep a stop from looking like tampering: a
// file renamed into place before the store that anchors it (a crash between
// the two, or a power cut that keeps the file's rename and loses the store's)
// would be reported at the next start. So the three state files are written in
// three steps: the store first learns the manifest the file is about to have
// (announced), then the file is renamed into place, then that manifest becomes
// the anchor and the announcement goes. The start accepts the anchor or an
// announced manifest, so every instant of a write reads as untouched, while a
// file matching neither, an edit by anyone else, is still reported. While a
// file has announcements, recomputation leaves its anchor to its writer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/state.h"

namespace wm {

inline constexpr const char* kEventArchiveDirName = "events_archive";
// The manifest name of an archive is this followed by its file name.
inline constexpr std::string_view kArchiveManifestPrefix = "archive:";

// Raw key bytes; empty when the seed or the machine hash is missing.
std::string integrityMACKey(const GateState& st) REQUIRES(st.stateMu);
// Hex manifest of `bytes`; empty without a key.
std::string computeBytesHMAC(std::string_view key, std::string_view name, std::string_view bytes);
// Empty for an absent file; other read errors are returned.
Result<std::string> computeFileManifestHMAC(std::string_view key, std::string_view name, const std::string& path);
// nullopt when the file passes, else the failure detail.
std::optional<std::string> verifyFileManifest(std::string_view key, std::string_view name, const std::string& path,
                                              const std::string& anchor);
std::map<std::string, std::string> computeArchiveManifestMap(const GateState& st, std::string_view key);

// A manifest taken from the bytes the device has just written to `path`, so
// the next recomputation need not read the file back while the file is
// unchanged. Nothing is kept when the file on disk is not that size.
void rememberFileManifest(std::string_view key, std::string_view name, const std::string& path,
                          std::string_view bytes);
// The same with the manifest of those bytes already taken (`size` of them).
void rememberFileManifest(std::string_view key, std::string_view name, const std::string& path,
                          std::string manifest, size_t size);
// After every write of a covered file by the device.
// `save` false leaves the store's write to a caller that saves it right after.
void recomputeManifestAnchorsLocked(GateState& st, bool save = true) REQUIRES(st.stateMu);
// The steps around a write of a state file (name "event", "queue" or
// "scanners", `version` the image written): announced before the write and
// saved in the store by the caller before the file is renamed; settled once
// the write succeeded (the anchor becomes the manifest unless a newer image
// settled first); withdrawn when a newer image was written instead. A failed
// write leaves its announcement, since the disk may hold either file, until a
// later write of the file settles.
void announceFileManifestLocked(GateState& st, std::string_view name, uint64_t version, std::string manifest)
    REQUIRES(st.stateMu);
void settleFileManifestLocked(GateState& st, std::string_view name, uint64_t version, const std::string& manifest)
    REQUIRES(st.stateMu);
void withdrawFileManifestLocked(GateState& st, std::string_view name, uint64_t version) REQUIRES(st.stateMu);
// Remote recovery: the files are gone, and writes still under way must not
// anchor them again.
void forgetFileManifestWritesLocked(GateState& st) REQUIRES(st.stateMu);
// Once at start-up; records an incident per failing file.
void verifyManifestsOnLoadLocked(GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
