// File manifests: the documented MAC, the outcomes of one file check, what a
// recomputation takes (and that it reaches the protected store at once), and
// files edited, deleted or dropped in between two runs of the program.
#include "integrity/manifests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/random.h"
#include "crash_points.h"
#include "device_start.h"
#include "integrity/labels.h"
#include "integrity/protected_store.h"
#include "net/certs.h"
#include "storage/state_files.h"
#include "test_support.h"

namespace wm {
namespace {

using test::Incident;
using test::readText;
using test::StartedDevice;
using test::TestGate;
using test::writeText;

const std::string kSeed = std::string(64, 'c');
const std::string kMachineHash = std::string(64, 'd');

std::string refHMAC(const std::string& key, const std::string& msg) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

void flipByte(const std::string& path, size_t at) {
  std::string content = readText(path);
  ASSERT_LT(at, content.size()) << path;
  content[at] ^= 0x01;
  writeText(path, content);
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutexLock lock(g.st.stateMu);
    g.st.appState.LogHMACSeed = kSeed;
    g.st.appState.Account.MachineHash = kMachineHash;
    std::filesystem::create_directory(g.file(kEventArchiveDirName));
  }
  std::string archive(const std::string& name) { return g.file(std::string(kEventArchiveDirName) + "/" + name); }
  TestGate g;
};

TEST_F(ManifestTest, OneFileCheck) {
  MutexLock lock(g.st.stateMu);
  const std::string key = integrityMACKey(g.st);
  // Keyed with the seed over the label and the machine hash; the name and "|" before the bytes.
  const std::string expected =
      hexEncode(refHMAC(refHMAC(kSeed, std::string(kIntegrityKeyLabel) + kMachineHash), "scanners|[1,2]"));
  ASSERT_EQ(computeBytesHMAC(key, "scanners", "[1,2]"), expected);

  const std::string path = g.file("scanners.json");
  struct Case {
    const char* what;
    std::string content;  // "<dir>": a directory in its place; "": absent
    std::string anchor;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"no anchor, no file", "", "", std::nullopt},
      {"no anchor, any file", "[9]", "", std::nullopt},
      {"unchanged", "[1,2]", expected, std::nullopt},
      {"absent", "", expected, "scanners missing but anchor present"},
      {"one byte changed", "[1,3]", expected, "scanners manifest mismatch"},
      {"emptied", "<empty>", expected, "scanners manifest mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    if (c.content == "<empty>")
      writeText(path, "");
    else if (!c.content.empty())
      writeText(path, c.content);
    EXPECT_EQ(verifyFileManifest(key, "scanners", path, c.anchor), c.detail);
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto unreadable = verifyFileManifest(key, "scanners", path, expected);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->rfind("read scanners: ", 0), 0u) << *unreadable;
}

TEST_F(ManifestTest, RecomputeTakesTheFilesAndArchivesAndStoresThemAtOnce) {
  MutexLock lock(g.st.stateMu);
  writeText(g.file("event.json"), "{\"id\":\"op-1\"}");
  writeText(g.file("scanners.json"), "[]");
  writeText(g.file("key.pem"), "-----BEGIN PRIVATE KEY-----");
  writeText(archive("op-0_2026.json"), "{}");
  writeText(archive("notes.txt"), "x");
  std::filesystem::create_directory(archive("folder.json"));
  g.st.appState.QueueManifestHMAC = "stale";  // sync_queue.json is absent
  g.st.appState.ArchiveManifestHMACs = {{"gone.json", "stale"}};

  recomputeManifestAnchorsLocked(g.st);
  const std::string key = integrityMACKey(g.st);
  EXPECT_EQ(g.st.appState.EventManifestHMAC, computeBytesHMAC(key, "event", "{\"id\":\"op-1\"}"));
  EXPECT_EQ(g.st.appState.QueueManifestHMAC, "");
  EXPECT_EQ(g.st.appState.ScannersManifestHMAC, computeBytesHMAC(key, "scanners", "[]"));
  EXPECT_EQ(g.st.appState.KeyPEMManifestHMAC, computeBytesHMAC(key, "key_pem", "-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(
      g.st.appState.ArchiveManifestHMACs,
      (std::map<std::string, std::string>{{"op-0_2026.json", computeBytesHMAC(key, "archive:op-0_2026.json", "{}")}}));

  auto stored = loadProtectedState(g.dir.path());
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->ScannersManifestHMAC, g.st.appState.ScannersManifestHMAC);
  EXPECT_EQ(stored->ArchiveManifestHMACs, g.st.appState.ArchiveManifestHMACs);
}

// The device keeps the manifest of the bytes it wrote, so the queue file (a
// whole roster) is not read back at every recomputation. The anchor must
// still follow each of its own writes (two of the same length in a row among
// them), and an edit from outside must be what the next recomputation reads.
TEST_F(ManifestTest, TheManifestOfOurOwnWriteFollowsEveryWriteAndNoEdit) {
  MutexLock lock(g.st.stateMu);
  const std::string key = integrityMACKey(g.st);
  g.st.syncQueue.resize(1);
  for (const char* id : {"sync_0123456789abcdef", "sync_fedcba9876543210"}) {
    g.st.syncQueue[0].ID = id;
    g.st.syncQueue[0].Payload = JsonText(json::object{{"tickets", json::array{"A", "B"}}});
    ASSERT_FALSE(saveSyncQueueLocked(g.st));
    recomputeManifestAnchorsLocked(g.st);
    EXPECT_EQ(g.st.appState.QueueManifestHMAC, computeBytesHMAC(key, "queue", readText(g.file("sync_queue.json"))));
  }
  writeText(g.file("sync_queue.json"), readText(g.file("sync_queue.json")) + " ");
  recomputeManifestAnchorsLocked(g.st);
  EXPECT_EQ(g.st.appState.QueueManifestHMAC, computeBytesHMAC(key, "queue", readText(g.file("sync_queue.json"))));
}

TEST_F(ManifestTest, WithoutSeedOrMachineHashNothingIsTakenOrChecked) {
  for (const char* missing : {"seed", "machine hash"}) {
    SCOPED_TRACE(missing);
    MutexLock lock(g.st.stateMu);
    g.st.appState = AppState{};
    g.st.appState.LogHMACSeed = std::string(missing) == "seed" ? "" : kSeed;
    g.st.appState.Account.MachineHash = std::string(missing) == "seed" ? kMachineHash : "";
    writeText(g.file("scanners.json"), "[]");
    recomputeManifestAnchorsLocked(g.st);
    EXPECT_EQ(g.st.appState.ScannersManifestHMAC, "");

    g.st.appState.EventManifestHMAC = std::string(64, '0');  // the file is absent
    g.st.appState.ArchiveManifestHMACs = {{"x.json", "0"}};
    writeText(archive("x.json"), "{}");
    verifyManifestsOnLoadLocked(g.st);
    EXPECT_FALSE(g.st.appState.IntegrityIncidents.has_value());
  }
}

// The operation "op-1" with one approved scanner, both saved.
void saveOperationWithOneScannerLocked(GateState& st) REQUIRES(st.stateMu) {
  st.currentEvent.ID = "op-1";
  st.currentEvent.Name = "Gala";
  ASSERT_FALSE(saveEventLocked(st));
  Scanner s;
  s.DeviceID = "dev-1";
  s.Name = "Door phone";
  s.Status = "approved";
  st.scannersByID["dev-1"] = s;
  ASSERT_FALSE(saveScannersLocked(st));
}

// Two runs of the program on one directory, files changed in between.
class ManifestRestartTest : public ::testing::Test {
 protected:
  // First run: the operation, one scanner and two archives written by the device and
  // saved; then one more write of the scanner file, and stopped before any other save.
  void SetUp() override {
    StartedDevice d(g);
    MutexLock lock(d.st.stateMu);
    saveOperationWithOneScannerLocked(d.st);
    if (::testing::Test::HasFatalFailure()) return;
    std::filesystem::create_directory(archive(""));
    writeText(archive("op-0a.json"), R"({"id":"op-0a"})");
    writeText(archive("op-0b.json"), R"({"id":"op-0b"})");
    recomputeManifestAnchorsLocked(d.st);
    ASSERT_NE(d.st.appState.ScannersManifestHMAC, "");
    ASSERT_EQ(d.st.appState.ArchiveManifestHMACs.size(), 2u);
    ASSERT_FALSE(saveAppState(d.st));
    // A heartbeat rewrites the scanner file; the program stops right after it.
    d.st.scannersByID["dev-1"].ScanCount = 7;
    d.st.scannersByID["dev-1"].LastSeen = g.now();
    ASSERT_FALSE(saveScannersLocked(d.st));
  }
  std::string archive(const std::string& name) { return g.file(std::string(kEventArchiveDirName) + "/" + name); }
  TestGate g;
};

TEST_F(ManifestRestartTest, FilesWrittenByTheDeviceJustBeforeAStopAreNotReported) {
  StartedDevice d(g);
  EXPECT_TRUE(d.configured);
  EXPECT_TRUE(d.incidents().empty());
}

TEST_F(ManifestRestartTest, OneByteOfScannersEdited) {
  flipByte(g.file("scanners.json"), 20);
  StartedDevice d(g);
  EXPECT_EQ(d.incidents(), (std::vector<Incident>{{"scanners_tampered", "scanners manifest mismatch"}}));
}

TEST_F(ManifestRestartTest, EventFileDeleted) {
  std::filesystem::remove(g.file("event.json"));
  StartedDevice d(g);
  EXPECT_FALSE(d.configured);
  EXPECT_EQ(d.incidents(), (std::vector<Incident>{{"event_tampered", "event missing but anchor present"}}));
}

TEST_F(ManifestRestartTest, ArchivesDeletedChangedAndDroppedIn) {
  std::filesystem::remove(archive("op-0a.json"));  // pruning removes archives: not a tamper
  writeText(archive("op-0b.json"), R"({"id":"op-0x"})");
  writeText(archive("by-hand.json"), "{}");
  StartedDevice d(g);
  EXPECT_EQ(d.incidents(), (std::vector<Incident>{{"archive_tampered", "archive op-0b.json manifest mismatch"}}));

  // The next recomputation adopts what is there now.
  MutexLock lock(d.st.stateMu);
  recomputeManifestAnchorsLocked(d.st);
  std::vector<std::string> names;
  for (const auto& [name, mac] : d.st.appState.ArchiveManifestHMACs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"by-hand.json", "op-0b.json"}));
}

