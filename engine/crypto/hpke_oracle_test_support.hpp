#pragma once
// For tests (header-only): the HPKE oracle, the npm packages @hpke/core,
// @hpke/dhkem-x25519 (an X25519 of its own, not libcrypto's) and
// @hpke/chacha20poly1305 run with node on engine/crypto/oracle/hpke.mjs
// (npm_oracle_test_support.hpp says how). A test batches its requests into
// one run:
//
//   if (auto missing = hpke_oracle_unavailable()) GTEST_SKIP() << *missing;
//   auto answers = run_hpke_oracle({hpke_oracle_seal(...), hpke_oracle_open(...)});
//   auto sealed = hpke_oracle_sealed((*answers)[0]);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/crypto/hpke.hpp"
#include "engine/crypto/npm_oracle_test_support.hpp"

namespace vexo::engine::crypto::test_support {

inline constexpr std::string_view kHpkeOracle = "the HPKE oracle";

inline std::expected<OraclePaths, std::string> hpke_oracle_paths() {
  return npm_oracle_paths(kHpkeOracle, {"@hpke/core", "@hpke/dhkem-x25519", "@hpke/chacha20poly1305"});
}

// Why oracle tests must skip here, or nullopt when they can run.
inline std::optional<std::string> hpke_oracle_unavailable() {
  auto paths = hpke_oracle_paths();
  if (!paths) return paths.error();
  return std::nullopt;
}

// One message of a context: its aad and its plaintext (to seal) or
// ciphertext (to open).
struct HpkeOracleMessage {
  OracleBytes aad;
  OracleBytes data;
};

inline OracleBytes hpke_oracle_aead_id(HpkeAead aead) {
  const auto id = static_cast<std::uint16_t>(aead);
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

inline void add_messages(OracleRequest& request, const std::vector<HpkeOracleMessage>& messages) {
  for (const HpkeOracleMessage& m : messages) {
    request.args.push_back(m.aad);
    request.args.push_back(m.data);
  }
}

// DeriveKeyPair(ikm): answers the private and the public key.
inline OracleRequest hpke_oracle_derive(std::span<const std::uint8_t> ikm) { return {"derive", {oracle_bytes(ikm)}}; }

// SetupBaseS to `recipient_public` and the messages sealed in order; an
// empty `ikm_e` lets the oracle draw its ephemeral pair, else it derives
// the pair from it.
inline OracleRequest hpke_oracle_seal(HpkeAead aead, std::span<const std::uint8_t> recipient_public,
                                      std::span<const std::uint8_t> info, std::span<const std::uint8_t> ikm_e,
                                      std::span<const std::uint8_t> exporter_context,
                                      const std::vector<HpkeOracleMessage>& plaintexts) {
  OracleRequest request{"seal",
                        {hpke_oracle_aead_id(aead), oracle_bytes(recipient_public), oracle_bytes(info),
                         oracle_bytes(ikm_e), oracle_bytes(exporter_context)}};
  add_messages(request, plaintexts);
  return request;
}

// SetupBaseR from `enc` and the messages opened in order.
inline OracleRequest hpke_oracle_open(HpkeAead aead, std::span<const std::uint8_t> recipient_private,
                                      std::span<const std::uint8_t> enc, std::span<const std::uint8_t> info,
                                      std::span<const std::uint8_t> exporter_context,
                                      const std::vector<HpkeOracleMessage>& ciphertexts) {
  OracleRequest request{"open",
                        {hpke_oracle_aead_id(aead), oracle_bytes(recipient_private), oracle_bytes(enc),
                         oracle_bytes(info), oracle_bytes(exporter_context)}};
  add_messages(request, ciphertexts);
  return request;
}

inline std::expected<std::vector<std::vector<OracleBytes>>, std::string> run_hpke_oracle(
    const std::vector<OracleRequest>& requests) {
  auto paths = hpke_oracle_paths();
  if (!paths) return std::unexpected(paths.error());
  return run_npm_oracle(kHpkeOracle, *paths, "hpke.mjs", requests);
}

// What the oracle's context showed: the exporter secret, the 32-byte export
// of the exporter context asked for, and the messages sealed or opened.
struct HpkeOracleContext {
  OracleBytes enc;  // the sender's only
  OracleBytes exporter_secret;
  OracleBytes exported;
  std::vector<OracleBytes> messages;
};

// The answer of a seal request (enc first) or of an open request.
inline std::expected<HpkeOracleContext, std::string> hpke_oracle_context(const std::vector<OracleBytes>& answer,
                                                                         bool sealed) {
  const std::size_t head = sealed ? 3 : 2;
  if (answer.size() < head) return std::unexpected(std::string(kHpkeOracle) + " answered too few values");
  HpkeOracleContext out;
  std::size_t i = 0;
  if (sealed) out.enc = answer[i++];
  out.exporter_secret = answer[i++];
  out.exported = answer[i++];
  out.messages.assign(answer.begin() + static_cast<std::ptrdiff_t>(head), answer.end());
  return out;
}

}  // namespace vexo::engine::crypto::test_support
