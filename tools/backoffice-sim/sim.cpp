// The stand-in back office's generation, signing, MAC checks and routes (see
// sim.h). Everything is held in memory behind one mutex; no handler keeps it
// across a sleep, so an injected delay never stalls the other calls.
#include "sim.h"

#include "platform/platform.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>

#include "core/random.h"
#include "core/request.h"
#include "core/text.h"
#include "integrity/labels.h"
#include "integrity/mac.h"
#include "web/assets.h"

namespace wm::sim {

namespace {

// Caps for the bounded histories: pushBounded drops the oldest entries once a list grows past its
// cap.
constexpr size_t kCallsKept = 1000;
// Applies to each per-route record list: activations, fetches, syncs, ends and account refreshes.
constexpr size_t kRecordsKept = 500;
// Only the last 20 raw sync bodies are kept for /__control/syncs, oldest removed first.
constexpr size_t kSyncBodiesKept = 20;
// Letters and digits that cannot be mistaken for each other when read aloud or typed.
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";

// Thirty first names and thirty last names, combined by pick into attendee and account names.
const std::vector<std::string_view> kFirstNames = {"Ada",   "Ben",   "Cara", "Dev",  "Elin",  "Femi", "Greta", "Hugo",
                                                   "Ines",  "Jonah", "Kira", "Luca", "Maya",  "Nils", "Oona",  "Pablo",
                                                   "Quinn", "Rosa",  "Sami", "Tess", "Umar",  "Vera", "Wes",   "Xenia",
                                                   "Yusuf", "Zoe",   "Arlo", "Bea",  "Cyrus", "Dana"};
const std::vector<std::string_view> kLastNames = {
    "Abbott",   "Brook",   "Castell",  "Dunmore", "Ellery", "Fairlie", "Garrow", "Hale",  "Ingram", "Jessop",
    "Kerridge", "Lowther", "Marsh",    "Norcott", "Oakley", "Penrose", "Quarry", "Rudd",  "Selby",  "Tarrant",
    "Upton",    "Vance",   "Whitlock", "Yardley", "Aske",   "Birch",   "Carew",  "Dorey", "Eames",  "Frome"};
// "General Admission" appears twice, so it is drawn two times in five and each other type one time
// in five.
const std::vector<std::string_view> kTicketTypes = {"General Admission", "General Admission", "VIP", "Early Bird",
                                                    "Staff"};
const std::vector<std::string_view> kOperationNames = {"Harbour Lights Festival", "Riverside Jazz Night",
                                                       "Winter Market Gala", "Northfield Open Air", "Lantern Parade"};
const std::vector<std::string_view> kVenues = {"Wickmere Quay", "Old Mill Yard", "Marsh Lane Hall",
                                               "Northfield Common"};

// Changes only ASCII A to Z; every other byte, UTF-8 ones included, is copied unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Mirror of lowerASCII: only ASCII a to z are changed, used to compare typed keys against the
// upper-case Operation Key.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Draws one element uniformly with the given generator; from must not be empty, since below(0)
// returns 0.
template <class T>
const T& pick(SimRandom& rng, const std::vector<T>& from) {
  return from[rng.below(from.size())];
}

// Today's local date and the local zone as "Z" or "+HH:MM".
void localDateAndZone(std::string& date, std::string& zone) {
  // The offset from localUtcOffset is read as seconds; e.g. -19800 gives sign '-', 19800 / 3600 =
  // 5 hours and (19800 % 3600) / 60 = 30 minutes, so zone "-05:30".
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  date = buf;
  long off = wm::platform::localUtcOffset(static_cast<int64_t>(t));
  if (off == 0) {
    zone = "Z";
    return;
  }
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  zone = buf;
}

// Records are replies built as maps: keys in ascending order, like every other reply.
void pushBounded(json::array& a, json::object v, size_t cap) {
  a.push_back(sortedObject(std::move(v)));
  if (a.size() > cap) a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() - cap));
}

// Escapes the five characters that matter both in element text and in double- or single-quoted
// attribute values, so names and payloads cannot break the ticket page markup.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns the value of one hex digit of either case, or -1 so that hexDecode can reject the whole
// string.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a control body: empty means "no members".
Result<json::value> controlBody(HttpRequest& req) {
  // A body of only whitespace counts as empty, so the control routes then keep every current
  // value.
  if (trimSpace(req.body).empty()) return json::value(json::object{});
  return readJSONBody(req, kMaxBodyBytes);
}

// --- control records ---

struct FailControl {
  // A body with no members asks for one failure answered with 503, on any path, with no delay.
  int64_t Count = 1;
  int64_t Status = 503;
  std::string Error;
  std::string Raw;
  int64_t DelayMs = 0;
  // An empty list matches every endpoint; otherwise only calls whose route path is listed are
  // failed.
  std::vector<std::string> Paths;
};
struct LockControl {
  // Only used as the target of fromJSON; the control route seeds it with the current values before
  // reading the body.
  bool Locked = true;
  std::string Message;
};
struct EndAnswerControl {
  bool Closed = true;
};
struct RecoveryControl {
  // Recovery sequence handed to devices by the account route; Unlock also clears the machine lock.
  int64_t Seq = 0;
  bool Unlock = true;
};
struct SyncAnswerControl {
  // An empty value leaves sync answers reporting the operation's own state.
  std::string OperationState;
  bool AckIncidents = true;
};
struct FetchAnswerControl {
  // When false, fetch reports MachineStatus and Message instead of the bundle.
  bool Assigned = true;
  std::string MachineStatus;
  std::string Message;
};
struct AccountControl {
  std::string ID;
  std::string FullName;
  std::string Email;
  bool IsVerified = false;
  std::string Token;
};

}  // namespace

}  // namespace wm::sim

namespace wm {
// Maps wire names to members for fromJSON and toJSON; the control routes read with unknown members
// refused, so a misspelt member name fails the request.
template <>
struct JsonForm<sim::FailControl> {
  using R = sim::FailControl;
  static constexpr auto members =
      std::make_tuple(member("count", &R::Count), member("status", &R::Status), member("error", &R::Error),
                      member("raw", &R::Raw), member("delay_ms", &R::DelayMs), member("paths", &R::Paths));
};
template <>
struct JsonForm<sim::LockControl> {
  using R = sim::LockControl;
  static constexpr auto members = std::make_tuple(member("locked", &R::Locked), member("message", &R::Message));
};
template <>
struct JsonForm<sim::EndAnswerControl> {
  static constexpr auto members = std::make_tuple(member("closed", &sim::EndAnswerControl::Closed));
};
template <>
struct JsonForm<sim::RecoveryControl> {
  using R = sim::RecoveryControl;
  static constexpr auto members = std::make_tuple(member("seq", &R::Seq), member("unlock", &R::Unlock));
};
template <>
struct JsonForm<sim::SyncAnswerControl> {
  using R = sim::SyncAnswerControl;
  static constexpr auto members =
      std::make_tuple(member("operation_state", &R::OperationState), member("ack_incidents", &R::AckIncidents));
};
template <>
struct JsonForm<sim::FetchAnswerControl> {
  using R = sim::FetchAnswerControl;
  static constexpr auto members = std::make_tuple(
      member("assigned", &R::Assigned), member("machine_status", &R::MachineStatus), member("message", &R::Message));
};
template <>
struct JsonForm<sim::AccountControl> {
  using R = sim::AccountControl;
  static constexpr auto members =
      std::make_tuple(member("id", &R::ID), member("full_name", &R::FullName), member("email", &R::Email),
                      member("is_verified", &R::IsVerified), member("token", &R::Token));
};
}  // namespace wm

