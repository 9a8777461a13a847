#pragma once
// The Internet checksum (RFC 1071): a one's-complement sum of 16-bit words,
// the pseudo-headers TCP, UDP and ICMPv6 add to it, and the update of a
// stored checksum when one 16-bit word changes (RFC 1624).

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexo::engine::netstack {

// A running one's-complement sum. Spans may be added one after another in
// any sizes: an odd-length span leaves its last byte as the high half of a
// word that the next span completes, as if the spans were one buffer.
class Checksum {
 public:
  void add(std::span<const std::uint8_t> bytes);
  void add_u16(std::uint16_t word);
  void add_u32(std::uint32_t value);
  // The folded sum, not complemented.
  std::uint16_t folded() const;
  // The value a header carries: the complement of the folded sum. Over a
  // message that includes its own correct checksum this is 0.
  std::uint16_t finish() const { return static_cast<std::uint16_t>(~folded()); }

 private:
  std::uint64_t sum_ = 0;
  bool odd_ = false;  // the last byte added was the high half of a word
};

// The checksum of one buffer.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// Adds the IPv4 pseudo-header of TCP and UDP: source, destination (4 bytes
// each, network order), zero, protocol and the transport length.
void add_ipv4_pseudo_header(Checksum& sum, std::span<const std::uint8_t, 4> source,
                            std::span<const std::uint8_t, 4> destination, std::uint8_t protocol, std::uint16_t length);
// Adds the IPv6 pseudo-header of TCP, UDP and ICMPv6: source, destination
// (16 bytes each), the 32-bit upper-layer length and the next header.
void add_ipv6_pseudo_header(Checksum& sum, std::span<const std::uint8_t, 16> source,
                            std::span<const std::uint8_t, 16> destination, std::uint8_t next_header,
                            std::uint32_t length);

// The checksum after one 16-bit word it covers changed from `old_word` to
// `new_word`, without summing the message again (RFC 1624, eqn. 3).
std::uint16_t checksum_update(std::uint16_t checksum, std::uint16_t old_word, std::uint16_t new_word);

}  // namespace vexo::engine::netstack
