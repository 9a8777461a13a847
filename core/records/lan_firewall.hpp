#pragma once
// The small routines the LAN proxy, the network-profile watch, the
// AppContainer loopback exemptions and the resolved-hosts store use on their
// records: the listing of trusted networks, the local-port test of a
// firewall rule, the network categories that count, the exemptions still to
// add and the hosts a resolved-hosts update writes. None of them fails or
// touches the system.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/kill_switch_filters.hpp"
#include "core/records/state_files.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::core::records {

// ---- Trusted networks ----

// One trusted network as the API lists it.
struct TrustedNetworkListing {
  std::string id;
  std::string router;
  bool wifi = false;
  bool trusted = false;
  bool operator==(const TrustedNetworkListing&) const = default;
};

// The stored network's "id", "router" and "wifi", marked trusted.
TrustedNetworkListing trusted_network_listing(Stored network);

// One listing per stored network, in file order.
std::vector<TrustedNetworkListing> trusted_network_listings(TrustFile file);

// ---- Firewall rules ----

// True when any piece of a split local-port text covers `port`: a piece
// (trimmed) that is "*", a range "low-high" (both sides trimmed, unsigned
// 16-bit decimal, low <= port <= high), or a single port equal to it. A
// range with a side that does not read, or a reversed one, covers nothing.
bool port_list_covers(std::span<const std::string_view> pieces, std::uint16_t port);

// The whole local-port text of a firewall rule: trimmed, an empty text or
// "*" covers every port; otherwise its ","-separated pieces decide.
bool local_ports_cover(std::string_view local_ports, std::uint16_t port);

// ---- Network categories ----

struct NetworkCategoryEntry {
  std::uint64_t interface_luid = 0;
  NetworkProfile profile = NetworkProfile::Unknown;
  bool operator==(const NetworkCategoryEntry&) const = default;
};

// The entries that count, in order: not of the excluded interface, and of a
// known category.
std::vector<NetworkCategoryEntry> known_profile_entries(std::span<const NetworkCategoryEntry> entries,
                                                        std::optional<std::uint64_t> excluded);

// The category of the machine's networks: Public when any entry that counts
// is public, Private when they are all private or domain, Unknown when none
// counts.
NetworkProfile combined_network_profile(std::span<const NetworkCategoryEntry> entries,
                                        std::optional<std::uint64_t> excluded);

// ---- Loopback exemptions ----

// Copies of the wanted SID texts that `current` does not hold, in order. SID
// texts compare equal ignoring the case of ASCII letters.
std::vector<std::string> sids_not_yet_exempt(std::span<const std::string> wanted, std::span<const std::string> current);

// ---- Resolved hosts ----

// One host of a batch of lookups and what it resolved to.
struct HostLookup {
  std::string host;
  std::vector<platform::IpBytes> addresses;
  bool operator==(const HostLookup&) const = default;
};

// The hosts that resolved to something, in order; a host that resolved to
// nothing is not written by its batch.
std::vector<HostLookup> hosts_with_addresses(std::vector<HostLookup> lookups);

// Whether a batch writes "resolved_hosts.json": only with a host to write or
// one to remove, so a batch that found nothing leaves the file untouched.
bool resolved_hosts_batch_writes(std::span<const HostLookup> hosts_to_write, std::size_t hosts_to_remove);

}  // namespace vexo::core::records