namespace wm::sim {

// --- keys of the sync request and the end report ---

namespace {

// The words of a literal, as views into it.
std::vector<std::string_view> words(std::string_view text) {
  // Splits on single spaces, skipping empty words, so "a  b" gives "a" and "b". The views point
  // into the argument, so it must outlive them; here it is always a string literal.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t sp = std::min(text.find(' '), text.size());
    if (sp > 0) out.push_back(text.substr(0, sp));
    text.remove_prefix(std::min(sp + 1, text.size()));
  }
  return out;
}

}  // namespace

// The wire contract, written out rather than taken from the device's records:
// a member the device drops from its record must be missed here.
const std::vector<std::string_view>& syncRequestKeys(std::string_view kind) {
  // Built once, on first use, by a thread-safe static initialisation; the order of the words is
  // the order in which sync checks for missing members.
  static const std::vector<std::string_view> scanEvent = words(
      "kind schema version reason sent_at instance_id instance_name event_id scan_entry machine_hash "
      "machine_name heartbeat_counter qr_epoch integrity_incidents integrity_seq");
  static const std::vector<std::string_view> snapshot = words(
      "kind schema version reason sent_at instance_id instance_name event_id event_name venue event_date "
      "window_start window_end event_status marketing_permission unique_admissions inside_now exited "
      "total_scans approved_scanners pending_scanners last_activity gate_summaries usage_entries event "
      "tickets scanners machine_hash machine_name heartbeat_counter qr_epoch integrity_incidents "
      "integrity_seq");
  // Any kind other than the scan-event one, including a missing or empty kind, is checked against
  // the snapshot keys.
  return kind == kEnvelopeScanEvent ? scanEvent : snapshot;
}

// Only these list members may arrive as null; sync refuses null for every other key.
bool syncKeyMayBeNull(std::string_view key) {
  return key == "gate_summaries" || key == "usage_entries" || key == "tickets" || key == "scanners" ||
         key == "integrity_incidents";
}

// Every key listed must be present and non-null in an end request before it is decoded.
const std::vector<std::string_view>& endRequestKeys() {
  static const std::vector<std::string_view> keys = {"operation_id", "unique_admissions", "consumed_admissions",
                                                     "integrity_locked", "client_end_reason"};
  return keys;
}

// --- randomness ---

SimRandom::SimRandom(std::string_view seed) : seeded_(true) {
  // The seed becomes an HMAC key under a fixed label, so the same seed always yields the same byte
  // stream and so the same generated operation.
  key_ = hmacSHA256("wickmere-backoffice-sim.seed.v1", {seed});
}

void SimRandom::fill(void* out, size_t n) {
  // An unseeded generator draws straight from the system source and is not repeatable.
  if (!seeded_) {
    randomBytes(out, n);
    return;
  }
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Counter mode: when the current block is used up, the next block is the HMAC of the 8-byte
    // counter, then the counter moves on, so no block repeats within one generator.
    if (used_ >= block_.size()) {
      char ctr[8];
      // Big-endian counter bytes; e.g. counter 1 becomes seven zero bytes followed by 0x01.
      for (int i = 0; i < 8; ++i) ctr[i] = static_cast<char>(counter_ >> (56 - 8 * i));
      ++counter_;
      block_ = hmacSHA256(key_, {std::string_view(ctr, 8)});
      used_ = 0;
    }
    *p++ = static_cast<unsigned char>(block_[used_++]);
    --n;
  }
}

uint64_t SimRandom::below(uint64_t n) {
  if (n == 0) return 0;
  // Rejection keeps the draw uniform: values in the incomplete last span are redrawn.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    fill(&v, sizeof v);
    if (v < limit) return v % n;
  }
}

// Returns 2 * nBytes hex characters; e.g. hex(6) gives the 12 characters after "op_" or "key_".
std::string SimRandom::hex(size_t nBytes) {
  std::string raw(nBytes, '\0');
  fill(raw.data(), nBytes);
  return hexEncode(raw);
}

// Each character is drawn independently with below, so every alphabet letter is equally likely;
// the alphabet must not be empty.
std::string SimRandom::chars(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[below(alphabet.size())];
  return out;
}

// --- generation ---

std::string operationKeySuffix(std::string_view key) {
  // The last four characters of the trimmed key, shown to the device as its key hint; a key of
  // four characters or fewer comes back whole.
  const std::string k = trimSpace(key);
  return k.size() <= 4 ? k : k.substr(k.size() - 4);
}

GeneratedOperation generateOperation(const SimOptions& opt) {
  // With --seed every draw below is repeatable; without it the operation differs each run.
  SimRandom rng = opt.seed ? SimRandom(*opt.seed) : SimRandom();
  GeneratedOperation g;
  auto group = [&] { return rng.chars(kCodeAlphabet, 4); };
  // Four groups of four from the 30-character alphabet, e.g. shaped "WMOK-XXXX-XXXX-XXXX-XXXX";
  // activation compares against this exact upper-case form.
  g.operationKey = "WMOK-" + group() + "-" + group() + "-" + group() + "-" + group();
  g.keyID = "key_" + rng.hex(6);

  std::string today, zone;
  localDateAndZone(today, zone);
  const std::string date = opt.date.empty() ? today : opt.date;

  ClientOperationBundle& b = g.bundle;
  b.ID = "op_" + rng.hex(6);
  b.Name = std::string(pick(rng, kOperationNames));
  b.Organizer = "Wickmere Demo Events";
  b.Venue = std::string(pick(rng, kVenues));
  b.OperationDate = date;
  b.WindowStart = date + "T17:00:00" + zone;
  b.WindowEnd = date + "T23:30:00" + zone;
  b.Notes = "Generated by the stand-in back office.";
  b.MarketingPermission = "private";
  b.LifecycleState = "prepared";
  b.QRSigningKey = rng.hex(32);
  // below(9) is 0 to 8, so the epoch is 1 to 9.
  b.QREpoch = 1 + static_cast<int64_t>(rng.below(9));
  b.LogHMACKey = rng.hex(32);
  b.PairingRequired = false;
  b.Gates = uniqueTrimmed(opt.gates);

  // Gates was assigned just above, so the dereference reads the de-duplicated list.
  const std::vector<std::string>& gates = *b.Gates;
  std::vector<ClientOperationAttendee> attendees;
  std::set<std::string> codes;
  bool anyVoided = false, anyReentry = false;
  for (int64_t i = 0; i < opt.attendees; ++i) {
    ClientOperationAttendee a;
    // Redraws until the set accepts the code, so ticket codes within one roster are distinct; 30^8
    // possible codes keep retries rare.
    do {
      a.TicketCode = "TK-" + group() + "-" + group();
    } while (!codes.insert(a.TicketCode).second);
    const std::string first(pick(rng, kFirstNames)), last(pick(rng, kLastNames));
    a.Attendee = first + " " + last;
    a.Email = lowerASCII(first + "." + last) + "@example.com";
    // 100 + below(900) is 100 to 999, so the number always ends in three digits.
    a.Phone = "+44 7700 900" + std::to_string(100 + rng.below(900));
    a.TicketType = std::string(pick(rng, kTicketTypes));
    a.AllowedGates = std::vector<std::string>{};
    // Most tickets open every gate; some are bound to one.
    if (gates.size() > 1 && rng.below(100) < 15) a.AllowedGates->push_back(pick(rng, gates));
    // One draw decides both: 0 to 4 voided (5%), 5 to 34 valid with re-entry (30%), the rest valid
    // without it, so a voided ticket never gets re-entry from the draw.
    const uint64_t r = rng.below(100);
    a.Status = r < 5 ? "voided" : "valid";
    a.ReentryAllowed = r >= 5 && r < 35;
    anyVoided = anyVoided || a.Status == "voided";
    anyReentry = anyReentry || a.ReentryAllowed;
    attendees.push_back(std::move(a));
  }
  // A demo roster always shows both cases, however small it is.
  if (!anyReentry && !attendees.empty()) attendees.front().ReentryAllowed = true;
  // A voided ticket is forced onto the last one only with two or more tickets, so it does not land
  // on the same ticket as the forced re-entry.
  if (!anyVoided && attendees.size() >= 2) {
    attendees.back().Status = "voided";
    attendees.back().ReentryAllowed = false;
  }
  b.Attendees = std::move(attendees);

  // Drawn after the roster, so under a fixed seed the account name depends on the number of
  // attendees.
  const std::string first(pick(rng, kFirstNames)), last(pick(rng, kLastNames));
  g.account.ID = "acct_" + rng.hex(6);
  g.account.FullName = first + " " + last;
  g.account.Email = lowerASCII(first + "." + last) + "@example.com";
  g.account.IsVerified = true;
  return g;
}

