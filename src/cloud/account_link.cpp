// Key activation, the account refresh and the public account record. The
// activation answer's device token is copied into the state and wiped from the
// answer at once; the Operation Key itself is wiped once sent.
#include "cloud/account_link.h"

#include "cloud/cloud_client.h"
#include "cloud/operation_lifecycle.h"
#include "storage/state_files.h"
#include "core/random.h"
#include "core/request.h"
#include "core/text.h"

namespace wm {

namespace {

// What the refresh copies under the lock before it calls without it.
struct AccountRefreshInput {
  std::string url;
  std::string token;
};

// substr clamps to the length of s, so an s shorter than the prefix is compared whole and never
// matches a non-empty prefix.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The query is built from the identity's two trimmed parts; when it comes back empty no "?" is
// appended and the URL stays bare.
std::string urlWithQuery(std::string url, const MachineIdentity& id) {
  const std::string q = cloudQuery({{"machine_hash", id.hash}, {"machine_name", id.name}});
  if (!q.empty()) url += "?" + q;
  return url;
}

}  // namespace

// A zero time becomes "" so the console shows nothing rather than a formatted zero instant.
std::string consoleTimeText(const Time& t) { return t.isZero() ? std::string() : formatRFC3339(t); }

MachineIdentity machineIdentityLocked(const GateState& st) {
  const AccountState& a = st.appState.Account;
  return MachineIdentity{trimSpace(a.MachineHash), trimSpace(a.MachineName)};
}

// A token of only spaces counts as absent, because each token is trimmed before it is tested, and
// an unactivated machine yields "" even with tokens stored.
std::string deviceCredentialLocked(const GateState& st) {
  const AccountState& a = st.appState.Account;
  if (!a.Activated) return {};
  std::string cred = trimSpace(a.OperationDeviceToken);
  if (cred.empty()) cred = trimSpace(a.ActivationToken);
  return cred;
}

json::object publicAccountStateLocked(const GateState& st) {
  const AppState& app = st.appState;
  const AccountState& a = app.Account;
  std::string base = trimSpace(app.CloudBaseURL);
  // The base URL falls back in three steps: the stored URL (trimmed), then the state's default,
  // then the built-in kDefaultCloudBaseURL.
  if (base.empty()) base = st.defaultCloudBaseURL.empty() ? std::string(kDefaultCloudBaseURL) : st.defaultCloudBaseURL;
  // Tokens never appear here; operation_device_active only reports whether the device token is
  // non-empty, and the keys are sorted so the record's order is stable.
  return sortedObject(json::object{
      {"activated", a.Activated},
      {"account_id", a.AccountID},
      {"full_name", a.FullName},
      {"email", a.Email},
      {"operation_key_suffix", a.OperationKeySuffix},
      {"operation_device_active", !a.OperationDeviceToken.empty()},
      {"verified", a.Verified},
      {"last_activated_at", consoleTimeText(a.LastActivatedAt)},
      {"last_website_refresh_at", consoleTimeText(a.LastWebsiteRefreshAt)},
      {"last_synced_at", consoleTimeText(a.LastSyncedAt)},
      {"last_sync_accepted", a.LastSyncAccepted},
      {"last_error", a.LastError},
      {"cloud_base_url", base},
  });
}

void applyWebsiteAccountSummaryLocked(GateState& st, const WebsiteAccountSummary& summary) {
  AccountState& a = st.appState.Account;
  a.AccountID = trimSpace(summary.ID);
  a.FullName = summary.FullName;
  a.Email = summary.Email;
  a.Verified = summary.IsVerified;
  a.LastError.clear();
  refreshSyncStateLocked(st);
}

Result<WebsiteOperationKeyActivateResponse> activateOperationKey(GateState& st, const std::string& key) {
  WebsiteOperationKeyActivateRequest req;
  std::string url;
  {
    MutexLock lock(st.stateMu);
    const MachineIdentity id = machineIdentityLocked(st);
    req.MachineHash = id.hash;
    req.MachineName = id.name;
    url = cloudURLLocked(st, "/api/client/activate-operation");
  }
  // The key is trimmed outside the lock; the request's copy is wiped right after the call, whether
  // the call succeeded or not.
  req.ActivationKey = trimSpace(key);
  req.AppVersion = kAppVersion;

  WebsiteOperationKeyActivateResponse answer;
  CloudStatus call = doCloudJSON("POST", url, "", &req, &answer);
  secureZero(req.ActivationKey);
  if (!call.ok()) {
    // On failure the answer is dropped, but its token field is wiped first.
    secureZero(answer.DeviceToken);
    return call.err;
  }

  MutexLock lock(st.stateMu);
  AppState& app = st.appState;
  AccountState& a = app.Account;
  a.Activated = true;
  // The old activation token and the old device token are both wiped before the new device token
  // is stored, so deviceCredentialLocked returns the new device token from now on.
  secureZero(a.ActivationToken);
  a.ActivationToken.clear();
  secureZero(a.OperationDeviceToken);
  a.OperationDeviceToken = answer.DeviceToken;
  // The token now lives only in the state; wiping and clearing it here means the returned answer
  // carries none.
  secureZero(answer.DeviceToken);
  answer.DeviceToken.clear();
  a.OperationDeviceID = answer.Device.ID;
  a.OperationKeySuffix = answer.Key.Suffix;
  a.OperationActivatedAt = st.now();
  a.LastError.clear();
  applyKeyActivationLifecycleLocked(st, answer.Operation.ID, answer.Operation.LifecycleState);
  app.Sync.LastStatus = kStatusKeyActivated;
  // A failed save returns the error while the new link stays in memory.
  if (Error err = saveAppState(st)) return err;
  return answer;
}

Handler operationKeyActivateHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    OperationKeyActivateRequest body;
    // A non-zero result is a failed decode; whatever part of the key was read is wiped before the
    // 400.
    if (decodeJSONWithLimit(req, body, kMaxBodyBytes, false)) {
      secureZero(body.ActivationKey);
      return writeError(res, 400, "invalid Operation Key payload");
    }
    std::string key = trimSpace(body.ActivationKey);
    secureZero(body.ActivationKey);
    if (key.empty()) return writeError(res, 400, "Operation Key is required");

