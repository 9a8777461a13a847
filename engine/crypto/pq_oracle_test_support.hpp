#pragma once
// For tests (header-only): the post-quantum oracle, the audited npm package
// @noble/post-quantum run with node on the scripts of engine/crypto/oracle/
// (npm_oracle_test_support.hpp says how).
//
//   if (auto missing = pq_oracle_unavailable()) GTEST_SKIP() << *missing;

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/crypto/npm_oracle_test_support.hpp"

namespace vexo::engine::crypto::test_support {

inline constexpr std::string_view kPqOracle = "the post-quantum oracle";

// Where node, the scripts and the package are, or why the oracle cannot run.
inline std::expected<OraclePaths, std::string> pq_oracle_paths() {
  return npm_oracle_paths(kPqOracle, {"@noble/post-quantum"});
}

// Why oracle tests must skip here, or nullopt when they can run.
inline std::optional<std::string> pq_oracle_unavailable() {
  auto paths = pq_oracle_paths();
  if (!paths) return paths.error();
  return std::nullopt;
}

// Runs `script` ("mlkem768.mjs", "mldsa65.mjs") on the requests and answers
// each one's results in order.
inline std::expected<std::vector<std::vector<OracleBytes>>, std::string> run_pq_oracle(
    std::string_view script, const std::vector<OracleRequest>& requests) {
  auto paths = pq_oracle_paths();
  if (!paths) return std::unexpected(paths.error());
  return run_npm_oracle(kPqOracle, *paths, script, requests);
}

// The results of a single request, which must be `count` values.
inline std::expected<std::vector<OracleBytes>, std::string> run_pq_oracle_one(std::string_view script,
                                                                              OracleRequest request,
                                                                              std::size_t count) {
  auto answers = run_pq_oracle(script, {std::move(request)});
  if (!answers) return std::unexpected(answers.error());
  if (answers->front().size() != count) return std::unexpected(std::string("the post-quantum oracle answered wrongly"));
  return std::move(answers->front());
}

struct OracleKemKeys {
  OracleBytes encapsulation_key;
  OracleBytes decapsulation_key;
};
struct OracleEncapsulation {
  OracleBytes ciphertext;
  OracleBytes shared_secret;
};

// ML-KEM-768 KeyGen_internal(d, z).
inline std::expected<OracleKemKeys, std::string> mlkem768_oracle_keygen(std::span<const std::uint8_t> d,
                                                                        std::span<const std::uint8_t> z) {
  auto r = run_pq_oracle_one("mlkem768.mjs", {"keygen", {oracle_bytes(d), oracle_bytes(z)}}, 2);
  if (!r) return std::unexpected(r.error());
  return OracleKemKeys{std::move((*r)[0]), std::move((*r)[1])};
}

// ML-KEM-768 Encaps_internal(ek, m).
inline std::expected<OracleEncapsulation, std::string> mlkem768_oracle_encaps(std::span<const std::uint8_t> ek,
                                                                              std::span<const std::uint8_t> m) {
  auto r = run_pq_oracle_one("mlkem768.mjs", {"encaps", {oracle_bytes(ek), oracle_bytes(m)}}, 2);
  if (!r) return std::unexpected(r.error());
  return OracleEncapsulation{std::move((*r)[0]), std::move((*r)[1])};
}

// ML-KEM-768 Decaps(dk, c): the shared secret.
inline std::expected<OracleBytes, std::string> mlkem768_oracle_decaps(std::span<const std::uint8_t> dk,
                                                                      std::span<const std::uint8_t> ct) {
  auto r = run_pq_oracle_one("mlkem768.mjs", {"decaps", {oracle_bytes(dk), oracle_bytes(ct)}}, 1);
  if (!r) return std::unexpected(r.error());
  return std::move((*r)[0]);
}

struct OracleSigningKeys {
  OracleBytes pk;  // 1952 bytes
  OracleBytes sk;  // 4032 bytes
};

// ML-DSA-65 KeyGen from a 32-byte seed.
inline std::expected<OracleSigningKeys, std::string> mldsa65_oracle_keygen(std::span<const std::uint8_t> seed) {
  auto r = run_pq_oracle_one("mldsa65.mjs", {"keygen", {oracle_bytes(seed)}}, 2);
  if (!r) return std::unexpected(r.error());
  return OracleSigningKeys{std::move((*r)[0]), std::move((*r)[1])};
}

// The request of one ML-DSA-65 signature (for run_pq_oracle("mldsa65.mjs", ...)):
// deterministic with an empty `rnd`, hedged with a 32-byte one.
inline OracleRequest mldsa65_sign_request(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> context,
                                          std::span<const std::uint8_t> rnd = {}) {
  return {"sign", {oracle_bytes(sk), oracle_bytes(message), oracle_bytes(context), oracle_bytes(rnd)}};
}

// ML-DSA-65 Sign(sk, M, ctx): the 3309-byte signature.
inline std::expected<OracleBytes, std::string> mldsa65_oracle_sign(std::span<const std::uint8_t> sk,
                                                                   std::span<const std::uint8_t> message,
                                                                   std::span<const std::uint8_t> context,
                                                                   std::span<const std::uint8_t> rnd = {}) {
  auto r = run_pq_oracle_one("mldsa65.mjs", mldsa65_sign_request(sk, message, context, rnd), 1);
  if (!r) return std::unexpected(r.error());
  return std::move((*r)[0]);
}

}  // namespace vexo::engine::crypto::test_support