// --- signing and verification ---

namespace {

// Two hex digits per byte, either case; nothing when anything else is found.
std::optional<std::string> hexDecode(std::string_view hex) {
  // An odd length is refused outright; an empty string decodes to an empty key, which
  // signedTicketPayload then refuses.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Always lower case, so verifyScanEntryMAC can compare against a lower-cased received value.
std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The entry-MAC check is the back office's own code, not the device's: a
// mistake in the device's derivation must show up as a refused scan.
std::string opensslHMAC(std::string_view key, std::string_view message) {
  // Returns an empty string if OpenSSL's HMAC fails; the stack copy of the digest is wiped once it
  // has been copied out.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len) == nullptr)
    return {};
  std::string mac(reinterpret_cast<const char*>(out), len);
  OPENSSL_cleanse(out, sizeof out);
  return mac;
}

}  // namespace

// Builds "WM1|<operation>|<code>|<epoch>|<mac>", where the MAC covers the same operation, code and
// epoch joined by '|' and is cut to its first 32 hex characters. A missing or undecodable key
// returns an empty string; the decoded key is wiped after use.
std::string signedTicketPayload(std::string_view qrSigningKeyHex, std::string_view operationID, std::string_view code,
                                int64_t epoch) {
  auto key = hexDecode(trimSpace(qrSigningKeyHex));
  if (!key || key->empty()) return {};
  const std::string normalised = normalizeTicketCode(code);
  const std::string epochText = std::to_string(epoch);
  const std::string mac = hexEncode(hmacSHA256(*key, {operationID, "|", normalised, "|", epochText}));
  secureZero(*key);
  return "WM1|" + std::string(operationID) + "|" + normalised + "|" + epochText + "|" + mac.substr(0, 32);
}

// Derives the per-machine log key: HMAC-SHA256 keyed with the key label plus the trimmed log key,
// over the machine label plus the trimmed machine hash; the result is raw bytes, not hex.
std::string eventLogHMACKey(std::string_view eventLogKey, std::string_view machineHash) {
  std::string key = std::string(kEventLogKeyLabel) + trimSpace(eventLogKey);
  std::string out = opensslHMAC(key, std::string(kMachineLabel) + trimSpace(machineHash));
  secureZero(key);
  return out;
}

// The message is the six fields joined by '|' in this exact order; changing order or separator
// changes every MAC the device sends.
std::string scanEntryMAC(std::string_view eventLogKey, std::string_view machineHash, const ScanLog& e) {
  std::string key = eventLogHMACKey(eventLogKey, machineHash);
  const std::string message = e.Time + "|" + e.Code + "|" + e.Attendee + "|" + e.Gate + "|" + e.Device + "|" + e.Result;
  std::string mac = lowerHex(opensslHMAC(key, message));
  secureZero(key);
  return mac;
}

// The received MAC is trimmed and lower-cased, so upper-case hex is accepted. Lengths are compared
// first, and CRYPTO_memcmp then takes the same time wherever the bytes differ.
bool verifyScanEntryMAC(std::string_view eventLogKey, std::string_view machineHash, const ScanLog& e) {
  const std::string given = lowerASCII(trimSpace(e.HMAC));
  const std::string want = scanEntryMAC(eventLogKey, machineHash, e);
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

// Splits on '&' and then the first '=' in each part, percent-decoding both sides; empty parts are
// skipped and a part with no '=' gets an empty value. emplace keeps the first of repeated keys,
// e.g. "a=1&a=2" gives a = "1".
std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string k = percentDecode(part.substr(0, eq));
    std::string v = eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1));
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// --- the service ---

BackOffice::BackOffice(GeneratedOperation op, Clock clock) : clock_(std::move(clock)), op_(std::move(op)) {
  // Both come from randomHex, not from the seeded generator, so tokens differ on every run even
  // with --seed.
  accountToken_ = "wmat_" + randomHex(24);
  tokenKey_ = randomHex(32);
  // A back office has its operation ready to hand out; encoding it here keeps
  // the stand-in's own work out of the device's preparing time.
  assignedFetchBody_ = assignedFetchBody();
}

// Encodes an assigned fetch reply with the current bundle; fetch serves this text as is, so it
// must be rebuilt whenever the bundle changes.
std::string BackOffice::assignedFetchBody() const {
  ClientOperationFetchResponse out;
  out.Ok = true;
  out.Operation = toJSON(op_.bundle);
  out.MachineStatus = "assigned";
  return encodeJSON(toJSON(out)) + "\n";
}

std::string BackOffice::operationKey() const {
  std::lock_guard<std::mutex> g(mu_);
  // Taken under mu_ because the operation can be replaced by the control routes while requests
  // run.
  return op_.operationKey;
}

std::string BackOffice::operationID() const {
  std::lock_guard<std::mutex> g(mu_);
  return op_.bundle.ID;
}

// The names written into call and sync records and into the state report.
const char* BackOffice::credName(Cred c) {
  switch (c) {
    case Cred::device:
      return "device";
    case Cred::account:
      return "account";
    case Cred::invalid:
      return "invalid";
    case Cred::none:
      break;
  }
  return "none";
}

std::string BackOffice::now() const { return formatRFC3339(clock_()); }

std::string BackOffice::tokenMAC(std::string_view token) const {
  // Tokens are kept only as MACs, so the state report and a memory dump show no credential.
  return hmacSHA256(tokenKey_, {token});
}

// Clears heartbeat, epoch, snapshot and accepted-usage tracking; the caller must hold mu_. Used by
// recovery, reset and the first account refresh after a recovery.
void BackOffice::forgetIntegrityTrackingLocked() {
  lastHeartbeat_.clear();
  highestEpoch_.clear();
  snapshotsSeen_.clear();
  acceptedUsage_.clear();
}

// A closed operation reports "closed" whatever the bundle's lifecycle state says; the caller holds
// mu_.
std::string BackOffice::currentOperationStateLocked() const {
  return closed_ ? std::string("closed") : op_.bundle.LifecycleState;
}

