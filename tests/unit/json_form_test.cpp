// The JSON form of every record: member order, omit rules, the zero time,
// null for never-filled lists, tolerance of unknown and wrong-typed members,
// the time texts, and the two encoders. The record forms are what every state
// file and payload on disk holds, so each one is pinned byte for byte.
#include "core/json_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records.h"
#include "core/timeutil.h"

namespace wm {
namespace {

// The text that any unset Time is written as, and that parses back as the zero time.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// A parse failure is recorded but returns a null value, so the calling test goes on and reports
// its own mismatches.
json::value mustParse(const std::string& text) {
  auto v = parseJSON(text);
  if (!v.ok()) ADD_FAILURE() << "parse " << text << ": " << v.error().message();
  return v.ok() ? *v : json::value();
}

// Every search restarts from the front. That terminates because the inserted zero-time text never
// contains the characters "Z0": its Z is followed by a quote.
std::string z(std::string text) {
  // "Z0" stands for the zero time in the tables below, to keep them readable.
  for (size_t at; (at = text.find("Z0")) != std::string::npos;) text.replace(at, 2, std::string("\"") + kZero + "\"");
  return text;
}

// A fully filled record reads (strictly: every key is known) and writes back
// byte for byte; an empty record writes exactly the members that are not
// omitted, and that text reads back to the same empty form.
template <class R>
void checkForms(const std::string& full, const std::string& empty) {
  // The read is strict, so any key the form does not know fails it. That proves the full text
  // names only real members, and the two encodings after it show every member is written back in
  // form order.
  R r;
  ASSERT_FALSE(fromJSON(mustParse(full), r, /*allowUnknown=*/false)) << full;
  EXPECT_EQ(encodeJSON(toJSON(r)), full);
  EXPECT_EQ(encodeJSONOf(r), full) << "written straight from the record";

  // A default-built record shows which members the omit rules drop and which are always written.
  EXPECT_EQ(encodeJSON(toJSON(R{})), empty);
  EXPECT_EQ(encodeJSONOf(R{}), empty);
  R back;
  // The empty text must read back strictly to the same empty form, so omitted members have to
  // default to what they were omitted for.
  ASSERT_FALSE(fromJSON(mustParse(empty), back, false)) << empty;
  EXPECT_EQ(encodeJSON(toJSON(back)), empty);
}

// The times carry different offsets and fraction lengths; each must be written back exactly as
// read.
const std::string kAccountFull =
    R"({"activated":true,"account_id":"acc_1","full_name":"Ann Lee","email":"a@example.org","verified":true,)"
    R"("operation_activated_at":"2026-12-15T18:00:00.5+01:00","last_activated_at":"2026-12-14T08:00:00Z",)"
    R"("last_website_refresh_at":"2026-12-15T09:30:00.123456789-05:00","last_synced_at":"2026-12-15T10:00:00Z",)"
    R"("last_sync_accepted":12,"recovery_ack_seq":4,"last_error":"timeout"})";
// account_id, full_name, email, recovery_ack_seq and last_error are dropped when empty. The
// booleans, the four times and last_sync_accepted are always written.
const std::string kAccountEmpty =
    z(R"({"activated":false,"verified":false,"operation_activated_at":Z0,"last_activated_at":Z0,)"
      R"("last_website_refresh_at":Z0,"last_synced_at":Z0,"last_sync_accepted":0})");
const std::string kSyncFull =
    R"({"enabled":true,"last_attempt":"2026-12-15T18:00:01Z","last_success":"2026-12-15T18:00:00.001+01:00",)"
    R"("last_status":"ok","pending_count":2})";
// last_status and pending_count are written even when empty or zero.
const std::string kSyncEmpty =
    z(R"({"enabled":false,"last_attempt":Z0,"last_success":Z0,"last_status":"","pending_count":0})");
const std::string kOperationFull =
    R"({"operation_id":"op_1","state":"active","assigned_machine_id":"m1","prepared_at":"2026-12-15T10:00:00Z",)"
    R"("activated_at":"2026-12-15T11:00:00Z","ended_at":"2026-12-15T12:00:00Z","closed_at":"2026-12-15T13:00:00Z",)"
    R"("locked_at":"2026-12-15T14:00:00Z","client_end_reason":"done","last_final_sync_at":"2026-12-15T15:00:00Z",)"
    R"("sync_accepted":true})";
// The strings and sync_accepted are dropped when empty; all six times are always written.
const std::string kOperationEmpty =
    z(R"({"prepared_at":Z0,"activated_at":Z0,"ended_at":Z0,"closed_at":Z0,"locked_at":Z0,"last_final_sync_at":Z0})");

TEST(RecordForms, MemberOrderAndOmitRulesOfEveryRecord) {
  {
    SCOPED_TRACE("IntegrityIncident");
    // detected_at is written as "" when empty rather than as the zero time, so it is held as text.
    // detail is dropped when empty.
    checkForms<IntegrityIncident>(
        R"({"seq":3,"kind":"local_db_open_failed","detail":"disk","detected_at":"2026-12-15T17:00:00Z"})",
        R"({"seq":0,"kind":"","detected_at":""})");
  }
  {
    SCOPED_TRACE("AccountState");
    checkForms<AccountState>(kAccountFull, kAccountEmpty);
  }
  {
    SCOPED_TRACE("SyncSettings");
    checkForms<SyncSettings>(kSyncFull, kSyncEmpty);
  }
  {
    SCOPED_TRACE("OperationLifecycle");
    checkForms<OperationLifecycle>(kOperationFull, kOperationEmpty);
  }
  {
    SCOPED_TRACE("AppState");
    // The five top-level members come first, then the account, sync and operation records nested
    // in that order, each in its own form.
    checkForms<AppState>(
        R"({"instance_id":"instance_0123456789abcdef","instance_name":"Gate laptop",)"
        R"("cloud_base_url":"https://bo.example","created_at":"2026-01-02T03:04:05Z",)"
        R"("last_opened_at":"2026-12-15T18:00:00.25Z","account":)" +
            kAccountFull + R"(,"sync":)" + kSyncFull + R"(,"operation":)" + kOperationFull + "}",
        z(R"({"instance_id":"","instance_name":"","cloud_base_url":"","created_at":Z0,"last_opened_at":Z0,"account":)") +
            kAccountEmpty + R"(,"sync":)" + kSyncEmpty + R"(,"operation":)" + kOperationEmpty + "}");
  }
  {
    SCOPED_TRACE("EventConfig");
    // A gates list that was never filled is written as null. organizer, the window times, notes,
    // both keys, qr_epoch and pairing_required are dropped when empty, zero or false.
    checkForms<EventConfig>(
        R"({"id":"op_1","name":"Gala","organizer":"Org","venue":"Hall","date":"2026-12-15","window_start":"17:00",)"
        R"("window_end":"23:00","status":"active","marketing_permission":"public","notes":"n","gates":["Main","VIP"],)"
        R"("created_at":"2026-12-15T08:00:00Z","updated_at":"2026-12-15T09:00:00+01:00","qr_signing_key":"abcd",)"
        R"("qr_epoch":2,"log_hmac_key":"ef01","pairing_required":true})",
        z(R"({"id":"","name":"","venue":"","date":"","status":"","marketing_permission":"","gates":null,)"
          R"("created_at":Z0,"updated_at":Z0})"));
  }
  {
    SCOPED_TRACE("Ticket");
    // email, phone and ticket_type are dropped when empty. allowed_gates is null when never
    // filled, and reentry_allowed is always written.
    checkForms<Ticket>(
        R"({"code":"AB-12","attendee":"Ann","email":"a@x","phone":"+1","ticket_type":"VIP","status":"entered",)"
        R"("allowed_gates":["Main"],"reentry_allowed":true})",
        R"({"code":"","attendee":"","status":"","allowed_gates":null,"reentry_allowed":false})");
  }
  {
    SCOPED_TRACE("Scanner");
    // remote_ip, device_key and key_delivered are dropped when empty.
    checkForms<Scanner>(
        R"({"device_id":"dev-1","name":"Door","gate":"Main","status":"approved","scan_count":7,)"
        R"("first_seen":"2026-12-15T08:00:00Z","last_seen":"2026-12-15T09:00:00.75Z","remote_ip":"192.168.1.9",)"
        R"("device_key":"k","key_delivered":true})",
        z(R"({"device_id":"","name":"","gate":"","status":"","scan_count":0,"first_seen":Z0,"last_seen":Z0})"));
  }
  {
    SCOPED_TRACE("ScanLog");
    // time is text here, written as "" when empty rather than as the zero time.
    checkForms<ScanLog>(
        R"({"time":"2026-12-15T18:00:00.25+01:00","code":"AB-12","attendee":"Ann","ticket_type":"VIP","gate":"Main",)"
        R"("device":"dev-1","result":"entry_granted","hmac":"ab"})",
        R"({"time":"","code":"","gate":"","device":"","result":""})");
  }
  {
    SCOPED_TRACE("UsageLedgerEntry");
    // attendee, scanner_id and scanner_name are dropped when empty.
    checkForms<UsageLedgerEntry>(
        R"({"id":"usage_1","event_id":"op_1","ticket_code":"AB-12","attendee":"Ann","gate":"Main",)"
        R"("scanner_id":"dev-1","scanner_name":"Door","counted_at":"2026-12-15T18:00:00+01:00"})",
        R"({"id":"","event_id":"","ticket_code":"","gate":"","counted_at":""})");
  }
  {
    SCOPED_TRACE("SyncEnvelope");
    // payload is an arbitrary JSON value whose own key order ("b" before "a") survives the round
    // trip. An unset payload is written as null, and failure_count is dropped when 0.
    checkForms<SyncEnvelope>(
        R"({"id":"sync_1","kind":"event_snapshot","event_id":"op_1","reason":"scan",)"
        R"("created_at":"2026-12-15T18:00:00Z","payload":{"b":1,"a":[true,null]},"failure_count":3})",
        z(R"({"id":"","kind":"","event_id":"","reason":"","created_at":Z0,"payload":null})"));
  }
}

TEST(RecordForms, HiddenMembersAreNeverWritten) {
  AppState a;
  a.AppSecret = "secret-value";
  a.LogHMACSeed = "seed-value";
  a.Account.OperationDeviceToken = "token-value";
  a.Account.MachineHash = "machine-value";
  a.IntegrityIncidents = std::vector<IntegrityIncident>{{1, "k", "d", "t"}};
  a.ArchiveManifestHMACs["a.json"] = "mac-value";
  const std::string text = encodeJSON(toJSON(a));
  // The kind "k" is checked with its quotes so that a bare letter k inside some other key cannot
  // match.
  for (const char* hidden : {"secret-value", "seed-value", "token-value", "machine-value", "mac-value", "\"k\""})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
}

// The omit rules on the member kinds no shared record combines with them yet.
struct OmitProbe {
  // A list that can be left unset (has_value) as well as filled but empty.
  List<std::string> tags;
  std::map<std::string, std::string> labels;
  Time at;
  int64_t n = 0;
};
}  // namespace

// The specialisation must sit in namespace wm, the namespace of the primary JsonForm template,
// outside the anonymous namespace. Each member() names the JSON key, the field it is read from and
// its omit flags.
template <>
struct JsonForm<OmitProbe> {
  static constexpr auto members =
      std::make_tuple(member("tags", &OmitProbe::tags, kOmitEmpty), member("labels", &OmitProbe::labels, kOmitEmpty),
                      member("at", &OmitProbe::at, kOmitEmpty), member("n", &OmitProbe::n, kOmitEmpty));
};

namespace {

TEST(RecordForms, OmitDropsEmptyListsAndMapsButNeverATime) {
  OmitProbe p;
  // An unset list, an empty map and a zero integer are all dropped, but the time is still written
  // as the zero time.
  EXPECT_EQ(encodeJSON(toJSON(p)), R"({"at":"0001-01-01T00:00:00Z"})");
  p.tags = std::vector<std::string>{};  // filled, but empty
  // Under kOmitEmpty a list filled but empty is dropped just like an unset one.
  EXPECT_EQ(encodeJSON(toJSON(p)), R"({"at":"0001-01-01T00:00:00Z"})");
  p.tags->push_back("x");
  p.labels["k"] = "v";
  p.n = -1;
  EXPECT_EQ(encodeJSON(toJSON(p)), R"({"tags":["x"],"labels":{"k":"v"},"at":"0001-01-01T00:00:00Z","n":-1})");
}

// Ticket's allowed_gates has no omit flag, so null and [] read and write back differently.
TEST(RecordForms, NullAndEmptyListsReadBackDistinctly) {
  Ticket t;
  ASSERT_FALSE(fromJSON(mustParse(R"({"allowed_gates":null})"), t));
  EXPECT_FALSE(t.AllowedGates.has_value());
  ASSERT_FALSE(fromJSON(mustParse(R"({"allowed_gates":[]})"), t));
  ASSERT_TRUE(t.AllowedGates.has_value());
  EXPECT_TRUE(t.AllowedGates->empty());
  EXPECT_NE(encodeJSON(toJSON(t)).find(R"("allowed_gates":[])"), std::string::npos);
  // An absent member leaves the field as it was.
  ASSERT_FALSE(fromJSON(mustParse(R"({"code":"X"})"), t));
  EXPECT_TRUE(t.AllowedGates.has_value());
}

TEST(RecordForms, UnknownMembersIgnoredUnlessStrict) {
  const json::value v = mustParse(R"({"code":"A","future":{"x":[1]},"status":"unused"})");
  Ticket lenient;
  // The default read ignores the unknown "future" member and keeps the known ones.
  EXPECT_FALSE(fromJSON(v, lenient));
  EXPECT_EQ(lenient.Code, "A");
  EXPECT_EQ(lenient.Status, "unused");

  Ticket strict;
  Error err = fromJSON(v, strict, /*allowUnknown=*/false);
  ASSERT_TRUE(err);
  // The strict error names the offending key.
  EXPECT_NE(err.message().find("future"), std::string::npos) << err.message();
}

TEST(RecordForms, WrongTypedMemberIsSkippedAndTheRestKept) {
  Ticket t;
  Error err = fromJSON(mustParse(R"({"code":"A","attendee":5,"allowed_gates":"Main","status":"unused",)"
                                 R"("reentry_allowed":"yes","email":"e@x"})"),
                       t);
  // The read reports an error, but it keeps going: the well-typed members are taken and each
  // wrong-typed one stays at its default.
  EXPECT_TRUE(err);
  EXPECT_EQ(t.Code, "A");
  EXPECT_EQ(t.Attendee, "");
  EXPECT_FALSE(t.AllowedGates.has_value());
  EXPECT_EQ(t.Status, "unused");
  EXPECT_FALSE(t.ReentryAllowed);
  EXPECT_EQ(t.Email, "e@x");

  Scanner s;
  // "yesterday" is not RFC 3339 text, so first_seen stays zero. 1.5 is not an integer, so
  // scan_count stays 0.
  EXPECT_TRUE(fromJSON(mustParse(R"({"device_id":"d","first_seen":"yesterday","scan_count":1.5,"name":"N"})"), s));
  EXPECT_EQ(s.DeviceID, "d");
  EXPECT_EQ(s.Name, "N");
  EXPECT_TRUE(s.FirstSeen.isZero());
  EXPECT_EQ(s.ScanCount, 0);

  EventConfig e;
  // A value that is not an object is an error and leaves the record at its defaults.
  EXPECT_TRUE(fromJSON(mustParse(R"([1,2])"), e));  // not an object at all
  EXPECT_EQ(e.ID, "");
}

TEST(TimeText, FormatsWithTrimmedFractionAndTheTimesOwnZone) {
  // sec counts UTC seconds. offset is the zone in seconds east of UTC and only changes how the
  // wall clock is printed.
  auto at = [](int64_t sec, int32_t nsec, int32_t offset) {
    Time t;
    t.sec = sec;
    t.nsec = nsec;
    t.offset = offset;
    t.set = true;
    return t;
  };
  const int64_t s = 1797357600;  // 2026-12-15T18:00:00Z
  // Trailing zeros of the fraction are trimmed, so 120000000 ns prints as ".12". An offset of
  // -(5*3600+30*60) = -19800 shows 18:00 UTC as 12:30-05:30. Going back 18 h and 1 s crosses into
  // the previous day at 23:59:59.
  const std::vector<std::pair<Time, std::string>> cases = {
      {Time{}, kZero},
      {at(s, 0, 0), "2026-12-15T18:00:00Z"},
      {at(s, 120000000, 0), "2026-12-15T18:00:00.12Z"},
      {at(s, 1, 0), "2026-12-15T18:00:00.000000001Z"},
      {at(s, 999999999, 0), "2026-12-15T18:00:00.999999999Z"},
      {at(s, 0, 3600), "2026-12-15T19:00:00+01:00"},
      {at(s, 500000000, -(5 * 3600 + 30 * 60)), "2026-12-15T12:30:00.5-05:30"},
      {at(s - 18 * 3600 - 1, 0, 0), "2026-12-14T23:59:59Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatRFC3339Nano(t), want);
  // formatRFC3339 drops the fraction without rounding, so 999999999 ns does not carry over into
  // the next second.
  EXPECT_EQ(formatRFC3339(at(s, 999999999, 3600)), "2026-12-15T19:00:00+01:00");
}

TEST(TimeText, ParsesAndRoundTripsKeepingTheOffset) {
  // Trailing fraction zeros are trimmed, and +00:00 comes back as Z. A leap day and a
  // negative-epoch time with a fraction both survive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-15T18:00:00.120+01:00", "2026-12-15T18:00:00.12+01:00"},
      {"2026-12-15T18:00:00.000Z", "2026-12-15T18:00:00Z"},
      {"2026-12-15T18:00:00.123456789-08:00", "2026-12-15T18:00:00.123456789-08:00"},
      {"2026-12-15T18:00:00+00:00", "2026-12-15T18:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {kZero, kZero},
  };
  for (const auto& [in, want] : cases) {
    auto t = parseRFC3339(in);
    ASSERT_TRUE(t.has_value()) << in;
    EXPECT_EQ(formatRFC3339Nano(*t), want) << in;
  }
  auto t = parseRFC3339("2026-12-15T18:00:00.120+01:00");
  ASSERT_TRUE(t);
  // The parsed time keeps UTC seconds, so a 18:00 wall clock at +01:00 is 3600 s fewer, with the
  // offset kept alongside.
  EXPECT_EQ(t->sec, 1797357600 - 3600);
  EXPECT_EQ(t->nsec, 120000000);
  EXPECT_EQ(t->offset, 3600);
  EXPECT_TRUE(parseRFC3339(kZero)->isZero());

  // Through a record: the offset survives a write and a read.
  Scanner sc;
  ASSERT_FALSE(fromJSON(mustParse(R"({"last_seen":"2026-12-15T18:00:00.120+01:00"})"), sc));
  // The offset survives the record's write, and ".120" is trimmed to ".12".
  EXPECT_EQ(json::value_to<std::string>(toJSON(sc).as_object().at("last_seen")), "2026-12-15T18:00:00.12+01:00");
}

TEST(TimeText, RefusesWhatIsNotRFC3339) {
  // Refused in turn: no time, no zone, a space separator, month 13, 29 February in a non-leap
  // year, hour 24, minute 60, a dot without digits, an offset without a colon, trailing text or
  // space, and a two-digit year.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15T18:00:00", "2026-12-15 18:00:00Z", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-12-15T24:00:00Z", "2026-12-15T18:60:00Z", "2026-12-15T18:00:00.Z", "2026-12-15T18:00:00+0100",
        "2026-12-15T18:00:00Zjunk", "2026-12-15T18:00:00+01:00 ", "26-12-15T18:00:00Z"})
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
}

TEST(Encoders, CompactFormEscapesMarkupCharacters) {
  json::object o;
  o["k<"] = "a<b>&c";
  o["line"] = "x\u2028y\u2029z";
  o["plain"] = "é \"q\"";
  EXPECT_EQ(encodeJSON(o), R"({"k\u003c":"a\u003cb\u003e\u0026c","line":"x\u2028y\u2029z","plain":"é \"q\""})");
}

// The record writer must agree with the tree and its encoder on every byte a
// text can hold, lists never filled and filled but empty, and maps.
TEST(Encoders, WrittenStraightFromTheRecordEqualsTheTreeEncoded) {
  std::string every;
  // Every byte value except NUL, which includes lone high bytes that are not valid UTF-8.
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  // Includes a truncated multi-byte sequence, both alone and after a letter. The NUL text is built
  // with std::string(1, '\0') because a literal would end at the NUL.
  const std::vector<std::string> texts = {"", "plain", every, "\xe2\x80\xa8\xe2\x80\xa9", "\xe2", "a\xe2\x80",
                                          "\xe2\x80\xa7 é \"q\" \\ </script> & \x7f", std::string(1, '\0') + "nul"};
  std::vector<Ticket> tickets;
  for (const std::string& t : texts) {
    Ticket k;
    k.Code = t;
    k.Attendee = t + "!";
    k.Email = t;
    k.AllowedGates = std::vector<std::string>{t, "Main"};
    // Alternates on the text's length so that both boolean values are covered.
    k.ReentryAllowed = t.size() % 2 == 1;
    tickets.push_back(k);
  }
  // The last ticket's list is unset and the first is filled but empty, so the two encoders are
  // compared on null and on [].
  tickets.back().AllowedGates = std::nullopt;
  tickets.front().AllowedGates = std::vector<std::string>{};
  EXPECT_EQ(encodeJSONOf(tickets), encodeJSON(toJSON(tickets)));
  const List<Ticket> none;
  // A list that was never filled is written as null.
  EXPECT_EQ(encodeJSONOf(none), "null");
  // The key "b<" checks that keys are escaped the same way by both encoders. std::map orders "a"
  // before "b<".
  std::map<std::string, Ticket> byCode{{"b<", tickets[1]}, {"a", tickets[2]}};
  EXPECT_EQ(encodeJSONOf(byCode), encodeJSON(toJSON(byCode)));
}

TEST(Encoders, IndentedFormTwoSpacesNoTrailingNewline) {
  const json::value v = mustParse(R"({"a":[1,{"b":[],"c":{}}],"d":"x","e":null})");
  // Two spaces per level, a single space after each colon, empty containers kept as [] and {}, and
  // no newline at the end.
  EXPECT_EQ(encodeJSONIndent(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": [],\n"
            "      \"c\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\",\n"
            "  \"e\": null\n"
            "}");
  EXPECT_EQ(encodeJSONIndent(json::array{}), "[]");
  EXPECT_EQ(encodeJSONIndent(json::object{}), "{}");
  // The indented text reads back to the same value.
  EXPECT_EQ(mustParse(encodeJSONIndent(v)), v);
}

TEST(Encoders, SortedObjectOrdersKeysByBytes) {
  json::object o{{"ok", true}, {"error", "x"}, {"Zed", 1}, {"a", 2}, {"ä", 3}};
  // Keys are ordered by raw bytes: uppercase Z (0x5A) before any lowercase letter, and "ä", whose
  // UTF-8 starts at 0xC3, after all ASCII.
  EXPECT_EQ(encodeJSON(sortedObject(o)), R"({"Zed":1,"a":2,"error":"x","ok":true,"ä":3})");
}

}  // namespace
}  // namespace wm
