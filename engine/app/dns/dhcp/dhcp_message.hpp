#pragma once
// The DHCP messages the engine speaks (RFC 2131 layout, RFC 2132 options):
// it writes a DHCPDISCOVER that asks for the network's DNS servers and reads
// the DHCPOFFERs that come back. No I/O here. Replies come from the network,
// so every length is checked against the datagram and a reply that does not
// hold together is refused, never read past.

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexo::engine::dns {

// op, htype, hlen, hops, xid, secs, flags, four addresses, chaddr, sname,
// file: everything before the magic cookie.
inline constexpr std::size_t kDhcpFixedLength = 236;
inline constexpr std::size_t kDhcpChaddrLength = 16;
inline constexpr std::array<std::uint8_t, 4> kDhcpMagicCookie{99, 130, 83, 99};
// What a DHCP client must accept at least, and all the engine reads.
inline constexpr std::size_t kDhcpReceiveBuffer = 576;

enum class DhcpMessageType : std::uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

namespace dhcp_option {
inline constexpr std::uint8_t kPad = 0;
inline constexpr std::uint8_t kSubnetMask = 1;
inline constexpr std::uint8_t kRouter = 3;
inline constexpr std::uint8_t kDomainNameServers = 6;
inline constexpr std::uint8_t kDomainName = 15;
inline constexpr std::uint8_t kOverload = 52;
inline constexpr std::uint8_t kMessageType = 53;
inline constexpr std::uint8_t kParameterRequestList = 55;
inline constexpr std::uint8_t kEnd = 255;
}  // namespace dhcp_option

// Why a datagram is not an offer the engine takes.
enum class DhcpRefusal : std::uint8_t {
  too_short,            // shorter than the fixed part and the magic cookie
  bad_cookie,           // not the DHCP magic cookie
  truncated_option,     // an option's length runs past its field
  bad_overload,         // option 52 malformed, or outside the options field
  bad_hardware_length,  // hlen larger than chaddr
  not_reply,            // op is not BOOTREPLY
  no_message_type,      // no option 53, or not one byte long
  not_offer,            // a message type other than DHCPOFFER
  other_xid,            // an answer to another DISCOVER
  no_name_servers,      // no option 6, or none usable in it
  bad_name_servers,     // option 6 not a whole number of IPv4 addresses
};

std::string_view dhcp_refusal_text(DhcpRefusal refusal);

// A decoded message. Options that appear several times are joined in
// their order (RFC 3396), over the options field and then, as option 52
// says, the file and sname fields.
struct DhcpMessage {
  std::uint8_t op = 0;
  std::uint8_t htype = 0;
  std::uint8_t hlen = 0;
  std::uint8_t hops = 0;
  std::uint32_t xid = 0;
  std::uint16_t secs = 0;
  std::uint16_t flags = 0;
  std::array<std::uint8_t, 4> ciaddr{};
  std::array<std::uint8_t, 4> yiaddr{};
  std::array<std::uint8_t, 4> siaddr{};
  std::array<std::uint8_t, 4> giaddr{};
  std::array<std::uint8_t, kDhcpChaddrLength> chaddr{};
  std::map<std::uint8_t, std::vector<std::uint8_t>> options;

  const std::vector<std::uint8_t>* option(std::uint8_t code) const;
  // Option 53 when it is one byte long.
  std::optional<std::uint8_t> message_type() const;
};

std::expected<DhcpMessage, DhcpRefusal> decode_dhcp_message(std::span<const std::uint8_t> wire);

// "aa:bb:cc:dd:ee:ff" (one or two hex digits per byte, 1 to 16 bytes).
std::optional<std::vector<std::uint8_t>> parse_mac_address(std::string_view text);

// A DHCPDISCOVER from `mac` (1 to 16 bytes; longer is cut to chaddr) asking
// for subnet mask, router, DNS servers and domain name, with the broadcast
// bit set so that the offer reaches a client without an address.
std::vector<std::uint8_t> encode_dhcp_discover(std::uint32_t xid, std::span<const std::uint8_t> mac);

// The DNS servers of a DHCPOFFER answering `xid`, in the option's order.
// Addresses a DNS query must never go to (unspecified, broadcast,
// multicast) are dropped.
std::expected<std::vector<boost::asio::ip::address_v4>, DhcpRefusal> read_dhcp_offer(std::span<const std::uint8_t> wire,
                                                                                     std::uint32_t xid);

}  // namespace vexo::engine::dns
