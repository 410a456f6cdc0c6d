// The machine hash is SHA-256 over "name|machine id|MAC|MAC..." with only the
// parts that exist: the machine id when readable, and the hardware addresses
// of the interfaces that are up and not loopback, in the system's order.
// Stored hashes depend on this exact text, so the rules must not drift.
#include "integrity/machine_identity.h"

#include <openssl/evp.h>

#include "core/random.h"
#include "core/text.h"

namespace wm {

std::string formatHardwareAddr(const std::vector<unsigned char>& addr) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : addr) {
    if (!out.empty()) out += ':';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

MachineIdentity stableMachineIdentity(const std::string& hostName, const std::string& machineID,
                                      const std::optional<std::vector<platform::NetInterface>>& interfaces) {
  MachineIdentity id;
  id.name = trimSpace(hostName);
  if (id.name.empty()) id.name = kDefaultMachineName;

  std::string text = id.name;
  if (!machineID.empty()) text += "|" + machineID;
  if (interfaces) {
    for (const auto& ni : *interfaces) {
      if (!ni.up || ni.loopback) continue;
      const std::string mac = formatHardwareAddr(ni.hardwareAddr);
      if (!mac.empty()) text += "|" + mac;
    }
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  id.hash = hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  return id;
}

MachineIdentity stableMachineIdentity() {
  std::vector<platform::NetInterface> list;
  std::optional<std::vector<platform::NetInterface>> interfaces;
  if (platform::listInterfaces(list)) interfaces = std::move(list);
  return stableMachineIdentity(platform::hostName(), platform::machineID(), interfaces);
}

}  // namespace wm