    auto answer = activateOperationKey(st, key);
    secureZero(key);
    // Any activation failure, including a failed save of the state, is answered as 502 with its
    // message.
    if (!answer.ok()) return writeError(res, 502, answer.error().message());

    MutexLock lock(st.stateMu);
    const WebsiteOperationKeyActivateResponse& a = *answer;
    writeJSON(res, 200,
              sortedObject(json::object{
                  {"ok", true},
                  {"operation", sortedObject(json::object{{"id", a.Operation.ID},
                                                          {"name", a.Operation.Name},
                                                          {"venue", a.Operation.Venue},
                                                          {"operation_date", a.Operation.OperationDate},
                                                          {"lifecycle_state", a.Operation.LifecycleState}})},
                  {"device", sortedObject(json::object{{"id", a.Device.ID}, {"device_label", a.Device.DeviceLabel}})},
                  {"key_suffix", a.Key.Suffix},
              }));
  };
}

namespace {

// The account as the back office's answer (or its failure) leaves it.
void refreshedLocked(GateState& st, const CloudStatus& call, const WebsiteAccountResponse& answer,
                     const RemoteRecoveryFn& recover) REQUIRES(st.stateMu) {
  AppState& app = st.appState;
  // A failed call only records its text in LastError; the identity, the refresh time and the
  // recovery sequence are left untouched.
  if (!call.ok()) {
    app.Account.LastError = call.text();
    return;
  }
  applyWebsiteAccountSummaryLocked(st, answer.Account);
  app.Account.LastWebsiteRefreshAt = st.now();
  app.Account.LastError.clear();
  // For example, an authorised sequence of 5 with 4 acknowledged calls recover(st, 5); with 5
  // already acknowledged, nothing happens.
  if (answer.RecoveryAuthorizedSeq > app.Account.RecoveryAckSeq && recover) {
    recover(st, answer.RecoveryAuthorizedSeq);
  }
  // The status is replaced only when no sync is queued and it is empty or a pending-sync note, so
  // a status such as kStatusKeyActivated is kept.
  if (st.syncQueue.empty() &&
      (app.Sync.LastStatus.empty() || startsWith(app.Sync.LastStatus, "pending website sync:"))) {
    app.Sync.LastStatus = kStatusAccountRefreshed;
  }
}

}  // namespace

Error refreshAccountFromCloud(GateState& st, const RemoteRecoveryFn& recover) {
  AccountRefreshInput in;
  {
    MutexLock lock(st.stateMu);
    const AccountState& a = st.appState.Account;
    in.token = trimSpace(a.ActivationToken);
    // An unlinked machine, or one with only a device token, returns without a call and without an
    // error.
    if (!a.Activated || in.token.empty()) return Error::none();
    // LastWebsiteRefreshAt is set only on success. A refresh 100 s ago gives 1e11 ns, which is
    // below 180 × 1e9 = 1.8e11, so this pass is skipped.
    if (!a.LastWebsiteRefreshAt.isZero() &&
        nanosBetween(st.now(), a.LastWebsiteRefreshAt) < kAccountRefreshIntervalSeconds * 1'000'000'000LL) {
      secureZero(in.token);
      return Error::none();
    }
    in.url = urlWithQuery(cloudURLLocked(st, "/api/client/account"), machineIdentityLocked(st));
  }

  WebsiteAccountResponse answer;
  // A GET with no body; the activation token is the credential.
  CloudStatus call = doCloudJSON("GET", in.url, in.token, static_cast<const NoRecord*>(nullptr), &answer);
  secureZero(in.token);

  // Written after the lock: offline, a failed refresh comes at every pass,
  // and the door does not wait for its write.
  Result<StoreStage> stage = StoreStage{};
  {
    MutexLock lock(st.stateMu);
    refreshedLocked(st, call, answer, recover);
    stage = stageAppStateLocked(st);
  }
  Error saved = writeStagedStore(st, stage);
  // The call's error takes precedence, but its LastError was still staged and written above.
  if (!call.ok()) return call.err;  // the next pass tries again either way
  return saved;
}

}  // namespace wm
