#pragma once
// The kind of each network link (wifi, ethernet, vpn, mobile, other) and a
// watch that wakes on link and address changes, as the connectivity plugin
// needs them to tell which networks the machine is on.
//
// Linux reads the links over rtnetlink in the calling thread's network
// namespace: a wireless link ("<sys>/<if>/wireless" or "phy80211") is wifi,
// a TUN/TAP ("tun_flags") or a link of kind "tun" or "wireguard" is vpn, a
// WWAN link (kind "wwan", raw-IP, "<sys>/<if>/device/...wwan" or a "wwan"
// name) is mobile, any other Ethernet-type link is ethernet; loopback is
// left out. The sysfs folder is replaceable for tests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket_pinning.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform {

enum class LinkKind { wifi, ethernet, vpn, mobile, other };

// "wifi", "ethernet", "vpn", "mobile", "other".
std::string_view link_kind_name(LinkKind kind);

// What the kind of a link is told from.
struct LinkFacts {
  std::string name;
  std::uint16_t hardware_type = 0;  // ARPHRD_*
  std::string info_kind;            // IFLA_INFO_KIND, "" without one
  bool wireless = false;            // sysfs "wireless" or "phy80211"
  bool tun = false;                 // sysfs "tun_flags"
  bool wwan = false;                // sysfs says the device is a WWAN modem
};

LinkKind classify_link(const LinkFacts& facts);

struct LinkKindRow {
  std::string name;
  std::uint32_t index = 0;
  LinkKind kind = LinkKind::other;
  // Administratively up with its link running (IFF_UP and IFF_RUNNING).
  bool up = false;
  bool operator==(const LinkKindRow&) const = default;
};

// Every link but loopback, by interface index.
std::expected<std::vector<LinkKindRow>, SocketError> list_link_kinds(
    const std::filesystem::path& sys_class_net = "/sys/class/net");

// A netlink socket subscribed to link and address changes. Its descriptor
// becomes readable on a change; `drain` reads what waits without blocking
// and says whether anything came.
class LinkChangeWatch {
 public:
  static std::expected<LinkChangeWatch, SocketError> open();

  int fd() const { return fd_.get(); }
  bool drain();

 private:
  explicit LinkChangeWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vexo::platform
