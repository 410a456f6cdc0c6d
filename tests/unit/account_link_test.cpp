// Linking a machine to its operation and keeping the account identity fresh,
// against the stand-in back office over a real loopback socket: what is sent,
// where the device token ends up (protected store only), what refusals leave
// behind, and how often the account endpoint is called.
#include "cloud/account_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backoffice_stand_in.h"
#include "startup/device_load.h"
#include "storage/state_files.h"
#include "core/request.h"
#include "integrity/protected_store.h"
#include "test_support.h"

namespace wm {
namespace {

using test::call;
using test::loadDevice;
using test::Reply;
using test::StandInBackOffice;
using test::str;
using test::TestGate;

// A machine linked the older way, through an account activation token: the
// only kind the account refresh calls the back office for.
void linkWithAccountToken(TestGate& g, const StandInBackOffice& bo) {
  MutexLock lock(g.st.stateMu);
  g.st.appState.Account.Activated = true;
  g.st.appState.Account.ActivationToken = std::string(bo.state().at("account_token").as_string());
}

// The calls the stand-in received for one path.
size_t callsTo(const StandInBackOffice& bo, const std::string& path) {
  size_t n = 0;
  const json::object state = bo.state();
  for (const auto& c : state.at("calls").as_array())
    if (c.as_object().at("path").as_string() == path) ++n;
  return n;
}

// A pre-existing account token, a padded key and set lifecycle timestamps let one activation show
// trimming, clearing of the old token, the reset of PreparedAt and the keeping of EndedAt.
TEST(OperationKeyActivation, LinksTheMachineAndKeepsTheTokenProtected) {
  StandInBackOffice bo;
  TestGate g;
  loadDevice(g, bo.baseURL());
  std::string machineHash;
  {
    MutexLock lock(g.st.stateMu);
    AppState& a = g.st.appState;
    a.Account.ActivationToken = "acct-token-held-before";
    a.Operation.PreparedAt = g.now().addSeconds(-3600);
    a.Operation.EndedAt = g.now().addSeconds(-60);
    machineHash = a.Account.MachineHash;
  }
  const std::string key = bo.office().operationKey();

  const Reply r = call(operationKeyActivateHandler(g.st), R"({"activation_key":"  )" + key + R"(\t "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("ok"), json::value(true));
  // The suffix is the last four characters of the trimmed key: a key ending in "ABCD" gives
  // "ABCD".
  EXPECT_EQ(str(r.body, "key_suffix"), key.substr(key.size() - 4));
  EXPECT_EQ(str(r.body.at("operation"), "id"), bo.office().operationID());
  EXPECT_EQ(str(r.body.at("operation"), "lifecycle_state"), "prepared");
  EXPECT_NE(str(r.body.at("device"), "id"), "");
  // The raw reply must not contain the text "token" anywhere, which rules out any member named
  // after a token as well as a value containing that word.
  EXPECT_EQ(r.raw.find("token"), std::string::npos) << r.raw;

  const json::object boState = bo.state();
  const json::object& sent = boState.at("activations").as_array().back().as_object();
  EXPECT_EQ(sent.at("activation_key"), json::value(key)) << "the key reaches the back office trimmed";
  EXPECT_EQ(sent.at("machine_hash"), json::value(machineHash));
  EXPECT_EQ(sent.at("app_version"), json::value("5.1"));

  std::string deviceToken;
  {
    MutexLock lock(g.st.stateMu);
    // Copying appState under the lock gives every check below one consistent snapshot.
    const AppState a = g.st.appState;
    deviceToken = a.Account.OperationDeviceToken;
    EXPECT_TRUE(a.Account.Activated);
    EXPECT_EQ(a.Account.ActivationToken, "");
    EXPECT_NE(deviceToken, "");
    EXPECT_EQ(a.Account.OperationDeviceID, str(r.body.at("device"), "id"));
    EXPECT_EQ(a.Account.OperationKeySuffix, str(r.body, "key_suffix"));
    EXPECT_TRUE(a.Account.OperationActivatedAt.sameInstant(g.now()));
    EXPECT_EQ(a.Sync.LastStatus, "Operation Key activated");
    EXPECT_TRUE(a.Sync.Enabled);
    EXPECT_EQ(a.Operation.OperationID, bo.office().operationID());
    EXPECT_EQ(a.Operation.State, "prepared");
    EXPECT_TRUE(a.Operation.PreparedAt.isZero());
    EXPECT_FALSE(a.Operation.EndedAt.isZero()) << "other lifecycle fields keep their values";
    // The link does not load the operation: the roster comes with preparing.
    EXPECT_EQ(g.st.currentEvent.ID, "");
    EXPECT_TRUE(g.st.ticketsByCode.empty());
    EXPECT_TRUE(g.st.setupMode.load());
    // The public record must report the device as active while its encoded form still holds no
    // trace of the device token itself.
    const json::object pub = publicAccountStateLocked(g.st);
    EXPECT_EQ(pub.at("operation_device_active"), json::value(true));
    EXPECT_EQ(encodeJSON(pub).find(deviceToken), std::string::npos);
  }

  // Neither the new device token nor the old account token reaches app_state.json; the protected
  // store is read back to show where the device token went and that the account token was cleared
  // there too.
  const std::string appStateFile = test::readText(g.file("app_state.json"));
  EXPECT_EQ(appStateFile.find(deviceToken), std::string::npos);
  EXPECT_EQ(appStateFile.find("acct-token-held-before"), std::string::npos);
  auto stored = loadProtectedState(g.dir.path());
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->OperationDeviceToken, deviceToken);
  EXPECT_EQ(stored->ActivationToken, "");

  // Without an account activation token the refresh has nothing to do.
  EXPECT_FALSE(refreshAccountFromCloud(g.st, nullptr));
  // The refresh returned no error and made no request to the account endpoint, because only an
  // account activation token makes it call.
  EXPECT_EQ(callsTo(bo, "/api/client/account"), 0u);
}

// Each case gets a fresh gate, and after every refusal the gate must still be unactivated, hold no
// device token and have an untouched Sync.LastStatus.
TEST(OperationKeyActivation, RefusalsLeaveTheMachineUnlinked) {
  StandInBackOffice bo;
  const std::string key = bo.office().operationKey();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
    json::object failRule;  // empty: the back office answers normally
    bool unreachable = false;
  };
  // Malformed or blank input is refused locally with 400, while refusals that come from the back
  // office or from failing to reach it are answered with 502.
  const std::vector<Case> cases = {
      {"extra member",
       R"({"activation_key":")" + key + R"(","machine_name":"x"})",
       400,
       "invalid Operation Key payload",
       {}},
      {"not an object", R"([")" + key + R"("])", 400, "invalid Operation Key payload", {}},
      {"key of the wrong type", R"({"activation_key":42})", 400, "invalid Operation Key payload", {}},
      {"no body", "", 400, "invalid Operation Key payload", {}},
      {"blank key", R"({"activation_key":" \t "})", 400, "Operation Key is required", {}},
      {"unknown key",
       R"({"activation_key":"WMOK-0000-0000-0000-0000"})",
       502,
       "Operation Key not recognised. Check the key and try again.",
       {}},
      {"back office refuses", R"({"activation_key":")" + key + R"("})", 502, "maintenance window",
       json::object{{"status", 503}, {"error", "maintenance window"}}},
      {"back office down", R"({"activation_key":")" + key + R"("})", 502, "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGate g;
    loadDevice(g, c.unreachable ? "http://127.0.0.1:1" : bo.baseURL());
    if (!c.failRule.empty()) bo.control("fail", c.failRule);
    const Reply r = call(operationKeyActivateHandler(g.st), c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body.at("ok"), json::value(false));
    // A connection failure has no fixed wording, so that case only requires some non-empty error.
    if (c.error.empty()) {
      EXPECT_NE(str(r.body, "error"), "");
    } else {
      EXPECT_EQ(str(r.body, "error"), c.error);
    }
    MutexLock lock(g.st.stateMu);
    EXPECT_FALSE(g.st.appState.Account.Activated);
    EXPECT_EQ(g.st.appState.Account.OperationDeviceToken, "");
    EXPECT_EQ(g.st.appState.Sync.LastStatus, "");
  }
}

// The back office accepts the key but saving app_state.json fails, so the handler answers 502
// while the link it already applied in memory stays.
TEST(OperationKeyActivation, UnsavableStateIsReportedWhileTheLinkHoldsInMemory) {
  StandInBackOffice bo;
  TestGate g;
  loadDevice(g, bo.baseURL());
  // A directory in the file's place: the rename onto it fails.
  std::filesystem::remove(g.file("app_state.json"));
  std::filesystem::create_directory(g.file("app_state.json"));
  const Reply r =
      call(operationKeyActivateHandler(g.st), R"({"activation_key":")" + bo.office().operationKey() + R"("})");
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_NE(str(r.body, "error"), "");
  MutexLock lock(g.st.stateMu);
  // The in-memory link survives the failed save: the reply reports an error, yet Activated is set
  // and a device token is held.
  EXPECT_TRUE(g.st.appState.Account.Activated);
  EXPECT_NE(g.st.appState.Account.OperationDeviceToken, "");
}

// The throttle is checked on both sides of 180 seconds: 179 seconds after a success no call is
// made, and 181 seconds after it one is.
TEST(AccountRefresh, CallsAtMostEvery180SecondsWhileSucceedingAndEveryPassWhileFailing) {
  StandInBackOffice bo;
  TestGate g;
  loadDevice(g, bo.baseURL());
  linkWithAccountToken(g, bo);
  const char* path = "/api/client/account";

  ASSERT_FALSE(refreshAccountFromCloud(g.st, nullptr));
  EXPECT_EQ(callsTo(bo, path), 1u);
  {
    MutexLock lock(g.st.stateMu);
    const AccountState& a = g.st.appState.Account;
    const json::object boState = bo.state();
    const json::object& acct = boState.at("account").as_object();
    EXPECT_EQ(a.AccountID, acct.at("id").as_string());
    EXPECT_EQ(a.FullName, acct.at("full_name").as_string());
    EXPECT_EQ(a.Email, acct.at("email").as_string());
    EXPECT_TRUE(a.LastWebsiteRefreshAt.sameInstant(g.now()));
    EXPECT_EQ(g.st.appState.Sync.LastStatus, "website account status refreshed");
  }
  // The refresh sends the machine hash with its request, and it must not be empty.
  EXPECT_NE(bo.state().at("account_refreshes").as_array().back().at("machine_hash"), json::value(""));

  // 179 seconds is still inside the 180-second window, so the count stays at 1; two more seconds
  // make 181 and the second call goes out.
  g.advanceSeconds(179);
  ASSERT_FALSE(refreshAccountFromCloud(g.st, nullptr));
  EXPECT_EQ(callsTo(bo, path), 1u) << "throttled after a success";
  g.advanceSeconds(2);
  ASSERT_FALSE(refreshAccountFromCloud(g.st, nullptr));
  EXPECT_EQ(callsTo(bo, path), 2u);

  g.advanceSeconds(200);
  bo.control(
      "fail",
      json::object{{"count", 2}, {"status", 503}, {"error", "account service down"}, {"paths", json::array{path}}});
  // The first failure is call 3: its message is returned, stored in LastError, and saved to
  // app_state.json.
  Error err = refreshAccountFromCloud(g.st, nullptr);
  EXPECT_EQ(err.message(), "account service down");
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.Account.LastError, "account service down");
  }
  EXPECT_NE(test::readText(g.file("app_state.json")).find("account service down"), std::string::npos);
  // Retried at once with no clock advance, the refresh calls again (call 4) and fails again,
  // because the fail rule covers two requests.
  EXPECT_TRUE(refreshAccountFromCloud(g.st, nullptr)) << "a failure is retried at the next pass";
  EXPECT_EQ(callsTo(bo, path), 4u);
  // Call 5 gets past the fail rule, succeeds and clears LastError.
  ASSERT_FALSE(refreshAccountFromCloud(g.st, nullptr));
  EXPECT_EQ(callsTo(bo, path), 5u);
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.appState.Account.LastError, "");
}

