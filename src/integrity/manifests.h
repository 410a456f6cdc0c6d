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
// changed), so a stop right after a file write cannot leave an anchor older
// than the file and a false tamper report at the next start.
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
// After every write of a covered file by the device.
// `save` false leaves the store's write to a caller that saves it right after.
void recomputeManifestAnchorsLocked(GateState& st, bool save = true) REQUIRES(st.stateMu);
// Once at start-up; records an incident per failing file.
void verifyManifestsOnLoadLocked(GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
