// Reading, merging and writing the protected store. The plaintext JSON and the
// file content are wiped as soon as they are no longer needed, on every path,
// so the secrets do not linger in freed memory beyond the state that holds them.
#include "integrity/protected_store.h"

#include <algorithm>
#include <utility>

#include "core/random.h"
#include "core/text.h"
#include "integrity/machine_identity.h"
#include "platform/platform.h"
#include "platform/protect.h"
#include "storage/files.h"

namespace wm {

namespace {

void wipeSecrets(ProtectedState& p) {
  secureZero(p.AppSecret);
  secureZero(p.ActivationToken);
  secureZero(p.LogHMACSeed);
  secureZero(p.OperationDeviceToken);
}

// Compact JSON written into one buffer sized up front, so no reallocation
// leaves an unwiped copy of the plaintext behind.
std::string encodeCompact(const json::value& v) {
  json::serializer sr;
  char chunk[4096];
  size_t total = 0;
  sr.reset(&v);
  while (!sr.done()) total += sr.read(chunk, sizeof chunk).size();
  std::string out;
  out.reserve(total);
  sr.reset(&v);
  while (!sr.done()) out.append(sr.read(chunk, sizeof chunk));
  secureZero(chunk, sizeof chunk);
  return out;
}

// "None" in memory means nothing but blanks; the stored value is taken trimmed.
void takeIfNone(std::string& mem, const std::string& stored) {
  if (trimSpace(mem).empty()) mem = trimSpace(stored);
}

// The same, for a member already taken from the store: memory's value comes
// back unless it is blank.
void keepMemorysIfSet(std::string& taken, std::string& mem) {
  if (trimSpace(mem).empty()) {
    taken = trimSpace(taken);
  } else {
    taken = std::move(mem);
  }
  secureZero(mem);
}

MachineIdentity machineIdentityOf(const GateState& st) {
  std::vector<platform::NetInterface> list;
  std::optional<std::vector<platform::NetInterface>> interfaces;
  if (platform::listInterfaces(list)) interfaces = std::move(list);
  return stableMachineIdentity(st.hostName.empty() ? platform::hostName() : st.hostName, platform::machineID(),
                               interfaces);
}

}  // namespace

Result<ProtectedState> loadProtectedState(const std::string& appDir) {
  auto content = readFile(joinPath(appDir, kProtectedStoreFile));
  if (!content.ok()) {
    if (content.error().isNotFound()) return ProtectedState{};
    return content.error();
  }
  if (content->empty()) return ProtectedState{};
  auto plain = platform::unprotectBytes(*content);
  secureZero(*content);
  if (!plain.ok()) return plain.error().wrap("CryptUnprotectData failed");

  ProtectedState p;
  Error err;
  if (!plain->empty()) {
    auto parsed = parseJSON(*plain);
    err = parsed.ok() ? fromJSON(*parsed, p) : parsed.error();
  }
  secureZero(*plain);
  if (err) {
    wipeSecrets(p);
    return err.wrap("decode protected account state");
  }
  return p;
}

Error ensureProtectedStateLoaded(GateState& st) {
  auto loaded = loadProtectedState(st.appDir);
  if (!loaded.ok()) return loaded.error();  // nothing in memory is touched
  ProtectedState& p = *loaded;
  AppState& a = st.appState;
  AccountState& acc = a.Account;

  // The store's members come over whole, so one added to them is never left
  // behind; where memory may already hold a value of its own, it is merged.
  ProtectedAppMembers& hidden = a;
  ProtectedAppMembers before = std::move(hidden);
  hidden = std::move(static_cast<ProtectedAppMembers&>(p));
  ProtectedAccountMembers& account = acc;
  ProtectedAccountMembers accountBefore = std::move(account);
  account = std::move(static_cast<ProtectedAccountMembers&>(p));

  keepMemorysIfSet(a.AppSecret, before.AppSecret);
  if (a.AppSecret.empty()) a.AppSecret = randomHex(32);

  for (auto m : {&ProtectedAccountMembers::ActivationToken, &ProtectedAccountMembers::OperationDeviceToken,
                 &ProtectedAccountMembers::OperationDeviceID, &ProtectedAccountMembers::OperationKeySuffix,
                 &ProtectedAccountMembers::MachineHash, &ProtectedAccountMembers::MachineName})
    keepMemorysIfSet(account.*m, accountBefore.*m);
  takeIfNone(acc.AccountID, p.AccountID);
  // Computed only when the store has none: a stored identity outlives adapter
  // and host-name changes, because the MAC keys are derived from it.
  if (acc.MachineHash.empty() || acc.MachineName.empty()) {
    MachineIdentity id = machineIdentityOf(st);
    if (acc.MachineHash.empty()) acc.MachineHash = id.hash;
    if (acc.MachineName.empty()) acc.MachineName = id.name;
  }

  keepMemorysIfSet(a.LogHMACSeed, before.LogHMACSeed);
  if (a.LogHMACSeed.empty()) a.LogHMACSeed = randomHex(32);

  // Counters only move forward, whichever side is ahead.
  a.HeartbeatCounter = std::max(a.HeartbeatCounter, before.HeartbeatCounter);
  a.IntegritySeq = std::max(a.IntegritySeq, before.IntegritySeq);
  a.UsageChainTailSeq = std::max(a.UsageChainTailSeq, before.UsageChainTailSeq);
  a.ScanLogChainTailSeq = std::max(a.ScanLogChainTailSeq, before.ScanLogChainTailSeq);
  if (a.UsageChainTailHMAC.empty()) a.UsageChainTailHMAC = before.UsageChainTailHMAC;
  if (a.ScanLogChainTailHMAC.empty()) a.ScanLogChainTailHMAC = before.ScanLogChainTailHMAC;
  a.AnnouncedManifests.clear();
  for (auto& [name, list] : p.AnnouncedManifests)
    for (auto& m : list) a.AnnouncedManifests[name].push_back(AnnouncedManifest{0, std::move(m)});

  wipeSecrets(p);
  return Error::none();
}

Result<StoreStage> stageProtectedStateLocked(GateState& st, std::optional<std::string> appStateJSON) {
  AppState& a = st.appState;
  AccountState& acc = a.Account;
  ProtectedState p;
  static_cast<ProtectedAppMembers&>(p) = a;
  static_cast<ProtectedAccountMembers&>(p) = acc;
  p.AccountID = acc.AccountID;
  p.InstanceID = a.InstanceID;
  for (const auto& [name, list] : a.AnnouncedManifests)
    for (const AnnouncedManifest& m : list) p.AnnouncedManifests[name].push_back(m.manifest);

  std::string plain = encodeCompact(toJSON(p));
  wipeSecrets(p);
  auto blob = platform::protectBytes(plain);
  secureZero(plain);
  if (!blob.ok()) {
    // The previous store stays as it is; the next chance to save tries again.
    st.protectedSaveOwed.store(true);
    return blob.error().wrap("CryptProtectData failed");
  }
  MutexLock lock(st.stagedStoreMu);
  StagedStore& slot = st.stagedStore;
  const StoreStage stage{++slot.lastVersion, appStateJSON.has_value()};
  if (appStateJSON) {
    slot.appState = std::move(*appStateJSON);
    slot.appStateVersion = stage.version;
  }
  slot.store = std::move(*blob);
  slot.storeVersion = stage.version;
  return stage;
}

Error writeStagedStore(GateState& st, const Result<StoreStage>& staged) {
  if (!staged.ok()) return staged.error();
  const StoreStage& stage = staged.value();
  MutexLock file(st.storeFileMu);
  StagedStore take;
  {
    MutexLock lock(st.stagedStoreMu);
    StagedStore& slot = st.stagedStore;
    std::swap(take.appState, slot.appState);
    std::swap(take.store, slot.store);
    take.appStateVersion = std::exchange(slot.appStateVersion, 0);
    take.storeVersion = std::exchange(slot.storeVersion, 0);
  }
  StoreWrites& done = st.storeWrites;
  if (take.appStateVersion != 0) {
    if (Error err = writeFileAtomic(joinPath(st.appDir, kAppStateFile), take.appState, 0600))
      done.appStateError = err;
    else
      done.appState = take.appStateVersion;
  }
  // Written whether app_state.json was or not: the anchors it holds belong to
  // files already on disk, and the counters in it only ever move forward.
  if (take.storeVersion != 0) {
    if (Error err = writeFileAtomic(joinPath(st.appDir, kProtectedStoreFile), take.store, 0600)) {
      done.storeError = err;
      st.protectedSaveOwed.store(true);
    } else {
      done.store = take.storeVersion;
      st.protectedSaveOwed.store(false);
    }
  }
  // Versions this one waited for were written by this call or an earlier one;
  // when they are not on disk, the write that took them failed.
  const auto missing = [](const Error& why, const char* file) {
    return why ? why : Error::io(std::string(file) + " was not written");
  };
  if (stage.withAppState && done.appState < stage.version) return missing(done.appStateError, kAppStateFile);
  if (done.store < stage.version) return missing(done.storeError, kProtectedStoreFile);
  return Error::none();
}

Error saveProtectedState(GateState& st) { return writeStagedStore(st, stageProtectedStateLocked(st)); }

}  // namespace wm
