#include <linux/if_addr.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/linux/rtnetlink.hpp"
#include "platform/route_table.hpp"

namespace vexo::platform {
namespace {

RouteError route_error(SocketError error, bool removing) {
  auto kind = RouteError::Kind::Other;
  if (error.code == EEXIST) kind = RouteError::Kind::AlreadyExists;
  else if (removing && (error.code == ESRCH || error.code == ENOENT)) kind = RouteError::Kind::NotFound;
  return RouteError{kind, std::move(error)};
}

std::optional<std::uint32_t> u32_of(const rtattr* attr) {
  if (RTA_PAYLOAD(attr) < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, RTA_DATA(attr), 4);
  return value;
}

// A next hop given as RTA_VIA (an IPv4 route through an IPv6 neighbour).
std::optional<IpBytes> via_of(const rtattr* attr) {
  auto size = RTA_PAYLOAD(attr);
  if (size < sizeof(rtvia)) return std::nullopt;
  const auto* via = static_cast<const rtvia*>(RTA_DATA(attr));
  std::size_t addr_size = size - sizeof(rtvia);
  IpBytes ip;
  if (via->rtvia_family == AF_INET && addr_size == 4) {
    std::memcpy(ip.bytes.data(), via->rtvia_addr, 4);
    return ip;
  }
  if (via->rtvia_family == AF_INET6 && addr_size == 16) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), via->rtvia_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// The rows of one route message: one, or one per next hop of a multipath
// route (as Windows lists them).
void rows_of(const nlmsghdr* nh, std::vector<RouteEntry>& out) {
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(nh));
  if (info->rtm_family != AF_INET && info->rtm_family != AF_INET6) return;
  // Local, broadcast, blackhole and the like have no forwarding row.
  if (info->rtm_type != RTN_UNICAST || (info->rtm_flags & RTM_F_CLONED) != 0) return;
  bool v6 = info->rtm_family == AF_INET6;
  if (info->rtm_dst_len > (v6 ? 128 : 32)) return;
  std::uint32_t table = info->rtm_table;
  RouteEntry row;
  row.destination = rtnl::any_of(v6);
  row.prefix = info->rtm_dst_len;
  row.gateway = rtnl::any_of(v6);
  row.metric = 0;
  const rtattr* multipath = nullptr;
  int len = static_cast<int>(RTM_PAYLOAD(nh));
  for (const rtattr* attr = RTM_RTA(info); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
    switch (attr->rta_type) {
      case RTA_DST:
        if (auto ip = rtnl::ip_of(attr, info->rtm_family)) row.destination = *ip;
        break;
      case RTA_GATEWAY:
        if (auto ip = rtnl::ip_of(attr, info->rtm_family)) row.gateway = *ip;
        break;
      case RTA_VIA:
        if (auto ip = via_of(attr)) row.gateway = *ip;
        break;
      case RTA_OIF:
        row.ifindex = u32_of(attr);
        break;
      case RTA_PRIORITY:
        row.metric = u32_of(attr).value_or(0);
        break;
      case RTA_TABLE:
        table = u32_of(attr).value_or(table);
        break;
      case RTA_MULTIPATH:
        multipath = attr;
        break;
      default:
        break;
    }
  }
  if (table != RT_TABLE_MAIN) return;
  if (!multipath) {
    out.push_back(row);
    return;
  }
  auto left = RTA_PAYLOAD(multipath);
  const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
  while (left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
    RouteEntry each = row;
    each.ifindex = static_cast<std::uint32_t>(hop->rtnh_ifindex);
    each.gateway = rtnl::any_of(v6);
    int hop_len = static_cast<int>(hop->rtnh_len - RTNH_LENGTH(0));
    for (const rtattr* attr = RTNH_DATA(hop); RTA_OK(attr, hop_len); attr = RTA_NEXT(attr, hop_len)) {
      if (attr->rta_type == RTA_GATEWAY) {
        if (auto ip = rtnl::ip_of(attr, info->rtm_family)) each.gateway = *ip;
      } else if (attr->rta_type == RTA_VIA) {
        if (auto ip = via_of(attr)) each.gateway = *ip;
      }
    }
    out.push_back(std::move(each));
    std::size_t step = RTNH_ALIGN(hop->rtnh_len);
    if (step >= left) break;
    left -= step;
    hop = reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(hop) + step);
  }
}

