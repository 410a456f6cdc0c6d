// The machine identity: which parts enter the hashed text and in what form.
// Stored MAC keys depend on this text, so each rule is checked on exact input.
// Also the platform layer's one scheduling call.
#include "integrity/machine_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "platform/platform.h"

namespace wm {
namespace {

using Interfaces = std::optional<std::vector<platform::NetInterface>>;

std::string sha256Hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
}

platform::NetInterface nic(const char* name, bool up, bool loopback, std::vector<unsigned char> mac) {
  platform::NetInterface ni;
  ni.name = name;
  ni.up = up;
  ni.loopback = loopback;
  ni.hardwareAddr = std::move(mac);
  return ni;
}

TEST(StableMachineIdentity, KnownDigestOfTheNameAlone) {
  const MachineIdentity id = stableMachineIdentity("abc", "", std::nullopt);
  EXPECT_EQ(id.name, "abc");
  EXPECT_EQ(id.hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StableMachineIdentity, PartsThatCount) {
  const auto lo = nic("lo", true, true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  const auto eth0 = nic("eth0", true, false, {0xaa, 0xbb, 0xcc, 0x0d, 0x0e, 0x0f});
  const auto down = nic("eth1", false, false, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc});
  const auto tun = nic("tun0", true, false, {});
  const auto wlan = nic("wlan0", true, false, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01});
  struct Case {
    const char* what;
    std::string host;
    std::string machineID;
    Interfaces interfaces;
    std::string wantName;
    std::string wantText;
  };
  const std::vector<Case> cases = {
      {"only loopback, no machine id", " gate-laptop\t", "", std::vector{lo}, "gate-laptop", "gate-laptop"},
      {"up interfaces in system order, upper-cased; down and address-less skipped", "host", "guid-1",
       std::vector{lo, eth0, down, tun, wlan}, "host", "host|guid-1|AA:BB:CC:0D:0E:0F|DE:AD:BE:EF:00:01"},
      {"blank host name", "  \t ", "guid-2", std::vector<platform::NetInterface>{}, kDefaultMachineName,
       std::string(kDefaultMachineName) + "|guid-2"},
      {"unreadable interface list ends after the machine id", "host", "guid-3", std::nullopt, "host", "host|guid-3"},
      {"no machine id, one adapter", "host", "", std::vector{eth0}, "host", "host|AA:BB:CC:0D:0E:0F"},
  };
  for (const auto& c : cases) {
    const MachineIdentity id = stableMachineIdentity(c.host, c.machineID, c.interfaces);
    EXPECT_EQ(id.name, c.wantName) << c.what;
    EXPECT_EQ(id.hash, sha256Hex(c.wantText)) << c.what;
  }
}

TEST(StableMachineIdentity, FromThePlatform) {
  const MachineIdentity id = stableMachineIdentity();
  EXPECT_FALSE(id.name.empty());
  EXPECT_EQ(id.hash.size(), 64u);
  EXPECT_EQ(id.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The sync thread steps back for the door; the door's threads must not step
// back with it, which a nice value set for the whole process would do.
TEST(ThreadPriority, LowersTheCallingThreadAlone) {
  auto niceOf = [](pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  const pid_t self = ::gettid();
  const int before = niceOf(self);
  int lowered = -100;
  bool done = false;
  std::thread t([&] {
    done = platform::lowerThisThreadsPriority();
    lowered = niceOf(::gettid());
  });
  t.join();
  EXPECT_TRUE(done);
  EXPECT_GE(lowered, 10);
  EXPECT_EQ(niceOf(self), before);
}

}  // namespace
}  // namespace wm
