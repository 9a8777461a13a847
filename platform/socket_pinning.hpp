#pragma once
// Pinning a socket to a network interface, so that its traffic leaves
// through that adapter whatever the routing table prefers (the engine's own
// TUN adapter usually holds the default route).
//
// On Windows this is the job of IP_UNICAST_IF (the index in network byte
// order) and IPV6_UNICAST_IF (host byte order), plus IP_MULTICAST_IF and
// IPV6_MULTICAST_IF for datagram sockets; that backend keeps those codes.
// On Linux it is SO_BINDTODEVICE, or binding the interface's own address
// where the device option is refused.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vexo::platform {

// A socket handle of the operating system (a file descriptor on Linux).
using NativeSocket = int;

// What the backends need to know of the interface.
struct PinInterface {
  std::string name;
  std::uint32_t index = 0;  // 0: unknown
  std::optional<std::array<std::uint8_t, 4>> addr_v4 = std::nullopt;
  std::optional<std::array<std::uint8_t, 16>> addr_v6 = std::nullopt;
  bool operator==(const PinInterface&) const = default;
};

enum class PinFamily : std::uint8_t { V4 = 0, V6 = 1 };

// A failed system call: the system's text and error number.
struct SocketError {
  std::string text;
  int code = 0;
  bool operator==(const SocketError&) const = default;
};

// How the socket ended up pinned. After Address the socket is already
// bound (to the interface's address, port 0); the caller must not bind it
// again.
enum class PinnedBy : std::uint8_t { Device = 0, Address = 1 };

class SocketPinning {
 public:
  virtual ~SocketPinning() = default;
  // Pins `socket`, a socket of `family`. Datagram sockets also get their
  // multicast output interface set. Fails with the first system call that
  // failed; the socket stays open either way.
  virtual std::expected<PinnedBy, SocketError> pin(NativeSocket socket, const PinInterface& iface, PinFamily family,
                                                   bool datagram) = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<SocketPinning> socket_pinning();
// Replaces the service (tests); nullptr restores the platform's own.
void set_socket_pinning(std::shared_ptr<SocketPinning> service);

// The platform's own implementation.
std::shared_ptr<SocketPinning> make_platform_socket_pinning();

}  // namespace vexo::platform