// No header gives Cred::none; a header present but not a usable Bearer token gives Cred::invalid.
// The scheme match ignores case, and a device token wins over the account token. Called with mu_
// held, since devices_ and accountToken_ may change.
BackOffice::Auth BackOffice::authenticate(const HttpRequest& req) const {
  Auth a;
  const std::string h = trimSpace(req.header("Authorization"));
  if (h.empty()) return a;
  a.cred = Cred::invalid;
  if (h.size() < 7 || lowerASCII(h.substr(0, 7)) != "bearer ") return a;
  const std::string token = trimSpace(std::string_view(h).substr(7));
  if (token.empty()) return a;
  const std::string mac = tokenMAC(token);
  // Every stored token is compared, whichever matches, so timing tells nothing.
  bool isAccount = constantTimeEqual(mac, tokenMAC(accountToken_));
  const Device* found = nullptr;
  for (const Device& d : devices_)
    if (constantTimeEqual(mac, d.tokenMAC) && !found) found = &d;
  if (found) {
    a.cred = Cred::device;
    a.deviceID = found->id;
  } else if (isAccount) {
    a.cred = Cred::account;
  }
  return a;
}

// Takes mu_ itself, so it must be called after the handler's lock is released, as endpoint does.
void BackOffice::recordCall(const HttpRequest& req, int status, const Auth& auth) {
  json::object c;
  c["at"] = now();
  c["method"] = req.method;
  c["path"] = req.path;
  c["query"] = req.query;
  c["status"] = status;
  c["credential"] = credName(auth.cred);
  c["authorization_sent"] = req.hasHeader("Authorization");
  c["content_type"] = req.header("Content-Type");
  std::lock_guard<std::mutex> g(mu_);
  pushBounded(calls_, std::move(c), kCallsKept);
}

Handler BackOffice::endpoint(std::string path, std::string method, bool accountOnly, bool needsCredential,
                             Endpoint fn) {
  // Flow of every device-facing call: pick a pending failure rule and authenticate under mu_, then
  // outside the lock apply the rule, or check method and credential and run the handler, and
  // finally record the call.
  return [this, path, method, accountOnly, needsCredential, fn](HttpRequest& req, HttpResponse& res) {
    std::optional<FailRule> rule;
    Auth auth;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Rules are tried in the order they were added; the first one with uses left that matches
      // this path is used once for this call.
      for (FailRule& f : failures_) {
        if (f.remaining <= 0) continue;
        if (!f.paths.empty() && std::find(f.paths.begin(), f.paths.end(), path) == f.paths.end()) continue;
        --f.remaining;
        rule = f;
        break;
      }
      // Exhausted rules are removed here, so the state report lists only rules still pending.
      std::erase_if(failures_, [](const FailRule& f) { return f.remaining <= 0; });
      auth = authenticate(req);
    }
    if (rule) {
      if (rule->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
      // A rule with status 0 only delays; the call then goes on to the normal handler.
      if (rule->status > 0) {
        if (!rule->raw.empty()) {
          res.status = static_cast<int>(rule->status);
          // A raw body that parses as JSON is sent as JSON; anything else is labelled HTML, so an
          // error page from a proxy can be imitated.
          res.setHeader("Content-Type", parseJSON(rule->raw).ok() ? "application/json" : "text/html; charset=utf-8");
          res.body = rule->raw;
        } else {
          writeError(res, static_cast<int>(rule->status),
                     rule->error.empty() ? "back office unavailable (simulated " + std::to_string(rule->status) + ")"
                                         : rule->error);
        }
        recordCall(req, res.status, auth);
        return;
      }
    }
    if (req.method != method) {
      writeError(res, 405, method + " required");
    } else if (needsCredential &&
               (accountOnly ? auth.cred != Cred::account : auth.cred != Cred::device && auth.cred != Cred::account)) {
      writeError(res, 401, accountOnly ? "invalid or missing account token" : "invalid or missing device token");
    } else {
      (this->*fn)(req, res, auth);
    }
    recordCall(req, res.status, auth);
  };
}

// Body parsing happens before taking mu_. Each successful activation adds a new device, even for a
// machine hash already seen; the token is returned only in this reply, and only its MAC is kept.
void BackOffice::activate(HttpRequest& req, HttpResponse& res, const Auth&) {
  auto body = readJSONBody(req, kMaxBodyBytes);
  WebsiteOperationKeyActivateRequest in;
  if (!body.ok()) return writeError(res, 400, "invalid activation request: " + body.error().message());
  if (Error err = fromJSON(*body, in, false))
    return writeError(res, 400, "invalid activation request: " + err.message());

  std::lock_guard<std::mutex> g(mu_);
  json::object rec = toJSON(in).as_object();
  rec["at"] = now();
  const std::string key = trimSpace(in.ActivationKey);
  auto refuse = [&](int status, const std::string& msg) {
    rec["error"] = msg;
    pushBounded(activations_, std::move(rec), kRecordsKept);
    writeError(res, status, msg);
  };
  if (key.empty()) return refuse(400, "activation_key is required");
  // The typed key is trimmed and upper-cased first, so a key entered in lower case still matches.
  if (!constantTimeEqual(upperASCII(key), op_.operationKey))
    return refuse(404, "Operation Key not recognised. Check the key and try again.");

  Device d;
  d.id = "dev_" + randomHex(6);
  d.machineHash = trimSpace(in.MachineHash);
  d.machineName = trimSpace(in.MachineName);
  // Unnamed machines are numbered by the device count, e.g. with two devices already the new one
  // is "Gate Device 3".
  d.label = d.machineName.empty() ? "Gate Device " + std::to_string(devices_.size() + 1) : d.machineName;
  std::string token = "wmdt_" + randomHex(24);
  d.tokenMAC = tokenMAC(token);
  d.activatedAt = now();
  devices_.push_back(d);

  WebsiteOperationKeyActivateResponse out;
  out.DeviceToken = std::move(token);
  out.Operation = {op_.bundle.ID, op_.bundle.Name, op_.bundle.Venue, op_.bundle.OperationDate,
                   currentOperationStateLocked()};
  out.Device = {d.id, d.label};
  out.Key = {op_.keyID, operationKeySuffix(op_.operationKey)};
  rec["device_id"] = d.id;
  pushBounded(activations_, std::move(rec), kRecordsKept);
  // The device's record has no `ok`; the back office sends one all the same.
  json::value record = toJSON(out);
  json::object reply{{"ok", true}};
  // "ok" is inserted first and emplace never replaces an existing member, so the reply keeps ok =
  // true.
  for (auto& kv : record.as_object()) reply.emplace(kv.key(), std::move(kv.value()));
  writeJSON(res, 200, reply);
  // The token was moved into out; this wipes that copy once the reply body has been written.
  secureZero(out.DeviceToken);
}

// Every fetch is recorded, whatever the answer. A lock set by sync or by control wins over an
// unassigned answer, which wins over the operation itself.
void BackOffice::fetch(HttpRequest& req, HttpResponse& res, const Auth& auth) {
  auto q = parseQuery(req.query);
  std::lock_guard<std::mutex> g(mu_);
  json::object rec;
  rec["at"] = now();
  rec["machine_hash"] = q["machine_hash"];
  rec["machine_name"] = q["machine_name"];
  rec["credential"] = credName(auth.cred);
  rec["device_id"] = auth.deviceID;
  pushBounded(fetches_, std::move(rec), kRecordsKept);

  ClientOperationFetchResponse out;
  out.Ok = true;
  if (locked_) {
    out.MachineStatus = "locked";
    out.Message = lockMessage_;
  } else if (!fetchAssigned_) {
    out.MachineStatus = fetchMachineStatus_;
    out.Message = fetchMessage_;
  } else {
    // The same answer every time until the operation changes.
    if (assignedFetchBody_.empty()) assignedFetchBody_ = assignedFetchBody();
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = assignedFetchBody_;
    return;
  }
  writeJSON(res, 200, toJSON(out));
}

