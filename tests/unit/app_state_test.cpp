// Start-up load of the application state: the first start, what later starts
// keep, the config.json overrides, tolerance of members from other versions,
// the fatal decode error, the derived members, and the setup-mode decision.
#include "startup/device_load.h"
#include "storage/state_files.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "storage/files.h"
#include "test_support.h"

namespace wm {
namespace {

using test::readText;
using test::TestGate;
using test::writeText;

json::object fileObject(const std::string& path) {
  auto v = parseJSON(readText(path));
  if (!v.ok() || !v->is_object()) {
    ADD_FAILURE() << path << " is not a JSON object";
    return {};
  }
  return v->as_object();
}

std::string str(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "<missing>";
}

TEST(LoadAppState, FirstStartWritesTheFreshState) {
  TestGate g;
  // With no files in the gate's directory, loadAppState returns a falsy Error and creates
  // app_state.json, readable and writable by its owner only.
  ASSERT_FALSE(loadAppState(g.st));
  const std::string path = g.file("app_state.json");
  EXPECT_EQ(test::fileMode(path), 0600u);
  const std::string text = readText(path);
  // The saved text ends at the closing brace, with no trailing newline.
  EXPECT_NE(text.back(), '\n');

  const json::object o = fileObject(path);
  std::vector<std::string> keys;
  // Keys are collected in file order, so the vector comparison checks the order of the members as
  // well as which ones are present.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"instance_id", "instance_name", "cloud_base_url", "created_at",
                                            "last_opened_at", "account", "sync", "operation"}));
  // The generated id is "instance_" followed by exactly sixteen lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(str(o, "instance_id"), std::regex("instance_[0-9a-f]{16}"))) << str(o, "instance_id");
  EXPECT_EQ(str(o, "instance_name"), "test-host");
  EXPECT_EQ(str(o, "cloud_base_url"), kDefaultCloudBaseURL);
  // On a first start, both timestamps come from the gate's fixed clock, formatted with
  // nanoseconds.
  const std::string now = formatRFC3339Nano(g.now());
  EXPECT_EQ(str(o, "created_at"), now);
  EXPECT_EQ(str(o, "last_opened_at"), now);
  // Unset nested times are written as the year-one zero timestamp rather than left out.
  EXPECT_EQ(str(o.at("account").as_object(), "last_synced_at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(str(o.at("operation").as_object(), "prepared_at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(o.at("sync").at("pending_count"), json::value(0));
}

TEST(LoadAppState, LaterStartKeepsIdentityAndMovesLastOpened) {
  TestGate first;
  ASSERT_FALSE(loadAppState(first.st));
  const json::object before = fileObject(first.file("app_state.json"));

  TestGate second;
  // The second gate reuses the first gate's directory, so it finds the saved file; the new host
  // name and the clock one hour later show what a restart rewrites.
  second.st.appDir = first.st.appDir;
  second.st.hostName = "renamed-host";
  second.setNow(first.now().addSeconds(3600));
  ASSERT_FALSE(loadAppState(second.st));
  const json::object after = fileObject(first.file("app_state.json"));
  EXPECT_EQ(str(after, "instance_id"), str(before, "instance_id"));
  // The name taken from the host at the first start is kept; renaming the host does not change it.
  EXPECT_EQ(str(after, "instance_name"), "test-host");
  EXPECT_EQ(str(after, "created_at"), str(before, "created_at"));
  EXPECT_EQ(str(after, "last_opened_at"), formatRFC3339Nano(second.now()));
  EXPECT_NE(str(after, "last_opened_at"), str(before, "last_opened_at"));
}

TEST(LoadAppState, ConfigOverrides) {
  const std::string savedState =
      R"({"instance_id":"instance_00000000000000aa","instance_name":"Saved","cloud_base_url":"https://saved.example"})";
  struct Case {
    std::string config;
    std::string wantName, wantURL;
  };
  // Overrides are trimmed; a blank cloud_base_url falls back to api_base_url, and without one to
  // the default rather than the saved URL; api_base_url alone changes nothing; a wrongly typed
  // member, non-JSON text or a non-object discards the whole config without failing the load.
  const std::vector<Case> cases = {
      {R"({"instance_name":"  Gate A  "})", "Gate A", "https://saved.example"},
      {R"({"cloud_base_url":" https://cloud.example "})", "Saved", "https://cloud.example"},
      {R"({"cloud_base_url":"   ","api_base_url":" https://api.example "})", "Saved", "https://api.example"},
      {R"({"api_base_url":"https://api.example"})", "Saved", "https://saved.example"},
      {R"({"cloud_base_url":"   "})", "Saved", "https://default.example"},
      {R"({"cloud_base_url":"https://x.example","instance_name":5})", "Saved", "https://saved.example"},
      {"not json", "Saved", "https://saved.example"},
      {R"(["https://x.example"])", "Saved", "https://saved.example"},
  };
  for (const auto& c : cases) {
    TestGate g;
    g.st.defaultCloudBaseURL = "https://default.example";
    writeText(g.file("app_state.json"), savedState);
    writeText(g.file("config.json"), c.config);
    ASSERT_FALSE(loadAppState(g.st)) << c.config;
    // The lock guards the read of appState and is released at the end of each iteration.
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.InstanceName, c.wantName) << c.config;
    EXPECT_EQ(g.st.appState.CloudBaseURL, c.wantURL) << c.config;
    const json::object o = fileObject(g.file("app_state.json"));
    // The resolved URL is also saved, which is what lets it outlive the config file.
    EXPECT_EQ(str(o, "cloud_base_url"), c.wantURL) << c.config;
  }
}

TEST(LoadAppState, OverridesOutliveTheConfigFile) {
  TestGate g;
  writeText(g.file("config.json"), R"({"instance_name":"Front desk","cloud_base_url":"https://cloud.example"})");
  ASSERT_FALSE(loadAppState(g.st));
  ASSERT_EQ(::unlink(g.file("config.json").c_str()), 0);

  TestGate next;
  next.st.appDir = g.st.appDir;
  // The next start gets the name and URL back from app_state.json alone.
  ASSERT_FALSE(loadAppState(next.st));
  MutexLock lock(next.st.stateMu);
  EXPECT_EQ(next.st.appState.InstanceName, "Front desk");
  EXPECT_EQ(next.st.appState.CloudBaseURL, "https://cloud.example");
}

TEST(LoadAppState, UnknownMembersLoadAndAreDroppedAtTheNextSave) {
  TestGate g;
  writeText(g.file("app_state.json"),
            R"({"instance_id":"instance_00000000000000aa","future_member":{"x":1},)"
            R"("account":{"activated":false,"future_account_member":true},"created_at":"2026-01-01T00:00:00Z"})");
  ASSERT_FALSE(loadAppState(g.st));
  const std::string text = readText(g.file("app_state.json"));
  // No "future_" member survives the rewrite, at the top level or inside account.
  EXPECT_EQ(text.find("future_"), std::string::npos) << text;
  const json::object o = fileObject(g.file("app_state.json"));
  EXPECT_EQ(str(o, "instance_id"), "instance_00000000000000aa");
  // A created_at given in the file is kept as written.
  EXPECT_EQ(str(o, "created_at"), "2026-01-01T00:00:00Z");
}

TEST(LoadAppState, InvalidFileIsADecodeError) {
  for (const std::string content : {"", "{", "[1]", R"({"instance_id":5})", R"({"created_at":"yesterday"})",
                                    R"({"account":{"activated":"yes"}})"}) {
    TestGate g;
    writeText(g.file("app_state.json"), content);
    Error err = loadAppState(g.st);
    ASSERT_TRUE(err) << content;
    // rfind at position 0 matches only at the start, so this checks that the message begins with
    // the decode prefix.
    EXPECT_EQ(err.message().rfind("decode app_state.json: ", 0), 0u) << err.message();
    EXPECT_EQ(readText(g.file("app_state.json")), content) << "a refused file is not overwritten";
  }
}

TEST(LoadAppState, UnreadableFileIsReturnedAsItIs) {
  TestGate g;
  // A directory in place of the file makes reading fail before any decoding.
  ASSERT_EQ(::mkdir(g.file("app_state.json").c_str(), 0700), 0);
  Error err = loadAppState(g.st);
  ASSERT_TRUE(err);
  // A read failure comes back without the decode prefix, which keeps it distinct from an
  // undecodable file.
  EXPECT_NE(err.message().rfind("decode app_state.json", 0), 0u) << err.message();
}

TEST(RefreshSyncState, DerivedMembers) {
  struct Case {
    bool activated;
    std::string activationToken, deviceToken;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {true, "", "", false}, {true, "t", "", true}, {true, "", "d", true}, {false, "t", "d", false}};
  for (const auto& c : cases) {
    TestGate g;
    g.st.defaultCloudBaseURL = "https://default.example";
    MutexLock lock(g.st.stateMu);
    g.st.appState.Account.Activated = c.activated;
    g.st.appState.Account.ActivationToken = c.activationToken;
    g.st.appState.Account.OperationDeviceToken = c.deviceToken;
    // A URL made only of spaces and a tab counts as blank and is replaced by the default.
    g.st.appState.CloudBaseURL = " \t ";
    // Only the queue's length, three, is copied into PendingCount.
    g.st.syncQueue.resize(3);
    refreshSyncStateLocked(g.st);
    EXPECT_EQ(g.st.appState.Sync.Enabled, c.enabled) << c.activated << c.activationToken << c.deviceToken;
    EXPECT_EQ(g.st.appState.Sync.PendingCount, 3);
    EXPECT_EQ(g.st.appState.CloudBaseURL, "https://default.example");
  }
}

TEST(TryLoad, EventWithoutNameMeansSetupModeAndTheFileIsKept) {
  TestGate g;
  const std::string event = R"({"id":"op_1","name":"","gates":["Main"]})";
  writeText(g.file("event.json"), event);
  writeText(g.file("scanners.json"), R"([{"device_id":"dev-1","status":"approved"}])");
  writeText(g.file("sync_queue.json"), R"([{"id":"sync_1","kind":"event_snapshot","payload":{}}])");
  // tryLoad returns false for an event with an empty name, yet it still loads the scanners and the
  // sync queue.
  EXPECT_FALSE(tryLoad(g.st));
  MutexLock lock(g.st.stateMu);
  // The unnamed event is not kept: currentEvent stays a default EventConfig, compared through its
  // encoded JSON.
  EXPECT_EQ(encodeJSON(toJSON(g.st.currentEvent)), encodeJSON(toJSON(EventConfig{})));
  // event.json stays on disk unchanged.
  EXPECT_EQ(readText(g.file("event.json")), event);
  EXPECT_EQ(g.st.scannersByID.size(), 1u);
  EXPECT_EQ(g.st.syncQueue.size(), 1u);
}

TEST(TryLoad, ConfiguredEventIsLoaded) {
  TestGate g;
  writeText(g.file("event.json"), R"({"id":"op_1","name":"Gala","status":"active","gates":[]})");
  EXPECT_TRUE(tryLoad(g.st));
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.currentEvent.Name, "Gala");
  // An empty gate list comes back as the single "Main Gate".
  EXPECT_EQ(items(g.st.currentEvent.Gates), std::vector<std::string>{"Main Gate"});
}

}  // namespace
}  // namespace wm
