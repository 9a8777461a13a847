#pragma once

#include "platform/socket_pinning.hpp"

namespace vexo::platform {

enum class LinuxPinMode : std::uint8_t {
  // SO_BINDTODEVICE; where the kernel refuses it for want of privilege
  // (kernels before 5.7 without CAP_NET_RAW), bind the interface's address.
  DeviceThenAddress = 0,
  Device = 1,
  Address = 2,
};

class LinuxSocketPinning final : public SocketPinning {
 public:
  explicit LinuxSocketPinning(LinuxPinMode mode = LinuxPinMode::DeviceThenAddress) : mode_(mode) {}
  std::expected<PinnedBy, SocketError> pin(NativeSocket socket, const PinInterface& iface, PinFamily family,
                                           bool datagram) override;

 private:
  LinuxPinMode mode_;
};

}  // namespace vexo::platform