// Every write of a state file stopped at each of its instants, the store's
// writes around it included: the next start reads the directory as untouched,
// whichever of the two files it finds, and after that start has saved, the
// one after it too. Stops at the writes that follow (the anchors of the other
// files, app_state.json) are among the instants.
class StateFileStopTest : public ::testing::Test {
 protected:
  // A saved operation with one scanner and one queued envelope.
  static void prepare(TestGate& g) {
    StartedDevice d(g);
    MutexLock lock(d.st.stateMu);
    saveOperationWithOneScannerLocked(d.st);
    if (::testing::Test::HasFatalFailure()) return;
    d.st.syncQueue.push_back(envelope("sync_1"));
    ASSERT_FALSE(saveSyncQueueLocked(d.st));
  }
  static SyncEnvelope envelope(const std::string& id) {
    SyncEnvelope e;
    e.ID = id;
    e.Kind = "event_snapshot";
    e.EventID = "op-1";
    e.Payload = JsonText(json::object{{"event_id", "op-1"}});
    return e;
  }
};

TEST_F(StateFileStopTest, NoInstantOfAWriteReadsAsTampering) {
  if (!test::kCanStopAtSteps) GTEST_SKIP() << "stopping a write needs fork";
  using Change = std::function<void(GateState&)>;
  const std::vector<std::pair<std::string, Change>> writes = {
      {"event under the lock",
       [](GateState& st) NO_THREAD_SAFETY_ANALYSIS {
         MutexLock lock(st.stateMu);
         st.currentEvent.Venue = "Hall 2";
         saveEventLocked(st).ignore();
       }},
      {"scanners under the lock",
       [](GateState& st) NO_THREAD_SAFETY_ANALYSIS {
         MutexLock lock(st.stateMu);
         st.scannersByID["dev-1"].ScanCount = 3;
         saveScannersLocked(st).ignore();
       }},
      {"scanners after the lock",
       [](GateState& st) {
         ScannersImage img;
         {
           MutexLock lock(st.stateMu);
           st.scannersByID["dev-2"] = st.scannersByID["dev-1"];
           st.scannersByID["dev-2"].DeviceID = "dev-2";
           img = scannersImageLocked(st);
         }
         writeScannersImage(st, img).ignore();
       }},
      {"queue under the lock",
       [](GateState& st) NO_THREAD_SAFETY_ANALYSIS {
         MutexLock lock(st.stateMu);
         st.syncQueue.push_back(envelope("sync_2"));
         saveSyncQueueLocked(st).ignore();
       }},
      {"queue after the lock",
       [](GateState& st) {
         SyncQueueImage img;
         {
           MutexLock lock(st.stateMu);
           st.syncQueue.clear();
           img = syncQueueImageLocked(st);
         }
         writeSyncQueueImage(st, img).ignore();
       }},
  };
  for (const auto& write : writes) {
    const std::string& what = write.first;
    const Change& change = write.second;
    for (int step = 1;; ++step) {
      TestGate g;
      prepare(g);
      test::StepStop stop;
      {
        StartedDevice d(g);
        stop = test::runStoppedAtStep(step, [&] { change(d.st); });
      }
      ASSERT_TRUE(stop.stopped || stop.finished) << what << " step " << step;
      {
        StartedDevice next(g);
        EXPECT_TRUE(next.configured) << what << ", stopped at " << stop.stepPath;
        EXPECT_EQ(next.incidents(), std::vector<Incident>{}) << what << ", stopped at " << stop.stepPath;
        MutexLock lock(next.st.stateMu);
        ASSERT_FALSE(saveAppState(next.st));
      }
      StartedDevice again(g);
      EXPECT_EQ(again.incidents(), std::vector<Incident>{}) << what << ", after a start that followed " << stop.stepPath;
      if (stop.finished) {
        EXPECT_GT(step, 6) << what << ": fewer write steps than the file's and the store's";
        break;
      }
    }
  }
}

