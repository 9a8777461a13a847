#pragma once
// AmneziaWG's I-chain templates ("i1" to "i5"): each describes one datagram
// sent before every handshake initiation, so that the start of a handshake
// looks like some other protocol. A template is a run of tags in angle
// brackets; text between tags is ignored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine::proxy::wg {

struct AmneziaSettings;

// One UDP datagram over IPv4 carries at most this much.
inline constexpr std::size_t kMaxUdpPayload = 65507;

struct ObfChainItem {
  enum class Kind : std::uint8_t {
    Bytes,         // <b HEX>: the decoded bytes
    Random,        // <r N>: N random bytes
    RandomChars,   // <rc N>: N random ASCII letters
    RandomDigits,  // <rd N>: N random decimal digits
    Timestamp,     // <t>: Unix seconds, 32 bits big-endian
    Data,          // <d>: the packet's data (none in an I-chain packet)
    DataBase64,    // <ds>: the packet's data as base64 (none either)
    Zeros,         // <dz N>: N zero bytes
  };
  Kind kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;  // Bytes only
  std::uint64_t length = 0;         // Random, RandomChars, RandomDigits, Zeros

  // What the item adds to an I-chain packet.
  std::size_t packet_bytes() const;

  bool operator==(const ObfChainItem&) const = default;
};

struct ObfChain {
  std::string text;  // the template as given
  std::vector<ObfChainItem> items;

  // The length of the datagram the chain makes (never above kMaxUdpPayload).
  std::size_t packet_size() const;
  // A new datagram: random parts drawn afresh, the timestamp read now.
  std::vector<std::uint8_t> packet() const;

  bool operator==(const ObfChain&) const = default;
};

struct ObfChainError {
  enum class Kind : std::uint8_t { MissingClose, EmptyTag, UnknownTag, MissingArgument, BadArgument, TooLong };
  Kind kind = Kind::MissingClose;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const ObfChainError&) const = default;
};

// None for an absent text or one that is only white space. A template
// whose datagram would not fit one UDP datagram is refused.
std::expected<std::optional<ObfChain>, ObfChainError> parse_obf_chain(std::optional<std::string_view> text);

// One datagram per chain the settings hold, in the order i1 to i5.
std::vector<std::vector<std::uint8_t>> amnezia_i_chain_packets(const AmneziaSettings& settings);

}  // namespace vexo::engine::proxy::wg
