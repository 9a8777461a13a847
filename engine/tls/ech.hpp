#pragma once
// The outbound option "ech-opts" turned into the Encrypted Client Hello
// setting of a TLS client: none, a configuration list (configurations
// whose public_name no client can use dropped), or GREASE.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::engine::tls {

inline constexpr std::uint16_t kEchConfigVersion = 0xfe0d;

struct EchOptions {
  bool enable = false;
  std::optional<std::string> config;  // standard Base64 of an ECHConfigList
};

struct EchNone {
  bool operator==(const EchNone&) const = default;
};
struct EchGrease {
  bool operator==(const EchGrease&) const = default;
};
struct EchConfigList {
  std::vector<std::uint8_t> bytes;
  bool operator==(const EchConfigList&) const = default;
};
using EchSetting = std::variant<EchNone, EchConfigList, EchGrease>;

// What the walk over a list found. When the list's own length is wrong
// nothing is walked: `checked` is false and the counts are 0.
struct EchListCheck {
  bool checked = false;
  std::size_t kept = 0;     // version-0xfe0d configurations with a usable public_name
  std::size_t skipped = 0;  // version-0xfe0d configurations without one
  // The list of the configurations kept (every version), up to where the
  // walk stopped (the end, or the first cut-short or malformed entry).
  std::vector<std::uint8_t> reduced;
};
EchListCheck check_ech_config_list(std::span<const std::uint8_t> list);

// One version-0xfe0d ECHConfig as a client reads it.
struct EchCipherSuite {
  std::uint16_t kdf = 0;
  std::uint16_t aead = 0;
  bool operator==(const EchCipherSuite&) const = default;
};
struct EchConfigExtension {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  bool operator==(const EchConfigExtension&) const = default;
};
struct EchConfig {
  std::uint8_t config_id = 0;
  std::uint16_t kem_id = 0;
  std::vector<std::uint8_t> public_key;
  std::vector<EchCipherSuite> cipher_suites;
  std::uint8_t maximum_name_length = 0;
  std::string public_name;
  std::vector<EchConfigExtension> extensions;
  // The whole ECHConfig (version, length, contents): the HPKE info is
  // "tls ech" || 0x00 || encoded.
  std::vector<std::uint8_t> encoded;
  bool operator==(const EchConfig&) const = default;
};

// Every version-0xfe0d configuration of an ECHConfigList, in order;
// entries of other versions are passed over. A list whose lengths do not
// add up, or a malformed 0xfe0d entry, is an error (its text says where).
std::expected<std::vector<EchConfig>, std::string> parse_ech_config_list(std::span<const std::uint8_t> list);

// The configuration and suite a client offers with.
struct EchChoice {
  EchConfig config;
  EchCipherSuite suite;
};
// The first configuration with the X25519 KEM, a suite of HKDF-SHA256 with
// AES-128-GCM or ChaCha20-Poly1305, no mandatory extension (high bit of
// the type set) and a public_name that is a DNS name (not an address); an
// error naming why when none qualifies.
std::expected<EchChoice, std::string> choose_ech_config(std::span<const std::uint8_t> list);

// `name` is the outbound's, for the log lines.
std::expected<EchSetting, std::string> resolve_ech_option(const EchOptions& options, std::string_view name);

}  // namespace vexo::engine::tls