// A write stopped half-way leaves an announcement in the store; it covers the
// bytes the device meant to write and nothing else.
TEST_F(StateFileStopTest, AnEditMadeWhileAWriteWasUnderWayIsStillReported) {
  if (!test::kCanStopAtSteps) GTEST_SKIP() << "stopping a write needs fork";
  for (const WriteStep at : {WriteStep::tempSynced, WriteStep::renamed}) {
    TestGate g;
    prepare(g);
    {
      StartedDevice d(g);
      int seen = 0;
      const auto stop = test::runStoppedAtStep(1, [&] {
        // Stopped at the chosen step of scanners.json itself, past the announcement.
        setWriteStepHookForTesting([&](WriteStep step, const std::string& path) {
          if (path.ends_with("/scanners.json") && step == at && ++seen == 1) ::_exit(test::kStoppedAtStep);
          return true;
        });
        MutexLock lock(d.st.stateMu);
        d.st.scannersByID["dev-1"].ScanCount = 9;
        saveScannersLocked(d.st).ignore();
      });
      ASSERT_FALSE(stop.finished);
    }
    flipByte(g.file("scanners.json"), 20);
    StartedDevice next(g);
    EXPECT_EQ(next.incidents(), (std::vector<Incident>{{"scanners_tampered", "scanners manifest mismatch"}}))
        << (at == WriteStep::renamed ? "renamed" : "before rename");
  }
}

