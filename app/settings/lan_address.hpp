#pragma once
// The address other devices of the local network use to reach this
// computer's shared proxy: the best private IPv4 address of a physical
// adapter, never one of a tunnel, a container bridge or a virtual switch.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/future.hpp"

namespace vexo::app::settings {

struct InterfaceAddress {
  std::string address;  // as the platform prints it
  std::string name;     // the interface's name
  bool operator==(const InterfaceAddress&) const = default;
};

// `lowerName` is already lower-cased.
bool isVirtualInterfaceName(std::string_view lowerName);
// 3 for 192.168/16, 2 for 10/8, 1 for 172.16/12, else -1 (IPv6, public,
// not a dotted quad).
int privateRangeRank(std::string_view address);
// The best candidate by range, then a physical name, then name and address
// in plain text order; none when no entry qualifies.
std::optional<std::string> pickLanAddress(const std::vector<InterfaceAddress>& list);

// The platform's adapters as (address, name) pairs, in the platform's order,
// loopback and link-local addresses left out; empty when the listing fails.
std::vector<InterfaceAddress> listInterfaceAddresses();
// pickLanAddress of the listing above.
bridge::Future<std::optional<std::string>> lanAddressForSharing();

// How the sections look the address up; tests hold or script it.
using LanAddressLookup = std::function<bridge::Future<std::optional<std::string>>()>;

}  // namespace vexo::app::settings
