// A device started on an existing appDir the way the program starts: the
// application state with its protected store, then the operation files, the
// database and the integrity checks. Dropping one without a save is a stop at
// that moment, so two of them in a row are two runs of the program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "startup/device_load.h"
#include "storage/state_files.h"
#include "storage/sqlite.h"
#include "test_support.h"

namespace wm::test {

using Incident = std::pair<std::string, std::string>;  // kind, detail

class StartedDevice {
 public:
  explicit StartedDevice(TestGate& g) {
    st.appDir = g.dir.path();
    st.hostName = "test-host";
    st.clock = [&g] { return g.now(); };
    st.exitProcess = [](int) {};
    MutexLock lock(st.stateMu);
    Error err = loadAppState(st);
    EXPECT_FALSE(err) << err.message();
    configured = tryLoad(st);
  }

  std::vector<Incident> incidents() {
    MutexLock lock(st.stateMu);
    std::vector<Incident> out;
    for (const auto& i : items(st.appState.IntegrityIncidents)) out.emplace_back(i.Kind, i.Detail);
    return out;
  }

  GateState st;
  bool configured = false;
};

// Runs SQL on the database file through a connection of its own, as someone
// editing local.db outside the program would.
inline void editOutside(const std::string& dbPath, const std::string& sql) {
  SqliteDB db;
  ASSERT_FALSE(db.open(dbPath)) << dbPath;
  Error err = db.exec(sql);
  ASSERT_FALSE(err) << sql << ": " << err.message();
}

}  // namespace wm::test
