// The scanner port's self-signed certificate and the LAN addresses it names.
// Phones reach the device without any certificate authority; the event lead
// compares the fingerprint shown on the console with what the phone displays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "platform/platform.h"

namespace wm {

// "127.0.0.1" plus the private IPv4 addresses (or, when there are none, the
// public ones), sorted as text.
std::vector<std::string> discoverLocalIPs();
// The same rule over a given interface list; nullopt means the list could not be read.
std::vector<std::string> localIPsFrom(const std::optional<std::vector<platform::NetInterface>>& ifaces);

// Keeps a loadable cert.pem/key.pem pair; otherwise makes and writes a new one.
Error ensureCert(GateState& st) EXCLUDES(st.stateMu);
// Loads the pair and checks the key matches the certificate.
Error loadKeyPair(const std::string& certFile, const std::string& keyFile);
// "AA:BB:..." (95 characters) over the certificate's DER bytes; empty when unknown.
std::string certFingerprintSHA256Locked(GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