namespace {

// What the sync route reads from either payload kind.
struct SyncSeen {
  // Fields common to both payload kinds plus those of one kind; the ones the other kind lacks keep
  // their defaults, e.g. UniqueAdmissions stays 0 for scan events.
  std::string Kind, MachineHash, Schema, Reason, EventID;
  int64_t HeartbeatCounter = 0, QREpoch = 0, UniqueAdmissions = 0;
  List<UsageLedgerEntry> UsageEntries;
  List<IntegrityIncident> IntegrityIncidents;
  ScanLog ScanEntry;
};

// Decodes the payload with the device's own record type, refusing unknown members, then copies out
// what sync checks.
template <class Payload>
Error decodeSyncPayload(const json::value& o, SyncSeen& out) {
  Payload p;
  if (Error err = fromJSON(o, p, /*allowUnknown=*/false)) return err;
  out.Schema = p.Schema;
  out.Reason = p.Reason;
  out.EventID = p.EventID;
  out.HeartbeatCounter = p.HeartbeatCounter;
  out.QREpoch = p.QREpoch;
  out.IntegrityIncidents = std::move(p.IntegrityIncidents);
  if constexpr (std::is_same_v<Payload, EventSyncPayload>) {
    out.UniqueAdmissions = p.UniqueAdmissions;
    out.UsageEntries = std::move(p.UsageEntries);
  } else {
    out.ScanEntry = std::move(p.ScanEntry);
  }
  return Error::none();
}

}  // namespace

void BackOffice::sync(HttpRequest& req, HttpResponse& res, const Auth& auth) {
  auto body = readJSONBody(req, kSyncBodyLimit);
  if (!body.ok()) return writeError(res, 400, "invalid sync request: " + body.error().message());
  if (!body->is_object()) return writeError(res, 400, "invalid sync request: not a JSON object");
  const json::object& obj = body->as_object();
  const json::value* kindV = obj.if_contains("kind");
  // A missing or non-string kind becomes empty, which selects the snapshot key list and the
  // snapshot decoder.
  const std::string kind = kindV && kindV->is_string() ? std::string(kindV->get_string()) : std::string();
  const auto& keys = syncRequestKeys(kind);
  // Every member must be one the wire contract names; an extra one is refused before any decoding.
  for (const auto& kv : obj)
    if (std::find(keys.begin(), keys.end(), kv.key()) == keys.end())
      return writeError(res, 400, "invalid sync request: unknown member \"" + std::string(kv.key()) + "\"");
  for (std::string_view k : keys) {
    const json::value* v = obj.if_contains(k);
    if (!v) return writeError(res, 400, "invalid sync request: missing member \"" + std::string(k) + "\"");
    // The records read null as empty; only a list is sent as null.
    if (v->is_null() && !syncKeyMayBeNull(k))
      return writeError(res, 400, "invalid sync request: member \"" + std::string(k) + "\" is null");
  }
  SyncRequestIdentity id;
  if (Error err = fromJSON(*body, id)) return writeError(res, 400, "invalid sync request: " + err.message());
  json::value payloadJSON = obj;
  // The envelope members are read by SyncRequestIdentity and removed, because the payload records
  // refuse unknown members.
  for (std::string_view k : {"kind", "machine_hash", "machine_name"}) payloadJSON.as_object().erase(k);
  // The rest is the payload of the kind, read with the device's own record.
  SyncSeen in;
  Error err = id.Kind == kEnvelopeScanEvent ? decodeSyncPayload<ScanEventSyncPayload>(payloadJSON, in)
                                            : decodeSyncPayload<EventSyncPayload>(payloadJSON, in);
  if (err) return writeError(res, 400, "invalid sync request: " + err.message());
  in.Kind = id.Kind;
  in.MachineHash = id.MachineHash;
  if (in.Schema != kSyncSchema)
    return writeError(res, 400, "invalid sync request: unknown schema \"" + in.Schema + "\"");

  std::lock_guard<std::mutex> g(mu_);
  // All account-authenticated syncs share the sender "account", so they share heartbeat and epoch
  // tracking.
  const std::string sender = auth.cred == Cred::device ? auth.deviceID : std::string("account");
  // Trimmed and lower-cased, so tracking is keyed the same however the device writes the event ID.
  const std::string event = lowerASCII(trimSpace(in.EventID));
  const bool scanEvent = in.Kind == kEnvelopeScanEvent;
  json::object rec;
  rec["at"] = now();
  rec["kind"] = in.Kind;
  rec["reason"] = in.Reason;
  rec["event_id"] = in.EventID;
  rec["machine_hash"] = in.MachineHash;
  rec["heartbeat_counter"] = in.HeartbeatCounter;
  rec["qr_epoch"] = in.QREpoch;
  rec["unique_admissions"] = in.UniqueAdmissions;
  rec["usage_entries"] = static_cast<int64_t>(items(in.UsageEntries).size());
  rec["integrity_incidents"] = static_cast<int64_t>(items(in.IntegrityIncidents).size());
  rec["credential"] = credName(auth.cred);
  rec["device_id"] = auth.deviceID;
  // Kept before any refusal below, so /__control/syncs also shows bodies that were refused.
  lastSyncBodies_.push_back(*body);
  if (lastSyncBodies_.size() > kSyncBodiesKept) lastSyncBodies_.erase(lastSyncBodies_.begin());

  auto refuse = [&](int status, const std::string& msg) {
    rec["status"] = status;
    rec["error"] = msg;
    pushBounded(syncs_, std::move(rec), kRecordsKept);
    writeError(res, status, msg);
  };
  // What a real back office does on finding the data inconsistent: it keeps
  // the machine locked until a recovery, and tells the device why.
  auto refuseAndLock = [&](const char* msg, const std::string& detail) {
    locked_ = true;
    refuse(409, msg + detail);
  };
  auto lastAndGot = [](const char* what, int64_t last, int64_t got) {
    return " (" + std::string(what) + " " + std::to_string(last) + ", got " + std::to_string(got) + ")";
  };

  // The device raises its counter for every attempt, refused ones included, so
  // the counter of each sync that passes this check is remembered whatever is
  // decided after it; only a refused heartbeat leaves the last one in place.
  if (auto last = lastHeartbeat_.find(sender); last != lastHeartbeat_.end() && in.HeartbeatCounter <= last->second)
    return refuseAndLock(kHeartbeatRegression, lastAndGot("last", last->second, in.HeartbeatCounter));
  lastHeartbeat_[sender] = in.HeartbeatCounter;

  // Only scan events are matched against the operation ID; snapshots for another event pass on and
  // are tracked under their own event key.
  if (scanEvent && !equalFold(trimSpace(in.EventID), trimSpace(op_.bundle.ID)))
    return refuse(404, "unknown operation for this device");
  int64_t highestEpoch = in.QREpoch;
  if (auto bySender = highestEpoch_.find(sender); bySender != highestEpoch_.end())
    if (auto e = bySender->second.find(event); e != bySender->second.end()) {
      // Example: highest 3 and a sync with epoch 2 gives " (highest 3, got 2)" and a lock; an
      // equal or higher epoch passes.
      if (in.QREpoch < e->second) return refuseAndLock(kEpochRegression, lastAndGot("highest", e->second, in.QREpoch));
      highestEpoch = e->second;
    }

  // Codes this sync brings that the event has not accepted yet.
  const auto acceptedIt = acceptedUsage_.find(event);
  const size_t acceptedBefore = acceptedIt == acceptedUsage_.end() ? 0 : acceptedIt->second.size();
  std::set<std::string> fresh;
  if (scanEvent) {
    // Scan events for an event are refused, with a lock, until a snapshot for it has been accepted
    // from any sender.
    if (!snapshotsSeen_.contains(event)) return refuseAndLock(kScanBeforeSnapshot, "");
    if (!verifyScanEntryMAC(op_.bundle.LogHMACKey, in.MachineHash, in.ScanEntry))
      return refuseAndLock(kHmacRejected, "");
  } else {
    // Codes are normalised first and gathered in a set, so a code listed twice in one snapshot
    // counts once, and codes already accepted count not at all.
    for (const UsageLedgerEntry& u : items(in.UsageEntries)) {
      const std::string code = normalizeTicketCode(u.TicketCode);
      if (!code.empty() && (acceptedIt == acceptedUsage_.end() || !acceptedIt->second.contains(code)))
        fresh.insert(code);
    }
    // A count below the ledger the back office holds (this snapshot's entries
    // included) means admissions went missing on the machine.
    const int64_t ledger = static_cast<int64_t>(acceptedBefore + fresh.size());
    if (in.UniqueAdmissions < ledger)
      return refuseAndLock(kUniqueDisagreed, lastAndGot("accepted", ledger, in.UniqueAdmissions));
  }

  // The epoch is stored only once every check has passed, so a refused sync leaves it unchanged.
  highestEpoch_[sender][event] = highestEpoch;
  WebsiteSyncResponse out;
  out.Ok = true;
  if (!scanEvent) {
    snapshotsSeen_.insert(event);
    out.AcceptedUsageCount = static_cast<int64_t>(fresh.size());
    // merge moves the fresh codes into the event's accepted set, creating it on first use.
    acceptedUsage_[event].merge(fresh);
  }
  // The acknowledged sequence is the highest Seq among the incidents sent; with
  // /__control/sync-answer turning ack off, none is acknowledged.
  if (ackIncidents_)
    for (const IntegrityIncident& i : items(in.IntegrityIncidents))
      out.IntegrityAckSeq = std::max(out.IntegrityAckSeq, i.Seq);
  out.Account = op_.account;
  // Precedence: a state forced through /__control/sync-answer, then the machine lock, then closed
  // or the bundle's own state.
  out.OperationState = !syncOperationState_.empty() ? syncOperationState_
                       : locked_                    ? std::string("locked")
                                                    : currentOperationStateLocked();
  rec["status"] = 200;
  rec["error"] = "";
  rec["accepted_usage_count"] = out.AcceptedUsageCount;
  rec["integrity_ack_seq"] = out.IntegrityAckSeq;
  rec["operation_state"] = out.OperationState;
  pushBounded(syncs_, std::move(rec), kRecordsKept);
  writeJSON(res, 200, toJSON(out));
}

