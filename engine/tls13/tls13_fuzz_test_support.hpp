#pragma once
// What the tls13 fuzz target and its seeds share: the verifier that takes
// everything, and the client config of a selector byte, whose random bytes
// come from a fixed sequence so that a seed can carry a server flight that
// matches the client's keys.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13::testing {

// Takes every chain and every signature, of any scheme.
class AcceptAllVerifier final : public CertificateVerifier {
 public:
  TlsResult<void> verify_chain(const std::vector<Bytes>&, const std::string&) const override { return {}; }
  TlsResult<void> verify_signature(std::uint16_t, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                   std::span<const std::uint8_t>) const override {
    return {};
  }
  bool accepts_unoffered_scheme(std::uint16_t) const override { return true; }
};

inline constexpr BrowserFingerprint kFuzzProfiles[] = {
    BrowserFingerprint::Chrome131, BrowserFingerprint::Ios26,      BrowserFingerprint::ChromeAndroid149,
    BrowserFingerprint::Edge150,   BrowserFingerprint::Firefox152, BrowserFingerprint::ChromeQuic154};

// Bit 0 of the selector picks the way in; the rest the profile.
inline ClientConfig fuzz_client_config(std::uint8_t selector) {
  ClientConfig config;
  config.fingerprint = kFuzzProfiles[(selector >> 1) % std::size(kFuzzProfiles)];
  config.server_name = "fuzz.vexo.local";
  config.alpn = {"h2", "http/1.1"};
  config.verifier = std::make_shared<AcceptAllVerifier>();
  if (config.fingerprint == BrowserFingerprint::ChromeQuic154) config.quic_transport_parameters = Bytes{0x01, 0x02};
  auto state = std::make_shared<std::uint64_t>(0x5eed);
  config.random = [state](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(*state >> 56);
    }
    return true;
  };
  return config;
}

}  // namespace vexo::engine::tls13::testing
