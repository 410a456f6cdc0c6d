// The machine identity: a name and a stable hash that identify the laptop to
// the back office and key the integrity MACs. It is computed only when the
// protected store holds none and is then kept there, so a later change of host
// name or network adapter never changes it (that would orphan every MAC).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace wm {

inline constexpr const char* kDefaultMachineName = "Wickmere event machine";

struct MachineIdentity {
  std::string hash;  // 64 lower-case hex characters
  std::string name;
};

// From the platform's host name, machine id and interface list.
MachineIdentity stableMachineIdentity();
// The same rules over given inputs; `interfaces` is nullopt when the list
// could not be read.
MachineIdentity stableMachineIdentity(const std::string& hostName, const std::string& machineID,
                                      const std::optional<std::vector<platform::NetInterface>>& interfaces);

// "AA:BB:CC:DD:EE:FF": two upper-case hex digits per byte; empty for no bytes.
std::string formatHardwareAddr(const std::vector<unsigned char>& addr);

}  // namespace wm