// Requests that fail parsing or the key checks return before rec exists, so only decoded requests
// appear in ends_; every call still appears in calls_.
void BackOffice::end(HttpRequest& req, HttpResponse& res, const Auth& auth) {
  auto body = readJSONBody(req, kMaxBodyBytes);
  if (!body.ok()) return writeError(res, 400, "invalid end request: " + body.error().message());
  if (!body->is_object()) return writeError(res, 400, "invalid end request: not a JSON object");
  for (std::string_view k : endRequestKeys()) {
    const json::value* v = body->as_object().if_contains(k);
    if (!v) return writeError(res, 400, "invalid end request: missing member \"" + std::string(k) + "\"");
    if (v->is_null()) return writeError(res, 400, "invalid end request: member \"" + std::string(k) + "\" is null");
  }
  ClientOperationEndRequest in;
  if (Error err = fromJSON(*body, in, false)) return writeError(res, 400, "invalid end request: " + err.message());

  std::lock_guard<std::mutex> g(mu_);
  json::object rec = toJSON(in).as_object();
  rec["at"] = now();
  rec["credential"] = credName(auth.cred);
  auto refuse = [&](int status, const std::string& msg) {
    rec["error"] = msg;
    pushBounded(ends_, std::move(rec), kRecordsKept);
    writeError(res, status, msg);
  };
  // The device counts each admitted ticket once, so both counts are the same number.
  if (in.UniqueAdmissions != in.ConsumedAdmissions)
    return refuse(400, "invalid end request: unique_admissions and consumed_admissions differ");
  // IDs are compared trimmed and ignoring case.
  if (!equalFold(trimSpace(in.OperationID), trimSpace(op_.bundle.ID))) return refuse(404, "unknown operation");
  ClientOperationEndResponse out;
  out.Ok = true;
  // A lock answers every end with "locked"; otherwise end-answer decides whether the operation
  // closes now or waits for a later sync.
  if (locked_) {
    out.OperationState = "locked";
    out.Message = lockMessage_;
  } else if (endClosed_) {
    closed_ = true;
    out.OperationState = "closed";
    out.Message = "Operation closed.";
  } else {
    out.OperationState = "ended_pending_sync";
    out.Message = "End received; the operation stays open until the back office confirms it.";
  }
  rec["operation_state"] = out.OperationState;
  pushBounded(ends_, std::move(rec), kRecordsKept);
  writeJSON(res, 200, toJSON(out));
}

// Served only to the account token, as set in addRoutes.
void BackOffice::account(HttpRequest& req, HttpResponse& res, const Auth&) {
  auto q = parseQuery(req.query);
  std::lock_guard<std::mutex> g(mu_);
  json::object rec;
  rec["at"] = now();
  rec["machine_hash"] = q["machine_hash"];
  rec["machine_name"] = q["machine_name"];
  rec["recovery_authorized_seq"] = recoverySeq_;
  pushBounded(accountRefreshes_, std::move(rec), kRecordsKept);
  // The machine wipes itself on learning of the recovery, and whatever it
  // delivered between the authorisation and now came from before the wipe.
  if (recoverySeq_ > recoveryDeliveredSeq_) {
    recoveryDeliveredSeq_ = recoverySeq_;
    forgetIntegrityTrackingLocked();
  }
  WebsiteAccountResponse out;
  out.Ok = true;
  out.Account = op_.account;
  out.RecoveryAuthorizedSeq = recoverySeq_;
  writeJSON(res, 200, toJSON(out));
}

// --- tickets ---

json::object BackOffice::ticketsJSONLocked() const {
  const ClientOperationBundle& b = op_.bundle;
  json::array tickets;
  for (const ClientOperationAttendee& a : items(b.Attendees)) {
    json::object t;
    t["ticket_code"] = a.TicketCode;
    t["attendee"] = a.Attendee;
    t["ticket_type"] = a.TicketType;
    t["status"] = a.Status;
    t["allowed_gates"] = toJSON(a.AllowedGates);
    t["reentry_allowed"] = a.ReentryAllowed;
    t["payload"] = signedTicketPayload(b.QRSigningKey, b.ID, a.TicketCode, b.QREpoch);
    tickets.push_back(sortedObject(std::move(t)));
  }
  json::object o;
  o["operation_id"] = b.ID;
  o["operation_name"] = b.Name;
  o["qr_epoch"] = b.QREpoch;
  o["tickets"] = std::move(tickets);
  return sortedObject(std::move(o));
}

