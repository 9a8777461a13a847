#include "platform/linux/network_interfaces_linux.hpp"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

namespace vexo::platform {
namespace {

SocketError errno_error(const char* what) {
  int code = errno;
  return SocketError{std::string(what) + ": " + std::strerror(code), code};
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends one dump request and hands every answer message to `on_message`
// until NLMSG_DONE. `payload` is the request's family header.
template <typename Header>
std::expected<void, SocketError> dump(std::uint16_t type, const Header& header,
                                      const std::function<void(const nlmsghdr*)>& on_message) {
  NetlinkSocket sock;
  if (sock.fd() < 0) return std::unexpected(errno_error("netlink socket"));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(errno_error("netlink bind"));
  }

  struct {
    nlmsghdr nh;
    Header body;
  } request{};
  request.nh.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
  request.nh.nlmsg_type = type;
  request.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.nh.nlmsg_seq = 1;
  request.body = header;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), &request, request.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return std::unexpected(errno_error("netlink send"));
  }

  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::recv(sock.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("netlink receive"));
    }
    auto len = static_cast<unsigned>(n);
    for (auto* nh = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_seq != 1) continue;
      if (nh->nlmsg_type == NLMSG_DONE) return {};
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        if (err->error == 0) return {};
        errno = -err->error;
        return std::unexpected(errno_error("netlink dump"));
      }
      on_message(nh);
    }
    if (n == 0) return std::unexpected(SocketError{"netlink receive: connection closed", 0});
  }
}

std::optional<IpBytes> ip_of(const rtattr* attr, unsigned char family) {
  auto size = RTA_PAYLOAD(attr);
  IpBytes ip;
  if (family == AF_INET && size == 4) {
    std::memcpy(ip.bytes.data(), RTA_DATA(attr), 4);
    return ip;
  }
  if (family == AF_INET6 && size == 16) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), RTA_DATA(attr), 16);
    return ip;
  }
  return std::nullopt;
}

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