// A new key pair replaces a key.pem the store already anchors (its
// certificate was removed to get a fresh one): stopped at each instant of
// ensureCert's writes, the next start reads key.pem as untouched, makes the
// pair whole, and the start after that finds the new key anchored.
TEST(KeyPairStops, NoInstantOfANewPairReadsAsTampering) {
  if (!test::kCanStopAtSteps) GTEST_SKIP() << "stopping a write needs fork";
  for (int step = 1;; ++step) {
    TestGate g;
    {
      StartedDevice d(g);
      MutexLock lock(d.st.stateMu);
      writeText(g.file("key.pem"), "-----BEGIN RSA PRIVATE KEY-----\nold\n-----END RSA PRIVATE KEY-----\n");
      recomputeManifestAnchorsLocked(d.st);
      ASSERT_NE(d.st.appState.KeyPEMManifestHMAC, "");
    }
    test::StepStop stop;
    {
      StartedDevice d(g);
      stop = test::runStoppedAtStep(step, [&] { ensureCert(d.st).ignore(); });
    }
    ASSERT_TRUE(stop.stopped || stop.finished) << "step " << step;
    {
      StartedDevice next(g);
      EXPECT_EQ(next.incidents(), std::vector<Incident>{}) << "stopped at " << stop.stepPath;
      ASSERT_TRUE(ensureCert(next.st).ok());
    }
    StartedDevice again(g);
    EXPECT_EQ(again.incidents(), std::vector<Incident>{}) << "after a start that followed " << stop.stepPath;
    MutexLock lock(again.st.stateMu);
    const std::string key = integrityMACKey(again.st);
    EXPECT_EQ(again.st.appState.KeyPEMManifestHMAC, computeBytesHMAC(key, "key_pem", readText(g.file("key.pem"))))
        << "after a start that followed " << stop.stepPath;
    if (stop.finished) {
      EXPECT_GT(step, 6) << "fewer write steps than the two files'";
      break;
    }
  }
}

}  // namespace
}  // namespace wm
