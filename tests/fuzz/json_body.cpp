// Outside bytes through the one strict body reader and into every record the
// device reads: the records of its own files, the payloads it builds and the
// back office's answers. (The phones' and the console's request records are
// private to their routes and are read through the routes themselves, in
// scanner_routes.cpp.)
//
// Input: one selector byte (which record, and whether unknown members are
// allowed), then the body. Beyond what the sanitizers catch, whatever was read
// must survive its own round trip: the JSON the device would write from the
// record reads back without a problem and writes the same text again, or a
// state file or payload written from it would not load the next time.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "cloud/backoffice_records.h"
#include "core/http_types.h"
#include "core/records.h"
#include "core/request.h"
#include "integrity/protected_store.h"
#include "scanners/approval.h"
#include "storage/archive.h"
#include "sync/sync_queue.h"

namespace {

using namespace wm;

template <class T>
void readInto(std::string_view body, bool allowUnknown) {
  HttpRequest req;
  req.method = "POST";
  req.body = std::string(body);
  T first{};
  // What could be read is kept either way, and that is what gets written later.
  decodeJSONWithLimit(req, first, kMaxBodyBytes, allowUnknown).ignore();

  const std::string written = encodeJSON(toJSON(first));
  auto again = parseJSON(written);
  if (!again.ok()) {
    std::fprintf(stderr, "written form does not parse: %s\n%s\n", again.error().message().c_str(), written.c_str());
    std::abort();
  }
  T second{};
  if (Error err = fromJSON(*again, second, /*allowUnknown=*/false)) {
    std::fprintf(stderr, "written form does not read back: %s\n%s\n", err.message().c_str(), written.c_str());
    std::abort();
  }
  const std::string rewritten = encodeJSON(toJSON(second));
  if (rewritten != written) {
    std::fprintf(stderr, "round trip changed the record:\n%s\n%s\n", written.c_str(), rewritten.c_str());
    std::abort();
  }
}

using Records =
    std::tuple<EventConfig, Ticket, Scanner, ScanLog, UsageLedgerEntry, SyncEnvelope, AppState, ExternalConfig,
               ProtectedState, IntegrityIncident, ScannerDashboardRow, ArchivedEventSnapshot, EventSyncPayload,
               ScanEventSyncPayload, WebsiteOperationKeyActivateResponse, WebsiteAccountResponse,
               ClientOperationFetchResponse, ClientOperationEndResponse, WebsiteSyncResponse, std::vector<Ticket>,
               std::vector<Scanner>, std::vector<SyncEnvelope>, std::vector<UsageLedgerEntry>>;

template <size_t... I>
void dispatch(size_t which, std::string_view body, bool allowUnknown, std::index_sequence<I...>) {
  ((which == I ? readInto<std::tuple_element_t<I, Records>>(body, allowUnknown) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr size_t n = std::tuple_size_v<Records>;
  const size_t which = data[0] % n;
  const bool allowUnknown = (data[0] / n) % 2 == 1;
  dispatch(which, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), allowUnknown,
           std::make_index_sequence<n>{});
  return 0;
}