// Whether `ip` is one of the interface's own addresses.
std::expected<bool, SocketError> is_own_address(std::uint32_t ifindex, const IpBytes& ip) {
  bool found = false;
  ifaddrmsg request{};
  request.ifa_family = ip.v6 ? AF_INET6 : AF_INET;
  auto done = rtnl::dump(RTM_GETADDR, request, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
    if (info->ifa_index != ifindex || info->ifa_family != request.ifa_family) return;
    int len = static_cast<int>(IFA_PAYLOAD(nh));
    for (const rtattr* attr = IFA_RTA(info); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
      if (attr->rta_type != IFA_LOCAL && attr->rta_type != IFA_ADDRESS) continue;
      if (rtnl::ip_of(attr, info->ifa_family) == ip) found = true;
    }
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

// The request for `route`: main table, unicast; a next hop that is unset,
// unspecified or the interface's own address makes a device route.
std::expected<rtnl::Request, SocketError> route_request(std::uint16_t type, std::uint16_t flags,
                                                        const RouteEntry& route) {
  bool v6 = route.destination.v6;
  if (route.prefix > (v6 ? 128 : 32)) return std::unexpected(rtnl::code_error("route prefix", EINVAL));
  std::optional<IpBytes> gateway = route.gateway;
  if (gateway && gateway->v6 != v6) {
    return std::unexpected(rtnl::code_error("route next hop of another family", EAFNOSUPPORT));
  }
  if (gateway && *gateway == rtnl::any_of(v6)) gateway.reset();
  if (gateway && route.ifindex) {
    auto own = is_own_address(*route.ifindex, *gateway);
    if (!own) return std::unexpected(own.error());
    if (*own) gateway.reset();
  }
  bool adding = type == RTM_NEWROUTE;
  rtmsg header{};
  header.rtm_family = v6 ? AF_INET6 : AF_INET;
  header.rtm_dst_len = route.prefix;
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = adding ? RTPROT_STATIC : RTPROT_UNSPEC;
  // Deleting matches any scope; a device route is a link-scope one.
  header.rtm_scope = !adding ? RT_SCOPE_NOWHERE : (gateway || v6) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  header.rtm_type = RTN_UNICAST;
  rtnl::Request request(type, flags, header);
  request.add_ip(RTA_DST, route.destination);
  if (route.ifindex) request.add_u32(RTA_OIF, *route.ifindex);
  if (gateway) request.add_ip(RTA_GATEWAY, *gateway);
  if (route.metric) request.add_u32(RTA_PRIORITY, *route.metric);
  return request;
}

class LinuxRouteTable final : public RouteTable {
 public:
  std::expected<std::vector<RouteEntry>, RouteError> list() override {
    std::vector<RouteEntry> rows;
    rtmsg request{};
    request.rtm_family = AF_UNSPEC;
    auto done = rtnl::dump(RTM_GETROUTE, request, [&](const nlmsghdr* nh) {
      if (nh->nlmsg_type == RTM_NEWROUTE) rows_of(nh, rows);
    });
    if (!done) return std::unexpected(route_error(done.error(), false));
    return rows;
  }

  std::expected<void, RouteError> add(const RouteEntry& route) override {
    return change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route, "add route");
  }

  std::expected<void, RouteError> remove(const RouteEntry& route) override {
    return change(RTM_DELROUTE, 0, route, "delete route");
  }

 private:
  static std::expected<void, RouteError> change(std::uint16_t type, std::uint16_t flags, const RouteEntry& route,
                                                std::string_view what) {
    bool removing = type == RTM_DELROUTE;
    auto request = route_request(type, flags, route);
    if (!request) return std::unexpected(route_error(request.error(), removing));
    auto done = rtnl::execute(*request, what);
    if (!done) return std::unexpected(route_error(done.error(), removing));
    return {};
  }
};

}  // namespace

std::shared_ptr<RouteTable> make_platform_route_table() { return std::make_shared<LinuxRouteTable>(); }

}  // namespace vexo::platform