TEST(AccountRefresh, RecoveryRunsOnlyForANewerAuthorisation) {
  StandInBackOffice bo;
  TestGate g;
  loadDevice(g, bo.baseURL());
  linkWithAccountToken(g, bo);
  {
    MutexLock lock(g.st.stateMu);
    g.st.appState.Account.RecoveryAckSeq = 4;
    g.st.appState.Sync.LastStatus = "queued for website sync";
  }
  std::vector<int64_t> recovered;
  // The callback records each seq it is given and acknowledges it by storing it in RecoveryAckSeq,
  // as a completed recovery would.
  RemoteRecoveryFn recover = [&](GateState& st, int64_t seq) NO_THREAD_SAFETY_ANALYSIS {
    recovered.push_back(seq);
    st.appState.Account.RecoveryAckSeq = seq;
  };

  bo.control("recovery", json::object{{"seq", 4}});
  // A seq equal to the acknowledged one is not newer, so the callback is not run.
  ASSERT_FALSE(refreshAccountFromCloud(g.st, recover));
  EXPECT_TRUE(recovered.empty());
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.Sync.LastStatus, "queued for website sync") << "only an empty or pending status moves";
    // A status beginning with "pending" is one the next successful refresh may replace.
    g.st.appState.Sync.LastStatus = "pending website sync: offline";
  }

  // 181 seconds moves past the 180-second throttle started by the previous success, so this
  // refresh calls again.
  g.advanceSeconds(181);
  bo.control("recovery", json::object{{"seq", 5}});
  ASSERT_FALSE(refreshAccountFromCloud(g.st, recover));
  EXPECT_EQ(recovered, std::vector<int64_t>{5});
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.appState.Account.RecoveryAckSeq, 5);
  EXPECT_EQ(g.st.appState.Sync.LastStatus, "website account status refreshed");
}

