/*
 * Attaches to a TUN interface through /dev/net/tun, or makes one, and configures it over
 * rtnetlink. The name is checked first, TUNSETIFF then binds the descriptor to the interface, and
 * only after that is the index looked up, because a new interface has none before. Addresses are
 * added only when creating; the MTU and the up flag are set in both cases. The first failing step
 * ends open() with its error, and the adapter takes over the descriptor only once all steps have
 * succeeded.
 */
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"
#include "platform/fd_tun_adapter.hpp"
#include "platform/linux/rtnetlink.hpp"
#include "platform/tun_device.hpp"

namespace vexo::platform {
namespace {

constexpr log::Logger kLog("vexo_platform::tun");

std::expected<void, SocketError> add_address(std::uint32_t index, const IpPrefix& prefix) {
  bool v6 = prefix.address.v6;
  // The longest prefixes, /32 and /128, pass; an IPv4 /33 is refused with EINVAL before a request
  // is built.
  if (prefix.prefix > (v6 ? 128 : 32)) return std::unexpected(rtnl::code_error("tun address prefix", EINVAL));
  ifaddrmsg header{};
  header.ifa_family = v6 ? AF_INET6 : AF_INET;
  header.ifa_prefixlen = prefix.prefix;
  // Nothing answers duplicate address detection on a TUN; without NODAD an
  // IPv6 address stays tentative (unusable) for a while after creation.
  header.ifa_flags = v6 ? IFA_F_NODAD : 0;
  header.ifa_index = index;
  // CREATE with REPLACE lets an address that the interface already has be set again instead of
  // failing with EEXIST.
  rtnl::Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, header);
  // Both attributes carry the same address, so the interface gets no separate point-to-point peer
  // address.
  request.add_ip(IFA_LOCAL, prefix.address);
  request.add_ip(IFA_ADDRESS, prefix.address);
  return rtnl::execute(request, v6 ? "tun ipv6 address" : "tun ipv4 address");
}

std::expected<void, SocketError> set_mtu_and_up(std::uint32_t index, std::uint16_t mtu) {
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = static_cast<int>(index);
  header.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to touch: only IFF_UP changes, the interface's other flags
  // stay as they are.
  header.ifi_change = IFF_UP;
  // Without NLM_F_CREATE an index that no longer exists is an error, not a request for a new link.
  rtnl::Request request(RTM_NEWLINK, 0, header);
  request.add_u32(IFLA_MTU, mtu);
  return rtnl::execute(request, "tun mtu and link state");
}

class LinuxTunDevices final : public TunDevices {
 public:
  std::expected<std::unique_ptr<TunAdapter>, SocketError> open(const TunAdapterSettings& settings,
                                                               bool create) override {
    const std::string& name = settings.name;
    // IFNAMSIZ counts the terminating NUL, so 15 bytes is the longest name. The kernel reads '%'
    // as a numbering pattern: "tun%d" could become "tun0", and the index lookup by the given name
    // would then miss it.
    if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos ||
        name.find('%') != std::string::npos) {
      return std::unexpected(rtnl::code_error("tun device name '" + name + "'", EINVAL));
    }
    // TUNSETIFF creates an interface that is missing, so plain opening has to look for it first.
    if (!create && ::if_nametoindex(name.c_str()) == 0) {
      return std::unexpected(rtnl::code_error("tun device " + name, ENODEV));
    }
    kLog.debug("opening tun device {} (guid {})", name, encoding::uuid_text(settings.guid));

    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(rtnl::errno_error("open /dev/net/tun"));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The zeroed request and the length check above keep the copied name terminated.
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return std::unexpected(rtnl::errno_error("TUNSETIFF " + name));
    std::uint32_t index = ::if_nametoindex(name.c_str());
    if (index == 0) return std::unexpected(rtnl::errno_error("tun device index " + name));

    if (create) {
      for (const auto* prefix : {&settings.ipv4, &settings.ipv6}) {
        if (!*prefix) continue;
        if (auto added = add_address(index, **prefix); !added) return std::unexpected(added.error());
      }
    }
    if (auto up = set_mtu_and_up(index, settings.mtu); !up) return std::unexpected(up.error());
    // Not made persistent: closing the descriptor removes an adapter made here.
    return std::make_unique<FdTunAdapter>(name, index, std::move(fd));
  }
};

}  // namespace

std::shared_ptr<TunDevices> make_platform_tun_devices() { return std::make_shared<LinuxTunDevices>(); }

}  // namespace vexo::platform
