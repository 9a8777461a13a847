#pragma once
// What the tls13 fuzz target and its seeds share: the verifier that takes
// everything, and the client config of a selector byte, whose random bytes
// come from a fixed sequence so that a seed can carry a server flight that
// matches the client's keys.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/hpke.hpp"
#include "engine/tls13/hello/client_hello.hpp"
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

// One ECHConfig (version 0xfe0d, the X25519 KEM, HKDF-SHA256 with `aead`)
// for `public_key`, and a list of it.
inline Bytes ech_config_bytes(std::span<const std::uint8_t> public_key, std::string_view public_name,
                              std::uint8_t config_id = 7, std::uint16_t aead = 0x0001,
                              std::uint8_t maximum_name_length = 0) {
  // Sized once and written in place: grown by push_back and insert, the
  // config makes GCC 12 at -O3 report a copy past a zero-sized block.
  // The contents: id, KEM, key, one suite (its length, KDF, AEAD), name
  // cap, name, no extensions.
  const std::size_t contents = 1 + 2 + 2 + public_key.size() + 2 + 2 + 2 + 1 + 1 + public_name.size() + 2;
  Bytes config(4 + contents);
  std::size_t at = 0;
  const auto u8 = [&](std::size_t v) { config[at++] = static_cast<std::uint8_t>(v); };
  const auto u16 = [&](std::size_t v) {
    u8(v >> 8);
    u8(v);
  };
  const auto range = [&](const auto& r) {
    std::copy(r.begin(), r.end(), config.begin() + static_cast<std::ptrdiff_t>(at));
    at += r.size();
  };
  u16(0xfe0d);
  u16(contents);
  u8(config_id);
  u16(0x0020);
  u16(public_key.size());
  range(public_key);
  u16(4);
  u16(0x0001);
  u16(aead);
  u8(maximum_name_length);
  u8(public_name.size());
  range(public_name);
  u16(0);
  return config;
}
inline Bytes ech_list_of(const Bytes& config) {
  // Sized once and written in place: a two-byte vector grown by insert makes
  // GCC 12 at -O3 report a copy past its end.
  Bytes list(2 + config.size());
  list[0] = static_cast<std::uint8_t>(config.size() >> 8);
  list[1] = static_cast<std::uint8_t>(config.size());
  std::copy(config.begin(), config.end(), list.begin() + 2);
  return list;
}

// The ECH fuzz target's server key: fixed, so that seeds can answer the
// offer.
inline crypto::HpkeKeyPair fuzz_ech_key() {
  const Bytes ikm(32, 0x42);
  return *crypto::hpke_derive_key_pair(ikm);
}
inline constexpr std::string_view kFuzzEchPublicName = "public.vexo.local";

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

inline constexpr BrowserFingerprint kFuzzEchProfiles[] = {
    BrowserFingerprint::Chrome131, BrowserFingerprint::ChromeAndroid149, BrowserFingerprint::Edge150,
    BrowserFingerprint::Firefox152, BrowserFingerprint::ChromeQuic154};

// The ECH target's client: the selector picks a profile with an ECH slot,
// or (past them) the stock hello; the offer is for fuzz_ech_key.
inline ClientConfig fuzz_ech_client_config(std::uint8_t selector) {
  const std::size_t pick = selector % (std::size(kFuzzEchProfiles) + 1);
  ClientConfig config = fuzz_client_config(0);
  config.stock_hello = pick == std::size(kFuzzEchProfiles);
  // The seeds' transcripts hold the hello: its suites must not follow the
  // OpenSSL release of the machine.
  if (config.stock_hello) config.stock_suites = hello::openssl30_default_suites();
  config.fingerprint = config.stock_hello ? BrowserFingerprint::Chrome131 : kFuzzEchProfiles[pick];
  if (config.fingerprint == BrowserFingerprint::ChromeQuic154) config.quic_transport_parameters = Bytes{0x01, 0x02};
  config.ech_config_list = ech_list_of(ech_config_bytes(fuzz_ech_key().public_key, kFuzzEchPublicName));
  return config;
}

}  // namespace vexo::engine::tls13::testing