json::object BackOffice::ticketsJSON() const {
  std::lock_guard<std::mutex> g(mu_);
  return ticketsJSONLocked();
}

// Every value taken from the operation is HTML-escaped before it enters the page; the QR images
// are drawn in the browser from each figure's data-payload.
std::string BackOffice::ticketsPage() const {
  std::lock_guard<std::mutex> g(mu_);
  const ClientOperationBundle& b = op_.bundle;
  std::string html =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Tickets: " +
      htmlEscape(b.Name) +
      "</title>\n"
      "<style>\n"
      "body{font-family:system-ui,sans-serif;margin:1.5rem;background:#f6f6f4;color:#1d1d1b}\n"
      "h1{margin:0 0 .25rem}p.meta{margin:0 0 1rem;color:#555}\n"
      ".grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:1rem}\n"
      "figure{margin:0;background:#fff;border:1px solid #ddd;border-radius:8px;padding:.75rem;text-align:center}\n"
      "figure.voided{opacity:.6;border-color:#c33}\n"
      ".qr svg{width:100%;height:auto;image-rendering:pixelated}\n"
      "figcaption{font-size:.85rem;line-height:1.35}code{font-size:.65rem;word-break:break-all;color:#777}\n"
      ".tag{display:inline-block;padding:0 .35rem;border-radius:4px;background:#eee;margin:.1rem}\n"
      ".tag.void{background:#c33;color:#fff}\n"
      "</style></head><body>\n"
      "<h1>" +
      htmlEscape(b.Name) +
      "</h1>\n"
      "<p class=\"meta\">" +
      htmlEscape(b.Venue) + " &middot; " + htmlEscape(b.OperationDate) + " &middot; operation <code>" +
      htmlEscape(b.ID) + "</code> &middot; QR epoch " + std::to_string(b.QREpoch) + " &middot; " +
      std::to_string(items(b.Attendees).size()) + " tickets</p>\n<div class=\"grid\">\n";
  for (const ClientOperationAttendee& a : items(b.Attendees)) {
    const std::string payload = signedTicketPayload(b.QRSigningKey, b.ID, a.TicketCode, b.QREpoch);
    const bool voided = equalFold(trimSpace(a.Status), "voided");
    html += "<figure class=\"ticket" + std::string(voided ? " voided" : "") + "\" data-payload=\"" +
            htmlEscape(payload) + "\"><div class=\"qr\"></div><figcaption><b>" + htmlEscape(a.TicketCode) + "</b><br>" +
            htmlEscape(a.Attendee) + "<br><span class=\"tag\">" + htmlEscape(a.TicketType) + "</span>";
    if (voided) html += "<span class=\"tag void\">voided</span>";
    if (a.ReentryAllowed) html += "<span class=\"tag\">re-entry</span>";
    for (const std::string& gate : items(a.AllowedGates))
      html += "<span class=\"tag\">" + htmlEscape(gate) + " only</span>";
    html += "<br><code>" + htmlEscape(payload) + "</code></figcaption></figure>\n";
  }
  // The generator script is served by addRoutes at /web/qrcode-gen.js.
  html +=
      "</div>\n<script src=\"/web/qrcode-gen.js\"></script>\n<script>\n"
      "document.querySelectorAll('figure[data-payload]').forEach(function (el) {\n"
      "  var qr = qrcode(0, 'M');\n"
      "  qr.addData(el.getAttribute('data-payload'));\n"
      "  qr.make();\n"
      "  el.querySelector('.qr').innerHTML = qr.createSvgTag({cellSize: 4, margin: 4, scalable: true});\n"
      "});\n</script>\n</body></html>\n";
  return html;
}

// --- state and control ---

json::object BackOffice::stateJSON() const {
  std::lock_guard<std::mutex> g(mu_);
  json::array devices;
  for (const Device& d : devices_)
    devices.push_back(json::object{{"id", d.id},
                                   {"device_label", d.label},
                                   {"machine_hash", d.machineHash},
                                   {"machine_name", d.machineName},
                                   {"activated_at", d.activatedAt}});
  json::array failures;
  for (const FailRule& f : failures_)
    failures.push_back(sortedObject(json::object{{"remaining", f.remaining},
                                                 {"status", f.status},
                                                 {"error", f.error},
                                                 {"raw", f.raw},
                                                 {"delay_ms", f.delayMs},
                                                 {"paths", toJSON(f.paths)}}));
  json::object controls{{"locked", locked_},
                        {"lock_message", lockMessage_},
                        {"end_closed", endClosed_},
                        {"recovery_authorized_seq", recoverySeq_},
                        {"sync_operation_state", syncOperationState_},
                        {"ack_incidents", ackIncidents_},
                        {"fetch_assigned", fetchAssigned_},
                        {"fetch_machine_status", fetchMachineStatus_},
                        {"fetch_message", fetchMessage_},
                        {"failures", std::move(failures)}};
  json::object acceptedUsage;
  for (const auto& [event, codes] : acceptedUsage_) {
    json::array list;
    for (const std::string& c : codes) list.push_back(json::value(c));  // a std::set: sorted
    acceptedUsage[event] = std::move(list);
  }
  json::object heartbeats, epochs;
  for (const auto& [sender, n] : lastHeartbeat_) heartbeats[sender] = n;
  for (const auto& [sender, byEvent] : highestEpoch_) {
    json::object o;
    for (const auto& [event, n] : byEvent) o[event] = n;
    epochs[sender] = sortedObject(std::move(o));
  }
  json::array snapshotsSeen;
  for (const std::string& e : snapshotsSeen_) snapshotsSeen.push_back(json::value(e));
  json::object tracked{{"last_heartbeat", sortedObject(std::move(heartbeats))},
                       {"highest_qr_epoch", sortedObject(std::move(epochs))},
                       {"snapshots_seen", std::move(snapshotsSeen)}};
  json::object o{{"ok", true},
                 {"operation_key", op_.operationKey},
                 {"key_id", op_.keyID},
                 {"key_suffix", operationKeySuffix(op_.operationKey)},
                 {"operation", toJSON(op_.bundle)},
                 {"operation_state", currentOperationStateLocked()},
                 {"account", toJSON(op_.account)},
                 {"account_token", accountToken_},
                 {"devices", std::move(devices)},
                 {"controls", sortedObject(std::move(controls))},
                 {"activations", activations_},
                 {"fetches", fetches_},
                 {"syncs", syncs_},
                 {"accepted_usage", sortedObject(std::move(acceptedUsage))},
                 {"integrity_tracking", sortedObject(std::move(tracked))},
                 {"ends", ends_},
                 {"account_refreshes", accountRefreshes_},
                 {"calls", calls_}};
  return sortedObject(std::move(o));
}

