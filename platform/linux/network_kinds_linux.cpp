/*
 * Lists the machine's network links with a kind for each one, and watches for link or address
 * changes. A listing first collects what rtnetlink tells about each link, then adds hints from the
 * link's sysfs folder, and only then classifies it, since the classifier needs both sources. The
 * netlink dump can fail the listing, while a missing sysfs entry merely leaves its hint false. The
 * watch is a separate non-blocking socket: open() subscribes it, and drain() reports whether
 * anything arrived since the last drain.
 */
#include <linux/if_link.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/linux/rtnetlink.hpp"
#include "platform/network_kinds.hpp"

namespace vexo::platform {
namespace {

// The error_code overload keeps exists() from throwing on a filesystem error; an unreadable entry
// then counts as absent.
bool sys_has(const std::filesystem::path& folder, const char* leaf) {
  std::error_code ec;
  return std::filesystem::exists(folder / leaf, ec);
}

// The modem drivers mark their links "DEVTYPE=wwan" in the uevent file.
bool sys_says_wwan(const std::filesystem::path& folder) {
  std::ifstream in(folder / "uevent");
  std::string line;
  // A missing uevent file fails the first getline and gives false. The cap of 64 lines bounds the
  // work whatever the folder holds.
  for (int lines = 0; lines < 64 && std::getline(in, line); ++lines) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

// IFLA_LINKINFO is a nested attribute, so its payload is walked as a list of its own. The text is
// cut at its terminator or at the payload's end, whichever comes first. A link without a kind
// gives an empty string.
std::string info_kind_of(const rtattr* linkinfo) {
  int len = static_cast<int>(RTA_PAYLOAD(linkinfo));
  for (const rtattr* a = static_cast<const rtattr*>(RTA_DATA(linkinfo)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_INFO_KIND) {
      const char* text = static_cast<const char*>(RTA_DATA(a));
      return std::string(text, strnlen(text, RTA_PAYLOAD(a)));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<LinkKindRow>, SocketError> list_link_kinds(const std::filesystem::path& sys_class_net) {
  struct Found {
    LinkFacts facts;
    bool up = false;
  };
  // Keyed by interface index: rows come out in ascending index order, and a second message for one
  // index replaces the first.
  std::map<std::uint32_t, Found> by_index;
  ifinfomsg request{};
  request.ifi_family = AF_UNSPEC;
  auto links = rtnl::dump(RTM_GETLINK, request, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
    if ((info->ifi_flags & IFF_LOOPBACK) != 0) return;
    Found found;
    found.facts.hardware_type = info->ifi_type;
    // Up needs both flags: IFF_UP is the administrative setting, IFF_RUNNING the operational
    // state. An enabled port with no cable is therefore not up.
    found.up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    int len = static_cast<int>(IFLA_PAYLOAD(nh));
    for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
      if (attr->rta_type == IFLA_IFNAME) {
        const char* text = static_cast<const char*>(RTA_DATA(attr));
        found.facts.name.assign(text, strnlen(text, RTA_PAYLOAD(attr)));
      } else if (attr->rta_type == IFLA_LINKINFO) {
        found.facts.info_kind = info_kind_of(attr);
      }
    }
    by_index.insert_or_assign(static_cast<std::uint32_t>(info->ifi_index), std::move(found));
  });
  if (!links) return std::unexpected(links.error());

  std::vector<LinkKindRow> rows;
  for (auto& [index, found] : by_index) {
    LinkFacts& facts = found.facts;
    // Kernel link names never hold "/"; a name that does is not looked up.
    const bool plain_name = !facts.name.empty() && facts.name.find('/') == std::string::npos && facts.name != "." &&
                            facts.name != "..";
    if (plain_name) {
      const auto folder = sys_class_net / facts.name;
      facts.wireless = sys_has(folder, "wireless") || sys_has(folder, "phy80211");
      facts.tun = sys_has(folder, "tun_flags");
      facts.wwan = sys_says_wwan(folder);
    }
    rows.push_back(LinkKindRow{facts.name, index, classify_link(facts), found.up});
  }
  return rows;
}

std::expected<LinkChangeWatch, SocketError> LinkChangeWatch::open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  // errno is turned into the error before fd's destructor can close the socket and change it.
  if (!fd.valid()) return std::unexpected(rtnl::errno_error("netlink socket"));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(rtnl::errno_error("netlink bind"));
  }
  return LinkChangeWatch(std::move(fd));
}

// Reads until the socket has nothing left, so a burst of messages gives one true. The contents are
// not parsed; arrival alone counts as the change.
bool LinkChangeWatch::drain() {
  bool any = false;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: messages were lost, which is a change all the same.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    return any;
  }
}

}  // namespace vexo::platform
