/*
 * Keeps the process-wide packet filter service in one slot, read and replaced through two free
 * functions, and holds the layer names and mask arithmetic for filter specs.
 */
#include "platform/packet_filter.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<PacketFilters>& packet_filters_slot() {
  static ServiceSlot<PacketFilters> instance(make_platform_packet_filters);
  return instance;
}
}  // namespace

std::string_view name(PacketFilterLayer layer) {
  switch (layer) {
    case PacketFilterLayer::ConnectV4:
      return "AleAuthConnectV4";
    case PacketFilterLayer::ConnectV6:
      return "AleAuthConnectV6";
    case PacketFilterLayer::RecvAcceptV4:
      return "AleAuthRecvAcceptV4";
    case PacketFilterLayer::RecvAcceptV6:
      return "AleAuthRecvAcceptV6";
  }
  // Reached only by a value outside the enumerators, such as a cast 7.
  return "AleAuthConnectV4";
}

std::uint32_t ipv4_prefix_mask(std::uint8_t prefix_length) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 returns early. Prefix 24 shifts by 8
  // and gives 0xFFFFFF00.
  if (prefix_length == 0) return 0;
  if (prefix_length >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix_length);
}

std::shared_ptr<PacketFilters> packet_filters() { return packet_filters_slot().get(); }

void set_packet_filters(std::shared_ptr<PacketFilters> service) { packet_filters_slot().set(std::move(service)); }

}  // namespace vexo::platform
