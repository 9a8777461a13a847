// SO_BINDTODEVICE restricts both the route lookup and the received packets
// to the device, which is what the Windows unicast-interface options do for
// the engine. Binding the interface's address only picks the source
// address, so it is the fallback.

#include "platform/linux/socket_pinning_linux.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vexo::platform {
namespace {

SocketError last_error() {
  int code = errno;
  return SocketError{std::system_category().message(code), code};
}

SocketError error_of(int code) { return SocketError{std::system_category().message(code), code}; }

std::expected<std::string, SocketError> device_name(const PinInterface& iface) {
  if (!iface.name.empty()) return iface.name;
  char buf[IF_NAMESIZE] = {};
  if (iface.index != 0 && ::if_indextoname(iface.index, buf) != nullptr) return std::string(buf);
  return std::unexpected(error_of(ENODEV));
}

std::expected<unsigned, SocketError> device_index(const PinInterface& iface, const std::string& name) {
  if (iface.index != 0) return iface.index;
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::unexpected(last_error());
  return index;
}

std::expected<void, SocketError> pin_device(NativeSocket socket, const PinInterface& iface, PinFamily family,
                                            bool datagram) {
  auto name = device_name(iface);
  if (!name) return std::unexpected(name.error());
  if (name->size() >= IF_NAMESIZE) return std::unexpected(error_of(ENODEV));
  if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(), static_cast<socklen_t>(name->size() + 1)) != 0) {
    return std::unexpected(last_error());
  }
  if (!datagram) return {};
  auto index = device_index(iface, *name);
  if (!index) return std::unexpected(index.error());
  if (family == PinFamily::V4) {
    ip_mreqn req{};
    req.imr_ifindex = static_cast<int>(*index);
    if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return std::unexpected(last_error());
  } else {
    int value = static_cast<int>(*index);
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &value, sizeof value) != 0) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

std::expected<void, SocketError> pin_address(NativeSocket socket, const PinInterface& iface, PinFamily family) {
  if (family == PinFamily::V4) {
    if (!iface.addr_v4) return std::unexpected(error_of(EADDRNOTAVAIL));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, iface.addr_v4->data(), 4);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(last_error());
    return {};
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  if (iface.addr_v6) {
    std::memcpy(&sa.sin6_addr, iface.addr_v6->data(), 16);
  } else if (iface.addr_v4) {
    // A dual-stack socket can still take the IPv4 address, mapped.
    sa.sin6_addr.s6_addr[10] = 0xff;
    sa.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&sa.sin6_addr.s6_addr[12], iface.addr_v4->data(), 4);
  } else {
    return std::unexpected(error_of(EADDRNOTAVAIL));
  }
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<PinnedBy, SocketError> LinuxSocketPinning::pin(NativeSocket socket, const PinInterface& iface,
                                                             PinFamily family, bool datagram) {
  if (mode_ != LinuxPinMode::Address) {
    auto device = pin_device(socket, iface, family, datagram);
    if (device) return PinnedBy::Device;
    bool refused = device.error().code == EPERM || device.error().code == EACCES;
    if (mode_ == LinuxPinMode::Device || !refused) return std::unexpected(device.error());
  }
  auto address = pin_address(socket, iface, family);
  if (!address) return std::unexpected(address.error());
  return PinnedBy::Address;
}

std::shared_ptr<SocketPinning> make_platform_socket_pinning() { return std::make_shared<LinuxSocketPinning>(); }

}  // namespace vexo::platform
