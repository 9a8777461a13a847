#include "platform/network_kinds.hpp"

#include <net/if_arp.h>

#ifndef ARPHRD_RAWIP
#define ARPHRD_RAWIP 519
#endif

namespace vexo::platform {

std::string_view link_kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::wifi:
      return "wifi";
    case LinkKind::ethernet:
      return "ethernet";
    case LinkKind::vpn:
      return "vpn";
    case LinkKind::mobile:
      return "mobile";
    case LinkKind::other:
      break;
  }
  return "other";
}

LinkKind classify_link(const LinkFacts& facts) {
  if (facts.wireless) return LinkKind::wifi;
  if (facts.tun || facts.info_kind == "tun" || facts.info_kind == "wireguard") return LinkKind::vpn;
  if (facts.wwan || facts.info_kind == "wwan" || facts.hardware_type == ARPHRD_RAWIP ||
      facts.name.starts_with("wwan")) {
    return LinkKind::mobile;
  }
  if (facts.hardware_type == ARPHRD_ETHER) return LinkKind::ethernet;
  return LinkKind::other;
}

}  // namespace vexo::platform
