// The protected store: what the first start creates and later starts keep,
// that a store which cannot be opened stops start-up and is left as it was,
// every rule of the start-up merge, and the stored JSON form.
#include "integrity/protected_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "startup/device_load.h"
#include "storage/state_files.h"
#include "platform/protect.h"
#include "protect_key_dir.h"
#include "test_support.h"

namespace wm {
namespace {

using test::readText;
using test::TestGate;
using test::writeText;

bool isHex64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

class ProtectedStoreTest : public ::testing::Test {
 protected:
  test::TempDir keys;
  test::ScopedProtectKeyDir keyDir{keys.file("user")};
  TestGate g;

  std::string storePath() const { return g.file(kProtectedStoreFile); }

  // The plaintext JSON of the store on disk.
  json::object storedObject() {
    auto plain = platform::unprotectBytes(readText(storePath()));
    if (!plain.ok()) {
      ADD_FAILURE() << plain.error().message();
      return {};
    }
    auto v = parseJSON(*plain);
    if (!v.ok() || !v->is_object()) {
      ADD_FAILURE() << "store is not a JSON object: " << *plain;
      return {};
    }
    return v->as_object();
  }

  // A later start of the same installation.
  Error restart(TestGate& next) {
    next.st.appDir = g.st.appDir;
    return loadAppState(next.st);
  }
};

TEST_F(ProtectedStoreTest, FirstStartCreatesSecretsAndLaterStartsKeepThem) {
  ASSERT_FALSE(loadAppState(g.st));
  EXPECT_EQ(test::fileMode(storePath()), 0600u);
  std::string appSecret, seed, hash, name;
  {
    MutexLock lock(g.st.stateMu);
    appSecret = g.st.appState.AppSecret;
    seed = g.st.appState.LogHMACSeed;
    hash = g.st.appState.Account.MachineHash;
    name = g.st.appState.Account.MachineName;
  }
  EXPECT_TRUE(isHex64(appSecret)) << appSecret;
  EXPECT_TRUE(isHex64(seed)) << seed;
  EXPECT_NE(appSecret, seed);
  EXPECT_TRUE(isHex64(hash)) << hash;
  EXPECT_EQ(name, "test-host");
  // The secrets are in the store only, and never in clear.
  const json::object stored = storedObject();
  EXPECT_EQ(stored.at("app_secret"), json::value(appSecret));
  EXPECT_EQ(stored.at("log_hmac_seed"), json::value(seed));
  for (const auto& file : {storePath(), g.file("app_state.json")}) {
    EXPECT_EQ(readText(file).find(appSecret), std::string::npos) << file;
    EXPECT_EQ(readText(file).find(seed), std::string::npos) << file;
  }

  // A renamed host (or a changed adapter) must not change the stored identity.
  TestGate next;
  next.st.hostName = "renamed-host";
  ASSERT_FALSE(restart(next));
  MutexLock lock(next.st.stateMu);
  EXPECT_EQ(next.st.appState.AppSecret, appSecret);
  EXPECT_EQ(next.st.appState.LogHMACSeed, seed);
  EXPECT_EQ(next.st.appState.Account.MachineHash, hash);
  EXPECT_EQ(next.st.appState.Account.MachineName, name);
}

TEST_F(ProtectedStoreTest, EmptyStoreFileIsLikeAMissingOne) {
  writeText(storePath(), "");
  ASSERT_FALSE(loadAppState(g.st));
  MutexLock lock(g.st.stateMu);
  EXPECT_TRUE(isHex64(g.st.appState.AppSecret));
  EXPECT_FALSE(readText(storePath()).empty());  // written at the end of start-up
}

TEST_F(ProtectedStoreTest, StoreThatCannotBeOpenedStopsStartupAndIsKept) {
  test::TempDir otherUser;
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string wantPrefix;
  };
  const std::string unprotectFailed = "load protected account state: CryptUnprotectData failed: ";
  const std::vector<Case> cases = {
      {"one byte flipped",
       [&] {
         std::string blob = readText(storePath());
         blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x20);
         writeText(storePath(), blob);
       },
       unprotectFailed},
      {"store of another user",
       [&] {
         test::ScopedProtectKeyDir other(otherUser.file("user"));
         TestGate foreign;
         foreign.st.appDir = g.st.appDir;
         std::filesystem::remove(storePath());
         ASSERT_FALSE(loadAppState(foreign.st));
       },
       unprotectFailed},
      {"key file lost", [&] { std::filesystem::remove(keys.file("user/") + platform::kProtectKeyFile); },
       unprotectFailed},
      {"plaintext is not JSON",
       [&] {
         auto blob = platform::protectBytes("not json");
         ASSERT_TRUE(blob.ok());
         writeText(storePath(), *blob);
       },
       "load protected account state: decode protected account state: "},
      {"plaintext of the wrong shape",
       [&] {
         auto blob = platform::protectBytes(R"({"heartbeat_counter":"seven"})");
         ASSERT_TRUE(blob.ok());
         writeText(storePath(), *blob);
       },
       "load protected account state: decode protected account state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(keys.file("user"));
    std::filesystem::remove(storePath());
    ASSERT_FALSE(loadAppState(g.st));
    c.damage();
    const std::string storeBefore = readText(storePath());
    const std::string appStateBefore = readText(g.file("app_state.json"));

    TestGate next;
    const Error err = restart(next);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
    EXPECT_GT(err.message().size(), c.wantPrefix.size()) << "the cause is missing";
    EXPECT_EQ(readText(storePath()), storeBefore);
    EXPECT_EQ(readText(g.file("app_state.json")), appStateBefore);
  }
}

TEST_F(ProtectedStoreTest, ProtectionFailureKeepsThePreviousStore) {
  ASSERT_FALSE(loadAppState(g.st));
  const std::string before = readText(storePath());
  writeText(keys.file("not-a-dir"), "x");
  test::ScopedProtectKeyDir broken(keys.file("not-a-dir/user"));
  MutexLock lock(g.st.stateMu);
  g.st.appState.HeartbeatCounter = 5;
  const Error err = saveProtectedState(g.st);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("CryptProtectData failed: ", 0), 0u) << err.message();
  EXPECT_EQ(readText(storePath()), before);
}