// Control handlers run their apply step under mu_ and call stateJSON only after releasing it,
// because stateJSON locks mu_ again and std::mutex is not recursive.
void BackOffice::controlRoutes(Router& r) {
  // Each control route reads its body, then applies the members present over the current values.
  auto post = [this](auto apply) -> Handler {
    return localOnly([this, apply](HttpRequest& req, HttpResponse& res) {
      if (req.method != "POST") return writeError(res, 405, "POST required");
      auto body = controlBody(req);
      if (!body.ok()) return writeError(res, 400, "invalid control request: " + body.error().message());
      std::string err;
      {
        std::lock_guard<std::mutex> g(mu_);
        err = apply(*body);
      }
      if (!err.empty()) return writeError(res, 400, "invalid control request: " + err);
      writeJSON(res, 200, stateJSON());
    });
  };
  r.handle("/__control/fail", post([this](const json::value& v) -> std::string {
             FailControl c;
             if (Error e = fromJSON(v, c, false)) return e.message();
             // Accepted ranges: count 0 or more, status 0 to 999, delay 0 to 600000 ms. A count of
             // 0 passes but adds no rule.
             if (c.Count < 0 || c.Status < 0 || c.Status > 999 || c.DelayMs < 0 || c.DelayMs > 600000)
               return "count, status or delay_ms out of range";
             if (c.Count == 0) return {};
             failures_.push_back(FailRule{c.Count, c.Status, c.Error, c.Raw, c.DelayMs, c.Paths});
             return {};
           }));
  r.handle("/__control/lock", post([this](const json::value& v) -> std::string {
             // Seeded with locked true and the current message, so an empty body locks the machine
             // and keeps its message.
             LockControl c{true, lockMessage_};
             if (Error e = fromJSON(v, c, false)) return e.message();
             locked_ = c.Locked;
             lockMessage_ = c.Message;
             return {};
           }));
  r.handle("/__control/end-answer", post([this](const json::value& v) -> std::string {
             // Seeded with the current value, so an empty body leaves the end answer as it was.
             EndAnswerControl c{endClosed_};
             if (Error e = fromJSON(v, c, false)) return e.message();
             endClosed_ = c.Closed;
             return {};
           }));
  r.handle("/__control/recovery", post([this](const json::value& v) -> std::string {
             // An empty body keeps the current sequence and unlocks; either way all integrity
             // tracking is forgotten.
             RecoveryControl c{recoverySeq_, true};
             if (Error e = fromJSON(v, c, false)) return e.message();
             recoverySeq_ = c.Seq;
             if (c.Unlock) locked_ = false;
             forgetIntegrityTrackingLocked();
             return {};
           }));
  r.handle("/__control/sync-answer", post([this](const json::value& v) -> std::string {
             SyncAnswerControl c{syncOperationState_, ackIncidents_};
             if (Error e = fromJSON(v, c, false)) return e.message();
             syncOperationState_ = c.OperationState;
             ackIncidents_ = c.AckIncidents;
             return {};
           }));
  r.handle("/__control/fetch-answer", post([this](const json::value& v) -> std::string {
             FetchAnswerControl c{fetchAssigned_, fetchMachineStatus_, fetchMessage_};
             if (Error e = fromJSON(v, c, false)) return e.message();
             fetchAssigned_ = c.Assigned;
             fetchMachineStatus_ = c.MachineStatus;
             fetchMessage_ = c.Message;
             return {};
           }));
  r.handle("/__control/account", post([this](const json::value& v) -> std::string {
             // Members left out keep their values; an empty token is refused, and once replaced
             // the old token no longer authenticates because authenticate compares against
             // accountToken_.
             AccountControl c{op_.account.ID, op_.account.FullName, op_.account.Email, op_.account.IsVerified,
                              accountToken_};
             if (Error e = fromJSON(v, c, false)) return e.message();
             if (trimSpace(c.Token).empty()) return "token must not be empty";
             op_.account = {c.ID, c.FullName, c.Email, c.IsVerified};
             accountToken_ = trimSpace(c.Token);
             return {};
           }));
  r.handle("/__control/operation", post([this](const json::value& v) -> std::string {
             // Members present overwrite the bundle; devices and tracking stay as they are. The
             // cached fetch reply is cleared so the next fetch carries the change.
             ClientOperationBundle b = op_.bundle;
             if (Error e = fromJSON(v, b, false)) return e.message();
             op_.bundle = std::move(b);
             assignedFetchBody_.clear();
             return {};
           }));
  r.handle("/__control/reset", post([this](const json::value& v) -> std::string {
             // Only an empty object or empty body passes. Reset clears controls, histories and
             // tracking, but keeps the devices, the tokens and the operation itself.
             if (!v.is_object() || !v.as_object().empty()) return "reset takes no members";
             failures_.clear();
             locked_ = false;
             lockMessage_ = kLockMessage;
             endClosed_ = true;
             closed_ = false;
             recoverySeq_ = 0;
             syncOperationState_.clear();
             ackIncidents_ = true;
             fetchAssigned_ = true;
             fetchMachineStatus_ = "unassigned";
             fetchMessage_ = "No operation is assigned to this machine yet.";
             activations_.clear();
             fetches_.clear();
             syncs_.clear();
             ends_.clear();
             accountRefreshes_.clear();
             calls_.clear();
             lastSyncBodies_.clear();
             forgetIntegrityTrackingLocked();
             recoveryDeliveredSeq_ = 0;
             return {};
           }));
  r.handle("/__control/state", localOnly([this](HttpRequest& req, HttpResponse& res) {
             if (req.method != "GET") return writeError(res, 405, "GET required");
             writeJSON(res, 200, stateJSON());
           }));
  // Copies the stored bodies under mu_ and encodes them after releasing it.
  r.handle("/__control/syncs", localOnly([this](HttpRequest& req, HttpResponse& res) {
             if (req.method != "GET") return writeError(res, 405, "GET required");
             json::array bodies;
             {
               std::lock_guard<std::mutex> g(mu_);
               for (const json::value& b : lastSyncBodies_) bodies.push_back(b);
             }
             writeJSON(res, 200, json::object{{"ok", true}, {"requests", std::move(bodies)}});
           }));
}

// Activation needs no credential, fetch, sync and end take a device or the account, and the
// account route takes the account alone.
void BackOffice::addRoutes(Router& r) {
  r.handle("/api/client/activate-operation",
           endpoint("/api/client/activate-operation", "POST", false, false, &BackOffice::activate));
  r.handle("/api/client/operation/fetch",
           endpoint("/api/client/operation/fetch", "GET", false, true, &BackOffice::fetch));
  r.handle("/api/client/sync", endpoint("/api/client/sync", "POST", false, true, &BackOffice::sync));
  r.handle("/api/client/operation/end", endpoint("/api/client/operation/end", "POST", false, true, &BackOffice::end));
  r.handle("/api/client/account", endpoint("/api/client/account", "GET", true, true, &BackOffice::account));
  controlRoutes(r);
  r.handle("/tickets", [this](HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    // no-store makes a browser fetch the page anew, so signatures changed through control show at
    // once.
    res.setHeader("Cache-Control", "no-store");
    res.body = ticketsPage();
  });
  r.handle("/tickets.json", [this](HttpRequest&, HttpResponse& res) { writeJSON(res, 200, ticketsJSON()); });
  r.handle("/web/qrcode-gen.js", jsHandler(assets::qrcodeGen()));
  r.handle("/", [](HttpRequest& req, HttpResponse& res) {
    // Only the bare root redirects to the ticket page; any other path reaching this handler gets
    // 404.
    if (req.path == "/") return redirect(res, "/tickets");
    writeError(res, 404, "not found");
  });
}

}  // namespace wm::sim
