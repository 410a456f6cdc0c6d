// The queue of envelopes waiting for the back office, and the payloads they
// carry. Every change the back office must learn about ends in one
// self-contained snapshot of the current event; a newer snapshot of an event
// replaces the older one, so the queue stays short however busy the gates
// are. Only the steps that stop the door build one at once (queueSyncLocked);
// scans, scanner registrations and decisions and the ticket tools leave marks
// that the sync loop turns into one snapshot per pass, encoded and written
// while the door goes on deciding.
//
// Envelope: id "sync_" + 16 hex, kind "event_snapshot", event_id, reason,
// created_at, payload (the EventSyncPayload as a JSON object, kept in memory
// as its text), failure_count.
// An envelope is dropped at its 50th failed delivery, leaving the incident
// "sync_envelope_dropped" as its only trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http_types.h"
#include "core/json_form.h"
#include "core/records.h"
#include "core/state.h"
#include "core/thread_annotations.h"
#include "storage/local_db.h"

namespace wm {

inline constexpr const char* kSyncSchema = "wickmere.client_sync.v1";
inline constexpr const char* kEnvelopeEventSnapshot = "event_snapshot";
inline constexpr const char* kEnvelopeScanEvent = "scan_event";
inline constexpr int64_t kEnvelopeMaxFailures = 50;

struct GateSyncSummary {
  std::string Gate;
  int64_t UniqueAdmissions = 0;
  int64_t EntryTransitions = 0;
};
template <>
struct JsonForm<GateSyncSummary> {
  using G = GateSyncSummary;
  static constexpr auto members =
      std::make_tuple(member("gate", &G::Gate), member("unique_admissions", &G::UniqueAdmissions),
                      member("entry_transitions", &G::EntryTransitions));
};

// The snapshot of one event, in the member order the back office reads.
struct EventSyncPayload {
  std::string Schema;
  std::string Version;
  std::string Reason;
  std::string SentAt;  // RFC 3339, whole seconds, zone offset
  std::string InstanceID;
  std::string InstanceName;
  std::string EventID;
  std::string EventName;
  std::string Venue;
  std::string EventDate;
  std::string WindowStart;
  std::string WindowEnd;
  std::string EventStatus;
  std::string MarketingPermission;
  int64_t UniqueAdmissions = 0;
  int64_t InsideNow = 0;
  int64_t Exited = 0;
  int64_t TotalScans = 0;
  int64_t ApprovedScanners = 0;
  int64_t PendingScanners = 0;
  std::string LastActivity;
  List<GateSyncSummary> GateSummaries;
  List<UsageLedgerEntry> UsageEntries;
  EventConfig Event;
  List<Ticket> Tickets;
  List<Scanner> Scanners;
  int64_t HeartbeatCounter = 0;
  int64_t QREpoch = 0;
  List<IntegrityIncident> IntegrityIncidents;
  int64_t IntegritySeq = 0;
};
template <>
struct JsonForm<EventSyncPayload> {
  using P = EventSyncPayload;
  static constexpr auto members = std::make_tuple(
      member("schema", &P::Schema), member("version", &P::Version), member("reason", &P::Reason),
      member("sent_at", &P::SentAt), member("instance_id", &P::InstanceID), member("instance_name", &P::InstanceName),
      member("event_id", &P::EventID), member("event_name", &P::EventName), member("venue", &P::Venue),
      member("event_date", &P::EventDate), member("window_start", &P::WindowStart, kOmitEmpty),
      member("window_end", &P::WindowEnd, kOmitEmpty), member("event_status", &P::EventStatus),
      member("marketing_permission", &P::MarketingPermission), member("unique_admissions", &P::UniqueAdmissions),
      member("inside_now", &P::InsideNow), member("exited", &P::Exited), member("total_scans", &P::TotalScans),
      member("approved_scanners", &P::ApprovedScanners), member("pending_scanners", &P::PendingScanners),
      member("last_activity", &P::LastActivity, kOmitEmpty), member("gate_summaries", &P::GateSummaries, kOmitEmpty),
      member("usage_entries", &P::UsageEntries, kOmitEmpty), member("event", &P::Event),
      member("tickets", &P::Tickets, kOmitEmpty), member("scanners", &P::Scanners, kOmitEmpty),
      member("heartbeat_counter", &P::HeartbeatCounter), member("qr_epoch", &P::QREpoch),
      member("integrity_incidents", &P::IntegrityIncidents, kOmitEmpty),
      member("integrity_seq", &P::IntegritySeq, kOmitEmpty));
};

// The payload of a "scan_event" envelope. This device no longer queues them,
// but a stored queue may still hold some, and the sync loop delivers them.
struct ScanEventSyncPayload {
  std::string Schema;
  std::string Version;
  std::string Reason;
  std::string SentAt;
  std::string InstanceID;
  std::string InstanceName;
  std::string EventID;
  ScanLog ScanEntry;
  int64_t HeartbeatCounter = 0;
  int64_t QREpoch = 0;
  List<IntegrityIncident> IntegrityIncidents;
  int64_t IntegritySeq = 0;
};
template <>
struct JsonForm<ScanEventSyncPayload> {
  using P = ScanEventSyncPayload;
  static constexpr auto members = std::make_tuple(
      member("schema", &P::Schema), member("version", &P::Version), member("reason", &P::Reason),
      member("sent_at", &P::SentAt), member("instance_id", &P::InstanceID), member("instance_name", &P::InstanceName),
      member("event_id", &P::EventID), member("scan_entry", &P::ScanEntry),
      member("heartbeat_counter", &P::HeartbeatCounter), member("qr_epoch", &P::QREpoch),
      member("integrity_incidents", &P::IntegrityIncidents, kOmitEmpty),
      member("integrity_seq", &P::IntegritySeq, kOmitEmpty));
};

// Queues a snapshot of the current event, replacing every queued snapshot of
// the same event (it goes to the back of the queue). Nothing without an event.
// The whole snapshot is built, encoded and written under the lock: for the
// steps that stop the door anyway (preparing, ending an operation).
void queueSyncLocked(GateState& st, const std::string& reason) REQUIRES(st.stateMu);
// queueSyncLocked in two steps, for a caller that holds the lock throughout
// and has other long work to do beside the encoding (preparing ingests the
// roster on a thread of its own meanwhile): the snapshot is taken and encoded
// now (none without an event, or when the encoding failed) and queued by
// queueEncodedSnapshotLocked once that work has succeeded.
std::optional<SyncEnvelope> encodeSnapshotNowLocked(GateState& st, const std::string& reason) REQUIRES(st.stateMu);
void queueEncodedSnapshotLocked(GateState& st, SyncEnvelope snapshot) REQUIRES(st.stateMu);

// For a change made while the door is running (a scanner registered or
// decided, a ticket blocked or restored): the next sync pass queues the
// snapshot, with `reason` unless a later mark names another. Fifty phones
// registering in a row then cost one snapshot, built once, not fifty, each
// holding the lock while the whole roster is encoded and written.
// The mark is also kept on disk (a few bytes, written once until the next
// pass queues the snapshot): a change answered and followed at once by a crash
// is still reported by the first pass after the restart.
void markSnapshotOwedLocked(GateState& st, const std::string& reason) REQUIRES(st.stateMu);
// The same for a handler that writes its files after the lock: the mark's
// file is left to writeSnapshotOwedMark, called after the lock and before
// the reply, so the door does not wait for it.
void markSnapshotOwedLaterLocked(GateState& st, const std::string& reason) REQUIRES(st.stateMu);
void writeSnapshotOwedMark(GateState& st) EXCLUDES(st.stateMu);
// At start-up, after the event is loaded: a mark left by the last run for
// this event is owed again; one for another event is dropped.
void loadSnapshotOwedMark(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
inline constexpr const char* kSnapshotOwedFile = "snapshot_owed.json";

// A picture of the event taken under the lock, to be encoded and queued
// after it is released. Its roster and usage ledger are read from the
// database after the lock (`read`, begun under it, sees the same moment):
// copying 100,000 tickets under the lock kept the door waiting for a few
// hundred milliseconds. Without a database they are copied under the lock.
struct OwedSnapshot {
  EventSyncPayload payload;  // all but the tickets and usage entries until encoded
  std::unique_ptr<RosterRead> read;
  size_t expectedRows = 0;  // what memory held at the picture: the text is sized from it
  SyncEnvelope envelope;    // everything but the payload
  uint64_t coversMarks = 0; // the owed marks made before the picture
};
// The picture the marks owe (the scans' and markSnapshotOwedLocked's), or
// none; the marks are taken.
std::optional<OwedSnapshot> takeOwedSnapshotLocked(GateState& st) REQUIRES(st.stateMu);
// Encodes the picture, queues it under the lock (unless a newer picture of
// its event is queued) and writes the queue file after the lock is released.
void queueOwedSnapshot(GateState& st, OwedSnapshot s) EXCLUDES(st.stateMu);

EventSyncPayload buildEventSyncPayloadLocked(const GateState& st, const std::string& reason) REQUIRES(st.stateMu);

// One summary per event gate plus any gate named by the ledger or the log,
// ordered by gate name.
std::vector<GateSyncSummary> gateSyncSummariesLocked(const GateState& st) REQUIRES(st.stateMu);

// Counts one failed delivery of the envelope `id`; the 50th drops it with an
// incident. Takes stateMu itself: call it without the lock.
void bumpEnvelopeFailureLocked(GateState& st, const std::string& id, const std::string& failureReason)
    EXCLUDES(st.stateMu);

// Turns the marks into at most one snapshot and one rewrite of scanners.json,
// all under the lock. The sync loop does the same in two steps
// (takeOwedSnapshotLocked, queueOwedSnapshot, flushScannersDirtyLocked).
void flushHotPathDirtiesLocked(GateState& st) REQUIRES(st.stateMu);
// The rewrite of scanners.json the scan path and the heartbeats marked.
void flushScannersDirtyLocked(GateState& st) REQUIRES(st.stateMu);

// The back-office connection pool as the retry route and the network-change
// check see it: a way to drop its idle connections, and how often that was
// done (`idleFlushCount`, reported as "flushes"). The cloud client installs
// the dropper; until then dropping is a no-op and only the count moves.
class IdleConnectionFlush {
 public:
  void setDropper(std::function<void()> drop) {
    std::lock_guard<std::mutex> g(mu_);
    drop_ = std::move(drop);
  }
  // Drops the idle connections and returns the new count.
  int64_t flush() {
    std::function<void()> drop;
    {
      std::lock_guard<std::mutex> g(mu_);
      drop = drop_;
    }
    if (drop) drop();
    return ++count_;
  }
  int64_t count() const { return count_.load(); }

 private:
  std::mutex mu_;
  std::function<void()> drop_;
  std::atomic<int64_t> count_{0};
};

// POST /api/sync/retry-now on the console, behind the local-POST guard.
Handler syncRetryNowHandler(GateState& st, IdleConnectionFlush& pool);

}  // namespace wm