// A blank cloud URL is passed, so the public record must fall back to kDefaultCloudBaseURL.
TEST(AccountRecord, SummaryReplacesTheIdentityAndThePublicRecordHoldsNoSecret) {
  TestGate g;
  loadDevice(g, "  ");
  MutexLock lock(g.st.stateMu);
  AccountState& a = g.st.appState.Account;
  a.Activated = true;
  a.LastError = "earlier failure";
  // The id in the summary is padded with blanks and must be stored trimmed; applying a summary
  // also clears the earlier LastError.
  applyWebsiteAccountSummaryLocked(g.st, WebsiteAccountSummary{"  acc_7 ", "Ada Hale", "ada@example.org", true});
  EXPECT_EQ(a.AccountID, "acc_7");
  EXPECT_EQ(a.FullName, "Ada Hale");
  EXPECT_TRUE(a.Verified);
  EXPECT_EQ(a.LastError, "");
  // Sync stays disabled here because no credential is held yet.
  EXPECT_FALSE(g.st.appState.Sync.Enabled) << "no credential held";

  a.ActivationToken = "secret-account-token";
  a.LastSyncedAt = timeFromUnix(1797357600).utc();
  a.LastSyncAccepted = 12;
  // The keys are collected in the order the object yields them, and the exact list is pinned, so
  // any member added to or dropped from the public record fails this check.
  json::object pub = publicAccountStateLocked(g.st);
  std::vector<std::string> keys;
  for (const auto& kv : pub) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "activated", "cloud_base_url", "email", "full_name",
                                            "last_activated_at", "last_error", "last_sync_accepted", "last_synced_at",
                                            "last_website_refresh_at", "operation_device_active",
                                            "operation_key_suffix", "verified"}));
  // A UTC time is rendered as RFC 3339 with a Z suffix, and the zero last_activated_at is rendered
  // as an empty string.
  EXPECT_EQ(pub.at("last_synced_at"), json::value("2026-12-15T18:00:00Z"));
  EXPECT_EQ(pub.at("last_activated_at"), json::value(""));
  EXPECT_EQ(pub.at("last_sync_accepted"), json::value(12));
  EXPECT_EQ(pub.at("operation_device_active"), json::value(false));
  EXPECT_EQ(pub.at("cloud_base_url"), json::value(kDefaultCloudBaseURL));
  EXPECT_EQ(encodeJSON(pub).find("secret-account-token"), std::string::npos);

  // A summary without members clears them.
  applyWebsiteAccountSummaryLocked(g.st, WebsiteAccountSummary{});
  // An empty summary clears the identity fields; Sync is now enabled because the account token set
  // above counts as a held credential.
  EXPECT_EQ(a.AccountID, "");
  EXPECT_EQ(a.Email, "");
  EXPECT_FALSE(a.Verified);
  EXPECT_TRUE(g.st.appState.Sync.Enabled);
}

}  // namespace
}  // namespace wm
