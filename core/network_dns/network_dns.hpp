#pragma once
// The DNS servers the computer's own network hands out: those of the
// default adapter (the lowest-metric one with an IPv4 gateway, else with an
// IPv6 one), with the adapter's kind. The connect path prefers them for
// direct traffic unless the stub check finds them stubbing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/app_state.hpp"
#include "platform/network_dns.hpp"

namespace vexo::core::network_dns {

enum class NetworkKind : std::uint8_t { WiFi, Ethernet, Cellular, Other };

// "Wi-Fi", "Ethernet", "cellular", "other".
std::string_view network_kind_text(NetworkKind kind);
// 71 Wi-Fi, 6 Ethernet, 243 and 244 cellular, any other type other.
NetworkKind network_kind_of(std::uint32_t if_type);

struct NetworkReading {
  // In adapter order, without duplicates; at least one in a reading the
  // adapters gave.
  std::vector<boost::asio::ip::address> servers;
  NetworkKind kind = NetworkKind::Other;
  // Only a reading handed in by a caller can carry it.
  bool private_dns = false;
  bool operator==(const NetworkReading&) const = default;
};

// The adapter names the product's own routing adapter starts with.
inline constexpr std::string_view kRoutingAdapterPrefix = "VexoWGRouting";

// The choice over a listing (see default_adapter_dns); logs what it finds.
std::optional<NetworkReading> reading_of_adapters(
    const std::expected<std::vector<platform::DnsAdapter>, platform::SocketError>& adapters);

// The reading of the platform's adapter listing. Blocking.
std::optional<NetworkReading> default_adapter_dns();

// Nothing in custom mode; otherwise default_adapter_dns on `blocking`. A
// reader that throws or is cancelled counts as not read (logged).
boost::asio::awaitable<std::optional<NetworkReading>> read_network_dns(records::DefaultDns settings,
                                                                       boost::asio::any_io_executor blocking);

}  // namespace vexo::core::network_dns
