#include "platform/linux/network_interfaces_linux.hpp"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/linux/rtnetlink.hpp"

namespace vexo::platform {
namespace {

using rtnl::dump;
using rtnl::ip_of;

IpBytes netmask_of(unsigned prefix, bool v6) {
  IpBytes mask;
  mask.v6 = v6;
  unsigned bits = std::min(prefix, v6 ? 128U : 32U);
  for (unsigned i = 0; i < bits; ++i) mask.bytes[i / 8] |= static_cast<std::uint8_t>(0x80U >> (i % 8));
  return mask;
}

std::string mac_text(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) out += ':';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

}  // namespace

std::expected<std::vector<Adapter>, SocketError> LinuxNetworkInterfaces::list_adapters() {
  std::map<std::uint32_t, Adapter> by_index;
  ifinfomsg link_request{};
  link_request.ifi_family = AF_UNSPEC;
  auto links = dump(RTM_GETLINK, link_request, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
    Adapter adapter;
    adapter.index = static_cast<std::uint32_t>(info->ifi_index);
    adapter.up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    adapter.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    int len = static_cast<int>(IFLA_PAYLOAD(nh));
    for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
      if (attr->rta_type == IFLA_IFNAME) {
        const char* text = static_cast<const char*>(RTA_DATA(attr));
        adapter.name.assign(text, strnlen(text, RTA_PAYLOAD(attr)));
      } else if (attr->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(attr) > 0) {
        const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(attr));
        bool all_zero = std::all_of(bytes, bytes + RTA_PAYLOAD(attr), [](unsigned char b) { return b == 0; });
        if (!all_zero) adapter.mac = mac_text(bytes, RTA_PAYLOAD(attr));
      }
    }
    by_index.insert_or_assign(adapter.index, std::move(adapter));
  });
  if (!links) return std::unexpected(links.error());

  ifaddrmsg addr_request{};
  addr_request.ifa_family = AF_UNSPEC;
  auto addrs = dump(RTM_GETADDR, addr_request, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    auto it = by_index.find(info->ifa_index);
    if (it == by_index.end()) return;
    std::optional<IpBytes> address, local, broadcast;
    int len = static_cast<int>(IFA_PAYLOAD(nh));
    for (const rtattr* attr = IFA_RTA(info); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
      if (attr->rta_type == IFA_ADDRESS) address = ip_of(attr, info->ifa_family);
      else if (attr->rta_type == IFA_LOCAL) local = ip_of(attr, info->ifa_family);
      else if (attr->rta_type == IFA_BROADCAST) broadcast = ip_of(attr, info->ifa_family);
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    auto own = local ? local : address;
    if (!own) return;
    bool v6 = info->ifa_family == AF_INET6;
    it->second.addresses.push_back(AdapterAddress{*own, netmask_of(info->ifa_prefixlen, v6), broadcast});
  });
  if (!addrs) return std::unexpected(addrs.error());

  std::vector<Adapter> out;
  out.reserve(by_index.size());
  for (auto& [index, adapter] : by_index) out.push_back(std::move(adapter));
  return out;
}

std::expected<std::vector<DefaultRoute>, SocketError> LinuxNetworkInterfaces::default_routes() {
  std::vector<DefaultRoute> routes;
  rtmsg request{};
  request.rtm_family = AF_UNSPEC;
  auto done = dump(RTM_GETROUTE, request, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(nh));
    if (info->rtm_dst_len != 0 || (info->rtm_family != AF_INET && info->rtm_family != AF_INET6)) return;
    if (info->rtm_type != RTN_UNICAST) return;
    std::uint32_t table = info->rtm_table;
    DefaultRoute route;
    route.v6 = info->rtm_family == AF_INET6;
    bool has_oif = false;
    int len = static_cast<int>(RTM_PAYLOAD(nh));
    for (const rtattr* attr = RTM_RTA(info); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
      if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) >= 4) {
        std::memcpy(&route.index, RTA_DATA(attr), 4);
        has_oif = true;
      } else if (attr->rta_type == RTA_PRIORITY && RTA_PAYLOAD(attr) >= 4) {
        std::memcpy(&route.metric, RTA_DATA(attr), 4);
      } else if (attr->rta_type == RTA_GATEWAY) {
        route.gateway = ip_of(attr, info->rtm_family);
      } else if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= 4) {
        std::memcpy(&table, RTA_DATA(attr), 4);
      }
    }
    if (table != RT_TABLE_MAIN || !has_oif) return;
    routes.push_back(route);
  });
  if (!done) return std::unexpected(done.error());
  std::stable_sort(routes.begin(), routes.end(),
                   [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
  return routes;
}

std::shared_ptr<NetworkInterfaces> make_platform_network_interfaces() {
  return std::make_shared<LinuxNetworkInterfaces>();
}

}  // namespace vexo::platform