// Writes a store whose every member is set, then merges it into a memory that
// already holds values, the way each rule of the start-up merge can meet them.
TEST_F(ProtectedStoreTest, StartupMergeRules) {
  {
    MutexLock lock(g.st.stateMu);
    AppState& a = g.st.appState;
    a.InstanceID = "instance_from_store";
    a.AppSecret = " stored-secret ";
    a.LogHMACSeed = "stored-seed";
    a.Account.ActivationToken = " stored-token ";
    a.Account.AccountID = "stored-account";
    a.Account.MachineHash = "stored-hash";
    a.Account.MachineName = "";  // only the name must be computed
    a.HeartbeatCounter = 3;
    a.IntegritySeq = 7;
    a.UsageChainTailSeq = 40;
    a.ScanLogChainTailSeq = 2;
    a.UsageChainTailHMAC = "";
    a.ScanLogChainTailHMAC = "stored-scan-tail";
    a.LastScanSeq = 0;
    a.LastScanChainHMAC = "stored-last-scan";
    a.LedgerManifestHMAC = "l";
    a.TicketsManifestHMAC = "t";
    a.QueueManifestHMAC = "q";
    a.EventManifestHMAC = "e";
    a.ScannersManifestHMAC = "s";
    a.KeyPEMManifestHMAC = "k";
    a.ArchiveManifestHMACs = {{"event_a.json", "h1"}};
    a.IntegrityIncidents =
        std::vector<IntegrityIncident>{{7, "scanners_tampered", "scanners manifest mismatch", "2026-12-15T17:00:00Z"}};
    a.Account.OperationDeviceToken = "stored-device-token";
    a.Account.OperationDeviceID = " stored-device ";
    a.Account.OperationKeySuffix = "K7Q";
    ASSERT_FALSE(saveProtectedState(g.st));
  }

  TestGate next;
  next.st.appDir = g.st.appDir;
  next.st.hostName = "  merge-host ";
  MutexLock lock(next.st.stateMu);
  AppState& m = next.st.appState;
  m.Account.AccountID = "account-from-app-state";  // already read from app_state.json: it wins
  m.Account.OperationDeviceID = "  ";              // blank counts as none
  m.HeartbeatCounter = 10;                         // ahead of the store: kept
  m.IntegritySeq = 2;                              // behind the store: raised
  m.UsageChainTailHMAC = "memory-usage-tail";      // store has none: kept
  m.ScanLogChainTailHMAC = "memory-scan-tail";     // store has one: replaced
  m.LastScanSeq = 99;                              // replaced even by an empty value
  m.EventManifestHMAC = "memory-event";
  m.ArchiveManifestHMACs = {{"other.json", "x"}};
  m.IntegrityIncidents = std::vector<IntegrityIncident>{{1, "memory", "", ""}};
  ASSERT_FALSE(ensureProtectedStateLoaded(next.st));

  EXPECT_EQ(m.AppSecret, "stored-secret");
  EXPECT_EQ(m.LogHMACSeed, "stored-seed");
  EXPECT_EQ(m.Account.ActivationToken, "stored-token");
  EXPECT_EQ(m.Account.AccountID, "account-from-app-state");
  EXPECT_EQ(m.Account.MachineHash, "stored-hash");
  EXPECT_EQ(m.Account.MachineName, "merge-host");
  EXPECT_EQ(m.HeartbeatCounter, 10);
  EXPECT_EQ(m.IntegritySeq, 7);
  EXPECT_EQ(m.UsageChainTailSeq, 40);
  EXPECT_EQ(m.ScanLogChainTailSeq, 2);
  EXPECT_EQ(m.UsageChainTailHMAC, "memory-usage-tail");
  EXPECT_EQ(m.ScanLogChainTailHMAC, "stored-scan-tail");
  EXPECT_EQ(m.LastScanSeq, 0);
  EXPECT_EQ(m.LastScanChainHMAC, "stored-last-scan");
  EXPECT_EQ(m.LedgerManifestHMAC + m.TicketsManifestHMAC + m.QueueManifestHMAC + m.EventManifestHMAC +
                m.ScannersManifestHMAC + m.KeyPEMManifestHMAC,
            "ltqesk");
  EXPECT_EQ(m.ArchiveManifestHMACs, (std::map<std::string, std::string>{{"event_a.json", "h1"}}));
  ASSERT_TRUE(m.IntegrityIncidents.has_value());
  ASSERT_EQ(m.IntegrityIncidents->size(), 1u);
  EXPECT_EQ(m.IntegrityIncidents->front().Kind, "scanners_tampered");
  EXPECT_EQ(m.Account.OperationDeviceToken, "stored-device-token");
  EXPECT_EQ(m.Account.OperationDeviceID, "stored-device");
  EXPECT_EQ(m.Account.OperationKeySuffix, "K7Q");
  EXPECT_EQ(m.InstanceID, "");  // written for support only, never taken back
}

