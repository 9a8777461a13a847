#pragma once
// The packet filters of the kill switch: a backend that holds one filtering
// session whose filters live exactly as long as it is open (Windows: a
// dynamic WFP session with its provider and sublayer; Linux: one nftables
// table "inet vexowg" with the owner flag, which the kernel drops with the
// session's netlink socket, so a process that dies leaves nothing), and the
// start-up sweep's view of what an earlier run left behind. The factory is
// a process-wide slot that tests replace with FakePacketFilters; every
// install asks it for a fresh backend.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::platform {

// The filtering layers: outbound connections and inbound receive/accept,
// each for IPv4 and IPv6. The names are "AleAuthConnectV4",
// "AleAuthConnectV6", "AleAuthRecvAcceptV4", "AleAuthRecvAcceptV6".
enum class PacketFilterLayer : std::uint8_t { ConnectV4 = 0, ConnectV6 = 1, RecvAcceptV4 = 2, RecvAcceptV6 = 3 };
inline constexpr std::array<PacketFilterLayer, 4> kPacketFilterLayers{
    PacketFilterLayer::ConnectV4, PacketFilterLayer::ConnectV6, PacketFilterLayer::RecvAcceptV4,
    PacketFilterLayer::RecvAcceptV6};
std::string_view name(PacketFilterLayer layer);
inline bool is_outbound(PacketFilterLayer layer) {
  return layer == PacketFilterLayer::ConnectV4 || layer == PacketFilterLayer::ConnectV6;
}

// ---- Conditions, in the form the platform takes them ----

// The interface the traffic passes (Windows LUID; the index on Linux).
struct PfLocalInterface {
  std::uint64_t luid = 0;
  bool operator==(const PfLocalInterface&) const = default;
};
// An IPv4 network in host order: address and mask (prefix 0 → mask 0).
struct PfIpv4Network {
  bool remote = true;
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
  bool operator==(const PfIpv4Network&) const = default;
};
// An IPv6 network: the 16 address bytes and the prefix length.
struct PfIpv6Network {
  bool remote = true;
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix_length = 0;
  bool operator==(const PfIpv6Network&) const = default;
};
struct PfProtocol {
  std::uint8_t protocol = 0;
  bool operator==(const PfProtocol&) const = default;
};
struct PfPort {
  bool remote = false;
  std::uint16_t port = 0;
  bool operator==(const PfPort&) const = default;
};
// Traffic of this very program (resolved when the filter is added).
struct PfOwnApplication {
  bool operator==(const PfOwnApplication&) const = default;
};
using PacketFilterCondition =
    std::variant<PfLocalInterface, PfIpv4Network, PfIpv6Network, PfProtocol, PfPort, PfOwnApplication>;

// The mask of an IPv4 prefix in host order: 0 for 0, all ones for 32 and
// above.
std::uint32_t ipv4_prefix_mask(std::uint8_t prefix_length);

// One filter. Conditions on different fields all hold; two on the same
// field are alternatives. The heavier filter takes precedence.
struct PacketFilterSpec {
  std::vector<PacketFilterCondition> conditions;
  std::string name;
  std::uint64_t weight = 0;
  bool block = false;
  PacketFilterLayer layer = PacketFilterLayer::ConnectV4;
  bool operator==(const PacketFilterSpec&) const = default;
};

struct InstalledPacketFilter {
  std::uint64_t id = 0;
  PacketFilterSpec spec;
  bool operator==(const InstalledPacketFilter&) const = default;
};

// One filtering session. Every operation but close_engine and
// list_installed_filters fails with "engine not open" while closed.
class PacketFilterBackend {
 public:
  virtual ~PacketFilterBackend() = default;
  virtual std::expected<void, std::string> open_engine() = 0;
  // "Already exists" counts as success for both.
  virtual std::expected<void, std::string> add_provider() = 0;
  virtual std::expected<void, std::string> add_sublayer() = 0;
  // The new filter's id.
  virtual std::expected<std::uint64_t, std::string> add_filter(const PacketFilterSpec& spec) = 0;
  // On success every record entry with `id` goes; on failure it stays.
  virtual std::expected<void, std::string> delete_filter(std::uint64_t id) = 0;
  // Removes every filter of the session and empties the record; closing a
  // closed backend does nothing.
  virtual void close_engine() = 0;
  // The filters added and not deleted, in the order added.
  virtual std::vector<InstalledPacketFilter> list_installed_filters() = 0;
};

// A filter of the kill switch's provider found by the sweep.
struct LeftoverPacketFilter {
  std::uint64_t id = 0;
  PacketFilterLayer layer = PacketFilterLayer::ConnectV4;
  // Left by something other than a live session (Windows: the persistent
  // flag; Linux: a table without the owner flag).
  bool persistent = false;
  bool operator==(const LeftoverPacketFilter&) const = default;
};

// A session of the start-up sweep, which is not dynamic: what it deletes
// stays deleted.
class PacketFilterSweepSession {
 public:
  virtual ~PacketFilterSweepSession() = default;
  // The provider's filters on `layer`.
  virtual std::expected<std::vector<LeftoverPacketFilter>, std::string> list_filters(PacketFilterLayer layer) = 0;
  virtual std::expected<void, std::string> delete_filter(const LeftoverPacketFilter& filter) = 0;
  // Removes the provider's persistent sublayer and provider (Linux: a
  // table without the owner flag); failures are ignored.
  virtual void remove_persistent_containers() = 0;
};

class PacketFilters {
 public:
  virtual ~PacketFilters() = default;
  // A fresh, closed backend.
  virtual std::shared_ptr<PacketFilterBackend> make_backend() = 0;
  virtual std::expected<std::unique_ptr<PacketFilterSweepSession>, std::string> open_sweep_session() = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<PacketFilters> packet_filters();
// Replaces the service (tests); nullptr restores the platform's own.
void set_packet_filters(std::shared_ptr<PacketFilters> service);
std::shared_ptr<PacketFilters> make_platform_packet_filters();

}  // namespace vexo::platform
