#pragma once
// The AmneziaWG runtime settings of one WireGuard outbound: built once at
// set-up from its "amnezia-wg-option" record and the two public keys, then
// read by the send and the receive path for the outbound's lifetime. Also
// the options that reach the WireGuard core.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"
#include "engine/proxy/wg/obf_chain.hpp"
#include "engine/proxy/wg/wireguard_protocol.hpp"

namespace vexo::engine::proxy::wg {

inline constexpr std::uint16_t kDefaultWireguardMtu = 1420;
inline constexpr std::uint32_t kMaxJunkPackets = 1024;
// The nonce of header protection is the first 12 bytes of the padding.
inline constexpr std::uint32_t kHeaderProtectionMinPadding = 12;
// With random trailers a control message is padded up to below this.
inline constexpr std::size_t kTrailerLimit = 500;

inline constexpr std::size_t kMac1OffsetInitiation = 116;
inline constexpr std::size_t kMac1OffsetResponse = 60;
inline constexpr std::size_t kMacSize = 16;

struct AmneziaSettings {
  // The record as given, less the header-protection key's text (wiped: the
  // decoded key below is what the paths use).
  AmneziaWgOption option;
  std::array<std::optional<ObfChain>, 5> chains;  // i1 to i5
  noise::Key mac1_key_peer{};                     // of messages sent to the server
  noise::Key mac1_key_own{};                      // of messages addressed to this client
  // The header values in use for types 1 to 4. Written and read by the send
  // path only (picked afresh at every handshake initiation it transforms);
  // the receive path reads nothing but the fields that never change.
  std::array<std::uint32_t, 4> current_h{};
  bool header_protection = false;
  noise::SecretKey header_protection_key;

  // The range of message type 1 to 4.
  const HeaderRange& h(std::uint8_t type) const;
  // The padding in front of message type 1 to 4.
  std::uint32_t s(std::uint8_t type) const;
};

// "[0, 1)" leaves the header alone.
inline bool header_range_set(const HeaderRange& range) { return !(range.start == 0 && range.end == 1); }

class AmneziaSettingsError {
 public:
  enum class Kind : std::uint8_t {
    Chain,
    PaddingTooSmall,
    BadHeaderProtectionKey,
    OverlappingRanges,
    TrailersWithoutRanges,
    TooManyJunkPackets,
    DatagramTooLarge,
  };
  AmneziaSettingsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }
  const std::string& text() const { return text_; }
  bool operator==(const AmneziaSettingsError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};
using AmneziaOptionError = AmneziaSettingsError;

// Checks the record and builds the settings; the first failing check is the
// error. `mtu` (1420 when none) bounds the data messages in the size check.
std::expected<AmneziaSettings, AmneziaSettingsError> amnezia_settings(const AmneziaWgOption& option,
                                                                      const noise::Key& server_public_key,
                                                                      const noise::Key& own_public_key,
                                                                      std::optional<std::uint16_t> mtu = std::nullopt);

// The low value when the range holds one value (or is empty), else a
// uniformly random value of it.
std::uint32_t pick_h_value(const HeaderRange& range);

// WireGuard's MAC1 key of a peer: BLAKE2s-256("mac1----" || public key).
using noise::mac1_key;

// Overwrites message[offset, offset + 16) with the keyed BLAKE2s of
// message[0, offset); leaves a message shorter than offset + 16 alone.
void recompute_mac1(std::span<std::uint8_t> message, const noise::Key& key, std::size_t offset);

// The core's view of the record.
noise::NoiseZaviraOptions noise_zavira_options(const AmneziaWgOption& option, std::optional<std::uint16_t> mtu);

// A uniform value in [0, n) from the system's generator; 0 when n is 0.
std::uint32_t amnezia_random_below(std::uint32_t n);

}  // namespace vexo::engine::proxy::wg