TEST_F(ProtectedStoreTest, StoredFormIsCompactInOrderAndOmitsEmptyMembers) {
  MutexLock lock(g.st.stateMu);
  AppState& a = g.st.appState;
  a.AppSecret = "secret";
  a.LogHMACSeed = "seed";
  a.IntegrityIncidents = std::vector<IntegrityIncident>{};  // filled but empty
  a.ArchiveManifestHMACs.clear();
  ASSERT_FALSE(saveProtectedState(g.st));
  auto plain = platform::unprotectBytes(readText(storePath()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, R"({"app_secret":"secret","log_hmac_seed":"seed"})");

  a.InstanceID = "instance_0123456789abcdef";
  a.HeartbeatCounter = a.LastScanSeq = a.IntegritySeq = a.UsageChainTailSeq = a.ScanLogChainTailSeq = 1;
  for (std::string* text :
       {&a.Account.ActivationToken, &a.Account.AccountID, &a.Account.MachineHash, &a.Account.MachineName,
        &a.LastScanChainHMAC, &a.LedgerManifestHMAC, &a.TicketsManifestHMAC, &a.QueueManifestHMAC, &a.EventManifestHMAC,
        &a.ScannersManifestHMAC, &a.KeyPEMManifestHMAC, &a.UsageChainTailHMAC, &a.ScanLogChainTailHMAC,
        &a.Account.OperationDeviceToken, &a.Account.OperationDeviceID, &a.Account.OperationKeySuffix})
    *text = "v";
  a.ArchiveManifestHMACs = {{"event_a.json", "h"}};
  a.IntegrityIncidents->push_back({1, "k", "d", "2026-12-15T17:00:00Z"});
  ASSERT_FALSE(saveProtectedState(g.st));
  std::vector<std::string> keys;
  for (const auto& kv : storedObject()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_secret",
                                            "activation_token",
                                            "account_id",
                                            "instance_id",
                                            "machine_hash",
                                            "machine_name",
                                            "log_hmac_seed",
                                            "heartbeat_counter",
                                            "last_scan_seq",
                                            "last_scan_chain_hmac",
                                            "ledger_manifest_hmac",
                                            "tickets_manifest_hmac",
                                            "queue_manifest_hmac",
                                            "event_manifest_hmac",
                                            "scanners_manifest_hmac",
                                            "key_pem_manifest_hmac",
                                            "archive_manifest_hmacs",
                                            "integrity_seq",
                                            "integrity_incidents",
                                            "usage_chain_tail_seq",
                                            "usage_chain_tail_hmac",
                                            "scan_log_chain_tail_seq",
                                            "scan_log_chain_tail_hmac",
                                            "operation_device_token",
                                            "operation_device_id",
                                            "operation_key_suffix"}));
}

}  // namespace
}  // namespace wm
