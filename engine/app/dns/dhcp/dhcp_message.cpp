#include "engine/app/dns/dhcp/dhcp_message.hpp"

#include <algorithm>
#include <cstring>

#include "base/encoding/byte_order.hpp"
#include "base/encoding/hex.hpp"

namespace vexo::engine::dns {
namespace {

constexpr std::uint8_t kBootRequest = 1;
constexpr std::uint8_t kBootReply = 2;
constexpr std::uint8_t kHardwareEthernet = 1;
constexpr std::uint16_t kBroadcastFlag = 0x8000;
// Older BOOTP relays and servers drop anything shorter (RFC 1542).
constexpr std::size_t kMinimumRequest = 300;

constexpr std::size_t kOffsetSname = 44;
constexpr std::size_t kSnameLength = 64;
constexpr std::size_t kOffsetFile = kOffsetSname + kSnameLength;
constexpr std::size_t kFileLength = 128;

// Reads one field of options into `out`; the end option or the end of the
// field ends it. `overload` is filled only where option 52 may stand.
std::expected<void, DhcpRefusal> read_options(std::span<const std::uint8_t> field,
                                              std::map<std::uint8_t, std::vector<std::uint8_t>>& out,
                                              std::optional<std::uint8_t>* overload) {
  std::size_t at = 0;
  while (at < field.size()) {
    const std::uint8_t code = field[at];
    if (code == dhcp_option::kEnd) return {};
    if (code == dhcp_option::kPad) {
      ++at;
      continue;
    }
    if (field.size() - at < 2) return std::unexpected(DhcpRefusal::truncated_option);
    const std::size_t length = field[at + 1];
    if (field.size() - at - 2 < length) return std::unexpected(DhcpRefusal::truncated_option);
    const auto value = field.subspan(at + 2, length);
    if (code == dhcp_option::kOverload) {
      if (overload == nullptr || overload->has_value() || length != 1 || value[0] < 1 || value[0] > 3) {
        return std::unexpected(DhcpRefusal::bad_overload);
      }
      *overload = value[0];
    } else {
      auto& joined = out[code];
      joined.insert(joined.end(), value.begin(), value.end());
    }
    at += 2 + length;
  }
  return {};
}

template <std::size_t N>
std::array<std::uint8_t, N> read_array(std::span<const std::uint8_t> b, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

bool usable_name_server(const boost::asio::ip::address_v4& address) {
  return !address.is_unspecified() && address != boost::asio::ip::address_v4::broadcast() && !address.is_multicast();
}

}  // namespace

std::string_view dhcp_refusal_text(DhcpRefusal refusal) {
  switch (refusal) {
    case DhcpRefusal::too_short:
      return "message too short";
    case DhcpRefusal::bad_cookie:
      return "no DHCP magic cookie";
    case DhcpRefusal::truncated_option:
      return "option runs past its field";
    case DhcpRefusal::bad_overload:
      return "malformed option overload";
    case DhcpRefusal::bad_hardware_length:
      return "hardware address too long";
    case DhcpRefusal::not_reply:
      return "not a BOOTREPLY";
    case DhcpRefusal::no_message_type:
      return "no message type";
    case DhcpRefusal::not_offer:
      return "not a DHCPOFFER";
    case DhcpRefusal::other_xid:
      return "another transaction id";
    case DhcpRefusal::no_name_servers:
      return "no domain name servers";
    case DhcpRefusal::bad_name_servers:
      return "malformed domain name servers";
  }
  return "unknown";
}

const std::vector<std::uint8_t>* DhcpMessage::option(std::uint8_t code) const {
  auto it = options.find(code);
  return it == options.end() ? nullptr : &it->second;
}

std::optional<std::uint8_t> DhcpMessage::message_type() const {
  const auto* value = option(dhcp_option::kMessageType);
  if (value == nullptr || value->size() != 1) return std::nullopt;
  return (*value)[0];
}

std::expected<DhcpMessage, DhcpRefusal> decode_dhcp_message(std::span<const std::uint8_t> wire) {
  if (wire.size() < kDhcpFixedLength + kDhcpMagicCookie.size()) return std::unexpected(DhcpRefusal::too_short);
  if (!std::equal(kDhcpMagicCookie.begin(), kDhcpMagicCookie.end(), wire.begin() + kDhcpFixedLength)) {
    return std::unexpected(DhcpRefusal::bad_cookie);
  }
  DhcpMessage m;
  m.op = wire[0];
  m.htype = wire[1];
  m.hlen = wire[2];
  m.hops = wire[3];
  if (m.hlen > kDhcpChaddrLength) return std::unexpected(DhcpRefusal::bad_hardware_length);
  m.xid = encoding::load_be<std::uint32_t>(wire.data() + 4);
  m.secs = encoding::load_be<std::uint16_t>(wire.data() + 8);
  m.flags = encoding::load_be<std::uint16_t>(wire.data() + 10);
  m.ciaddr = read_array<4>(wire, 12);
  m.yiaddr = read_array<4>(wire, 16);
  m.siaddr = read_array<4>(wire, 20);
  m.giaddr = read_array<4>(wire, 24);
  m.chaddr = read_array<kDhcpChaddrLength>(wire, 28);

  std::optional<std::uint8_t> overload;
  const auto options = wire.subspan(kDhcpFixedLength + kDhcpMagicCookie.size());
  if (auto r = read_options(options, m.options, &overload); !r) return std::unexpected(r.error());
  // RFC 3396 order: options, then file, then sname.
  if (overload && (*overload & 1) != 0) {
    if (auto r = read_options(wire.subspan(kOffsetFile, kFileLength), m.options, nullptr); !r) {
      return std::unexpected(r.error());
    }
  }
  if (overload && (*overload & 2) != 0) {
    if (auto r = read_options(wire.subspan(kOffsetSname, kSnameLength), m.options, nullptr); !r) {
      return std::unexpected(r.error());
    }
  }
  return m;
}

std::optional<std::vector<std::uint8_t>> parse_mac_address(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = text.find(':', at);
    const std::string_view part = text.substr(at,
                                              colon == std::string_view::npos ? std::string_view::npos : colon - at);
    if (part.empty() || part.size() > 2 || out.size() == kDhcpChaddrLength) return std::nullopt;
    int value = 0;
    for (char c : part) {
      const int digit = encoding::hex_digit_value(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    if (colon == std::string_view::npos) return out;
    at = colon + 1;
  }
}

std::vector<std::uint8_t> encode_dhcp_discover(std::uint32_t xid, std::span<const std::uint8_t> mac) {
  const std::size_t hlen = std::min(mac.size(), kDhcpChaddrLength);
  std::vector<std::uint8_t> out(kDhcpFixedLength, 0);
  out[0] = kBootRequest;
  out[1] = kHardwareEthernet;
  out[2] = static_cast<std::uint8_t>(hlen);
  encoding::store_be(out.data() + 4, xid);
  encoding::store_be(out.data() + 10, kBroadcastFlag);
  std::copy_n(mac.begin(), hlen, out.begin() + 28);
  out.insert(out.end(), kDhcpMagicCookie.begin(), kDhcpMagicCookie.end());
  const std::uint8_t options[] = {
      dhcp_option::kMessageType,
      1,
      static_cast<std::uint8_t>(DhcpMessageType::Discover),
      dhcp_option::kParameterRequestList,
      4,
      dhcp_option::kSubnetMask,
      dhcp_option::kRouter,
      dhcp_option::kDomainNameServers,
      dhcp_option::kDomainName,
      dhcp_option::kEnd,
  };
  out.insert(out.end(), std::begin(options), std::end(options));
  if (out.size() < kMinimumRequest) out.resize(kMinimumRequest, dhcp_option::kPad);
  return out;
}

std::expected<std::vector<boost::asio::ip::address_v4>, DhcpRefusal> read_dhcp_offer(std::span<const std::uint8_t> wire,
                                                                                     std::uint32_t xid) {
  auto message = decode_dhcp_message(wire);
  if (!message) return std::unexpected(message.error());
  if (message->op != kBootReply) return std::unexpected(DhcpRefusal::not_reply);
  const auto type = message->message_type();
  if (!type) return std::unexpected(DhcpRefusal::no_message_type);
  if (*type != static_cast<std::uint8_t>(DhcpMessageType::Offer)) return std::unexpected(DhcpRefusal::not_offer);
  if (message->xid != xid) return std::unexpected(DhcpRefusal::other_xid);
  const auto* servers = message->option(dhcp_option::kDomainNameServers);
  if (servers == nullptr || servers->empty()) return std::unexpected(DhcpRefusal::no_name_servers);
  if (servers->size() % 4 != 0) return std::unexpected(DhcpRefusal::bad_name_servers);
  std::vector<boost::asio::ip::address_v4> out;
  for (std::size_t at = 0; at < servers->size(); at += 4) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(servers->begin() + static_cast<std::ptrdiff_t>(at), 4, bytes.begin());
    const boost::asio::ip::address_v4 address(bytes);
    if (usable_name_server(address)) out.push_back(address);
  }
  if (out.empty()) return std::unexpected(DhcpRefusal::no_name_servers);
  return out;
}

}  // namespace vexo::engine::dns
