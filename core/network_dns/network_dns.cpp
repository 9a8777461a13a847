/*
 * Turns the platform's adapter listing into one reading: the DNS servers of the default adapter
 * plus its network kind. Each listed adapter becomes a snapshot for the shared selection rule, and
 * the winner is traced back to its listing entry, whose servers are filtered and deduplicated. The
 * listing call blocks, so the awaitable entry point runs it on an executor given by the caller and
 * resumes with the result. An empty result stands for every failure; the reason goes to the log
 * only.
 */
#include "core/network_dns/network_dns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "base/log/log.hpp"
#include "core/records/adapter_selection.hpp"

namespace vexo::core::network_dns {
namespace {

constexpr log::Logger kLog("vexo_wg_core::network_dns");

using Address = boost::asio::ip::address;

Address address_of(const platform::IpBytes& ip) {
  if (!ip.v6) return boost::asio::ip::address_v4(ip.v4());
  return boost::asio::ip::address_v6(ip.bytes);
}

// 0.0.0.0, the resolver stub 127.0.0.53, ::, and fe80::/9.
bool unusable_server(const platform::IpBytes& ip) {
  if (!ip.v6) {
    const auto b = ip.v4();
    return b == std::array<std::uint8_t, 4>{0, 0, 0, 0} || b == std::array<std::uint8_t, 4>{127, 0, 0, 53};
  }
  if (ip.bytes == std::array<std::uint8_t, 16>{}) return true;
  // Only the top bit of the second byte is tested: fec0::1 (0xc0 & 0x80 = 0x80) is dropped like
  // fe80::1, while fe7f::1 (0x7f & 0x80 = 0) passes.
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0x80) != 0;
}

// The values are positional, so their order must follow the fields of AdapterRecord. The listing
// knows only up or not up; a down adapter gets a status that merely differs from kOperStatusUp.
records::AdapterRecord record_of(const platform::DnsAdapter& a) {
  return {a.name,        a.dns_servers, a.ipv4_metric,
          a.ipv6_metric, a.if_type,     a.up ? records::kOperStatusUp : records::kOperStatusUp + 1,
          a.gateways};
}

// Runs on the executor it is spawned on, which keeps the blocking listing off the caller's thread.
boost::asio::awaitable<std::optional<NetworkReading>> read_on_pool() { co_return default_adapter_dns(); }

}  // namespace

std::string_view network_kind_text(NetworkKind kind) {
  switch (kind) {
    case NetworkKind::WiFi:
      return "Wi-Fi";
    case NetworkKind::Ethernet:
      return "Ethernet";
    case NetworkKind::Cellular:
      return "cellular";
    // Other leaves the switch, so a value outside the enumerators also ends as "other".
    case NetworkKind::Other:
      break;
  }
  return "other";
}

NetworkKind network_kind_of(std::uint32_t if_type) {
  switch (if_type) {
    case platform::kIfTypeWireless:
      return NetworkKind::WiFi;
    case platform::kIfTypeEthernet:
      return NetworkKind::Ethernet;
    case platform::kIfTypeMobile:
    case platform::kIfTypeMobileCdma:
      return NetworkKind::Cellular;
    default:
      return NetworkKind::Other;
  }
}

std::optional<NetworkReading> reading_of_adapters(
    const std::expected<std::vector<platform::DnsAdapter>, platform::SocketError>& adapters) {
  if (!adapters) {
    kLog.warn("network DNS: adapters could not be read", {{"error", adapters.error().text}});
    return std::nullopt;
  }
  std::vector<records::AdapterSnapshot> snapshots;
  // One snapshot per adapter in listing order; the index lookup below depends on this.
  for (const auto& a : *adapters) snapshots.push_back(records::adapter_snapshot(record_of(a)));
  const auto chosen_snapshot = records::default_adapter(snapshots);
  if (!chosen_snapshot) {
    kLog.info("network DNS: no adapter with a gateway is up");
    return std::nullopt;
  }
  // The snapshot keeps only the types it knows; the kind comes from the
  // listing's own entry.
  const auto at = std::find(snapshots.begin(), snapshots.end(), *chosen_snapshot) - snapshots.begin();
  // Holds only while the chosen snapshot equals an element of the list. Of equal snapshots the
  // first entry is taken.
  const platform::DnsAdapter* chosen = &(*adapters)[static_cast<std::size_t>(at)];
  NetworkReading reading;
  reading.kind = network_kind_of(chosen->if_type);
  for (const auto& ip : chosen->dns_servers) {
    if (unusable_server(ip)) continue;
    const Address address = address_of(ip);
    // Comparing after conversion keeps the first occurrence and the adapter's order.
    if (std::find(reading.servers.begin(), reading.servers.end(), address) == reading.servers.end()) {
      reading.servers.push_back(address);
    }
  }
  if (reading.servers.empty()) {
    kLog.info("network DNS: the default adapter hands out no usable server");
    return std::nullopt;
  }
  kLog.debug("network DNS: read {} servers from the default adapter ({})", reading.servers.size(),
             network_kind_text(reading.kind));
  return reading;
}

std::optional<NetworkReading> default_adapter_dns() {
  return reading_of_adapters(platform::network_dns()->list_dns_adapters());
}

boost::asio::awaitable<std::optional<NetworkReading>> read_network_dns(records::DefaultDns settings,
                                                                       boost::asio::any_io_executor blocking) {
  // Returns before anything is spawned, so custom mode costs no listing.
  if (settings.direct_mode == records::DirectMode::Custom) co_return std::nullopt;
  std::optional<NetworkReading> reading;
  const char* failure = nullptr;
  try {
    reading = co_await boost::asio::co_spawn(blocking, read_on_pool(), boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Only an aborted operation counts as cancelled; any other system_error is logged like an
    // unknown exception.
    failure = e.code() == boost::asio::error::operation_aborted ? "was cancelled" : "panicked";
  } catch (...) {
    failure = "panicked";
  }
  if (failure != nullptr) {
    kLog.warn("network DNS: the reader {}; read as not found", failure);
    co_return std::nullopt;
  }
  // May still be empty without a failure; reading_of_adapters has then logged why.
  co_return reading;
}

}  // namespace vexo::core::network_dns
